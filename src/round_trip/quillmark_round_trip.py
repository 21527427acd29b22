# Opens a round-trip work file in Blender and writes every save back over it.
#
# Run by Blender at start: blender --python quillmark_round_trip.py -- <work file>
# The first time, the scene is emptied, the work file imported and a .blend
# copy saved beside it; later times open that .blend, which holds what the
# user did in Blender (modifiers, properties) that the work file's format
# cannot carry. After each save a handler re-exports the scene in the work
# file's own format into a hidden folder beside it and renames the result
# over the work file, so a reader sees the old file or the new one, whole.
# Lines printed: "QUILLMARK_EXPORTED <path>" or "QUILLMARK_ERROR <text>";
# the last failed export's text stays in ERROR_FILE beside the work file
# until an export succeeds.
import os
import shutil
import sys
import tempfile

ERROR_FILE = ".quillmark_round_trip_error.txt"
EXPORT_FOLDER_PREFIX = ".quillmark-export-"

IMPORT_KINDS = ("glb", "gltf", "obj", "fbx")


def work_file_from_argv(argv):
    """The argument after "--", or None."""
    if "--" not in argv:
        return None
    rest = argv[argv.index("--") + 1:]
    return rest[0] if rest else None


def kind_of(path):
    """The lower-cased extension without its dot."""
    return os.path.splitext(path)[1][1:].lower()


def blend_path_for(path):
    """The work file's path with its extension replaced by .blend."""
    return os.path.splitext(path)[0] + ".blend"


def gltf_export_format(kind):
    """Blender's glTF export format for a work-file kind."""
    return "GLB" if kind == "glb" else "GLTF_SEPARATE"


def _has_operator(module, name):
    try:
        getattr(module, name).get_rna_type()
        return True
    except (AttributeError, KeyError, RuntimeError):
        return False


def import_work_file(bpy, path):
    kind = kind_of(path)
    if kind in ("glb", "gltf"):
        bpy.ops.import_scene.gltf(filepath=path)
    elif kind == "obj":
        if _has_operator(bpy.ops.wm, "obj_import"):
            bpy.ops.wm.obj_import(filepath=path)
        else:
            bpy.ops.import_scene.obj(filepath=path)
    elif kind == "fbx":
        bpy.ops.import_scene.fbx(filepath=path)
    else:
        raise ValueError("unsupported work file: " + path)


def export_work_file(bpy, path):
    kind = kind_of(path)
    if kind in ("glb", "gltf"):
        bpy.ops.export_scene.gltf(filepath=path, export_format=gltf_export_format(kind), use_selection=False,
                                  export_apply=True, export_animations=True, export_yup=True)
    elif kind == "obj":
        if _has_operator(bpy.ops.wm, "obj_export"):
            bpy.ops.wm.obj_export(filepath=path)
        else:
            bpy.ops.export_scene.obj(filepath=path)
    elif kind == "fbx":
        bpy.ops.export_scene.fbx(filepath=path)
    else:
        raise ValueError("unsupported work file: " + path)


def replace_from(folder, into, main_name):
    """Renames every file of `folder` into `into`, the one named `main_name`
    last: the files it refers to (a .bin, a .mtl, textures) are in place
    before it is."""
    names = sorted(os.listdir(folder), key=lambda n: (n == main_name, n))
    for name in names:
        os.replace(os.path.join(folder, name), os.path.join(into, name))


def write_error(folder, text):
    """Keeps `text` as the last export error; None clears it."""
    path = os.path.join(folder, ERROR_FILE)
    if text is None:
        try:
            os.remove(path)
        except FileNotFoundError:
            pass
        return
    fd, temp = tempfile.mkstemp(prefix=".quillmark-error-", dir=folder)
    try:
        with os.fdopen(fd, "w", encoding="utf-8") as f:
            f.write(text + "\n")
        os.replace(temp, path)
    except BaseException:
        os.remove(temp)
        raise


def write_back(export, work):
    """Runs `export(path)` into a fresh hidden folder beside the work file
    and renames what it wrote over the work file. Returns None, or the
    error's text (also kept in ERROR_FILE)."""
    folder = os.path.dirname(work)
    name = os.path.basename(work)
    temp = tempfile.mkdtemp(prefix=EXPORT_FOLDER_PREFIX, dir=folder)
    error = None
    try:
        export(os.path.join(temp, name))
        if not os.path.isfile(os.path.join(temp, name)):
            raise RuntimeError("the export wrote no " + name)
        replace_from(temp, folder, name)
    except Exception as e:  # noqa: BLE001 - kept for the round trip to report
        error = str(e) or type(e).__name__
    finally:
        shutil.rmtree(temp, ignore_errors=True)
    try:
        write_error(folder, error)
    except OSError:
        pass
    return error


def open_or_import(bpy, work):
    """Opens the .blend beside the work file when there is one; else empties
    the scene, imports the work file and saves the .blend."""
    blend = blend_path_for(work)
    if os.path.isfile(blend):
        bpy.ops.wm.open_mainfile(filepath=blend)
        return
    for obj in list(bpy.data.objects):
        bpy.data.objects.remove(obj, do_unlink=True)
    import_work_file(bpy, work)
    bpy.ops.wm.save_as_mainfile(filepath=blend)


def main():
    import bpy
    from bpy.app.handlers import persistent

    work = work_file_from_argv(sys.argv)
    if not work:
        print("QUILLMARK_ERROR no work file after --", flush=True)
        return
    work = os.path.abspath(work)
    mend_numpy_alias()

    @persistent
    def quillmark_export_on_save(*_args):
        error = write_back(lambda path: export_work_file(bpy, path), work)
        if error is None:
            print("QUILLMARK_EXPORTED " + work, flush=True)
        else:
            print("QUILLMARK_ERROR " + error, flush=True)

    open_or_import(bpy, work)
    # Persistent, so it stays when a file is opened later.
    bpy.app.handlers.save_post.append(quillmark_export_on_save)


if __name__ == "__main__":
    main()
