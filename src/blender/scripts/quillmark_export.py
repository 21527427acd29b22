# Exports the open Blender file as binary glTF.
#
# Run as: blender -b --factory-startup --disable-autoexec <file.blend>
#         --python quillmark_export.py -- <out.glb>
# Prints "QUILLMARK_OK", or "QUILLMARK_ERROR <text>" and exits with status 2.
import sys


def output_from_argv(argv):
    """The first argument after "--", or None."""
    if "--" not in argv:
        return None
    rest = argv[argv.index("--") + 1:]
    return rest[0] if rest else None


def main():
    import bpy

    out = output_from_argv(sys.argv)
    try:
        if not out:
            raise ValueError("no output path after --")
        bpy.ops.export_scene.gltf(filepath=out, export_format="GLB", use_selection=False, export_apply=True,
                                  export_animations=True, export_yup=True)
    except Exception as e:  # noqa: BLE001 - the back end reads this line
        print("QUILLMARK_ERROR " + str(e), flush=True)
        sys.exit(2)
    print("QUILLMARK_OK", flush=True)


if __name__ == "__main__":
    main()
