# Opens a round-trip work file in Blender and writes every save back over it.
#
# Run by Blender at start: blender --python quillmark_round_trip.py -- <work file>
# The scene is emptied, the work file imported, a .blend copy saved beside it,
# and a handler re-exports the scene over the work file, in its own format,
# after each save. Lines printed: "QUILLMARK_EXPORTED <path>" or
# "QUILLMARK_ERROR <text>".
import os
import sys

IMPORT_KINDS = ("glb", "gltf", "obj", "fbx")


def mend_numpy_alias():
    """Blender 3.x's glTF importer still uses numpy.bool, which numpy 1.24
    removed (Debian 12 pairs the two): give it back as numpy.bool_."""
    try:
        import numpy
    except ImportError:
        return
    if "bool" not in numpy.__dict__:
        numpy.bool = numpy.bool_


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


def main():
    import bpy
    from bpy.app.handlers import persistent

    work = work_file_from_argv(sys.argv)
    if not work:
        print("QUILLMARK_ERROR no work file after --", flush=True)
        return
    work = os.path.abspath(work)
    mend_numpy_alias()

    for obj in list(bpy.data.objects):
        bpy.data.objects.remove(obj, do_unlink=True)
    import_work_file(bpy, work)
    bpy.ops.wm.save_as_mainfile(filepath=blend_path_for(work))

    @persistent
    def quillmark_export_on_save(*_args):
        try:
            export_work_file(bpy, work)
            print("QUILLMARK_EXPORTED " + work, flush=True)
        except Exception as e:  # noqa: BLE001 - reported to whoever reads the output
            print("QUILLMARK_ERROR " + str(e), flush=True)

    bpy.app.handlers.save_post.append(quillmark_export_on_save)


if __name__ == "__main__":
    main()
