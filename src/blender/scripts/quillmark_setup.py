# Sets up a scene of the project in Blender: imports the scene file and
# rebuilds its cameras, frame rate, resolution and timeline markers from
# setup.json beside this script.
#
# Run as: blender --python quillmark_setup.py (from the scene's folder).
# Prints "QUILLMARK_IMPORTED cameras=<n> markers=<n>".
# The arithmetic below imports without Blender. Every rounding sends an exact
# half to the even neighbour (Python's round does).
import json
import os


def read_setup(folder):
    with open(os.path.join(folder, "setup.json"), encoding="utf-8") as f:
        return json.load(f)


def frame_rate(fps):
    """(whole frame rate, divisor): 23.976 gives (24, 1.001...)."""
    whole = max(1, round(fps))
    return whole, whole / fps


def last_frame(duration, fps):
    return max(1, round(duration * fps))


def resolution(aspect):
    """(width, height) of the output: 1920 wide."""
    return 1920, max(1, round(1920 / aspect))


def marker_frame(frame):
    """A fractional frame is cut to its whole part."""
    return int(frame)


def find_camera(cameras, name):
    """The camera named exactly `name`, else the first whose name begins with
    it (Blender appends ".001" to taken names), else None. `cameras` is a
    list of objects with a `name`."""
    if not name:
        return None
    for cam in cameras:
        if cam.name == name:
            return cam
    for cam in cameras:
        if cam.name.startswith(name):
            return cam
    return None


def script_folder(bpy):
    """The folder of this script, or of the text's file when it runs from
    Blender's text editor; None when there is none."""
    path = globals().get("__file__")
    if path and os.path.isfile(path):
        return os.path.dirname(os.path.abspath(path))
    space = getattr(bpy.context, "space_data", None)
    text = getattr(space, "text", None) if space else None
    if text is not None and text.filepath:
        return os.path.dirname(bpy.path.abspath(text.filepath))
    return None


def set_up(bpy, setup, folder):
    glb = setup.get("glb") or "scene.glb"
    scene_file = os.path.join(folder, glb) if folder else None
    if not scene_file or not os.path.isfile(scene_file):
        raise RuntimeError("Open this script from the folder it came in (%s is next to it), then run it." % glb)
    scene = bpy.context.scene

    fps = float(setup.get("fps") or 24)
    scene.render.fps, scene.render.fps_base = frame_rate(fps)

    before = set(bpy.data.objects)
    bpy.ops.import_scene.gltf(filepath=scene_file)
    imported = [obj for obj in bpy.data.objects if obj not in before]
    cameras = [obj for obj in imported if obj.type == "CAMERA"]

    scene.frame_start = 0
    scene.frame_end = last_frame(float(setup.get("duration") or 0), fps)
    scene.render.resolution_x, scene.render.resolution_y = resolution(float(setup.get("aspect") or 16 / 9))

    for entry in setup.get("cameras") or []:
        cam = find_camera(cameras, entry.get("name"))
        if cam is None:
            continue
        cam.data.sensor_fit = "HORIZONTAL"
        cam.data.sensor_width = 36.0
        cam.data.lens = float(entry.get("lens"))
    for cut in setup.get("cuts") or []:
        cam = find_camera(cameras, cut.get("camera"))
        if cam is None:
            continue
        marker = scene.timeline_markers.new(cam.name, frame=marker_frame(cut.get("frame", 0)))
        marker.camera = cam
    for entry in (setup.get("cues") or []) + (setup.get("captions") or []):
        scene.timeline_markers.new(str(entry.get("label", "")), frame=marker_frame(entry.get("frame", 0)))
    opening = find_camera(cameras, setup.get("opening"))
    if opening is not None:
        scene.camera = opening

    scene.frame_set(0)
    print("QUILLMARK_IMPORTED cameras=%d markers=%d" % (len(setup.get("cameras") or []), len(scene.timeline_markers)),
          flush=True)


def main():
    import bpy

    mend_numpy_alias()
    folder = script_folder(bpy)
    setup = read_setup(folder) if folder else {}
    set_up(bpy, setup, folder)


if __name__ == "__main__":
    main()
