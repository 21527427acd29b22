# Converts an animated cache (Alembic or USD) to binary glTF: a still mesh
# when nothing moves, else one shape key per kept frame, stepped so exactly
# one is fully on at each kept frame.
#
# Run as: blender -b --factory-startup --disable-autoexec
#         --python quillmark_cache.py -- <input> <out.glb>
# Prints "QUILLMARK_OK ..." or "QUILLMARK_ERROR <message>" (exit status 2).
# The arithmetic below imports without Blender.
import os
import sys

MAX_FRAMES = 240
MAX_COORDS = 24_000_000
PROBE_FRAMES = 8
MAX_STRIDE = 1000
TOLERANCE = 0.000001


class CacheError(Exception):
    pass


def inputs_from_argv(argv):
    """(input, output) after "--"."""
    if "--" not in argv:
        raise CacheError("expected the input and output paths after --")
    rest = argv[argv.index("--") + 1:]
    if len(rest) < 2:
        raise CacheError("expected the input and output paths after --")
    return rest[0], rest[1]


def cache_kind(path):
    """The text after the last ".", lower-cased."""
    return path.rsplit(".", 1)[-1].lower() if "." in path else ""


def choose_stride(start, end, verts, sources):
    """The smallest stride whose kept frames stay within the frame and
    coordinate limits."""
    count = end - start + 1
    stride = 1
    while True:
        kept = (count + stride - 1) // stride
        if kept <= MAX_FRAMES and kept * verts * 3 * sources <= MAX_COORDS:
            return stride
        stride += 1
        if stride > MAX_STRIDE:
            raise CacheError("the cache is too large")


def kept_frames(start, end, stride):
    return list(range(start, end + 1, stride))


def probe_frames(kept):
    """The distinct kept frames at positions floor(i * (count - 1) / 7)."""
    if len(kept) <= 1:
        return list(kept)
    last = PROBE_FRAMES - 1
    return sorted({kept[(i * (len(kept) - 1)) // last] for i in range(PROBE_FRAMES)})


def differs(first, other):
    if len(first) != len(other):
        return True
    return any(abs(a - b) > TOLERANCE for a, b in zip(first, other))


def stepped_keys(kept):
    """For the i-th shape key: (frame, value) pairs keying it 0 at the
    previous kept frame, 1 at its own and 0 at the next."""
    keys = []
    for i, frame in enumerate(kept):
        pairs = []
        if i > 0:
            pairs.append((kept[i - 1], 0.0))
        pairs.append((frame, 1.0))
        if i + 1 < len(kept):
            pairs.append((kept[i + 1], 0.0))
        keys.append(pairs)
    return keys


def _world_coords(bpy, obj):
    depsgraph = bpy.context.evaluated_depsgraph_get()
    evaluated = obj.evaluated_get(depsgraph)
    mesh = evaluated.to_mesh()
    try:
        matrix = evaluated.matrix_world
        coords = []
        for v in mesh.vertices:
            coords.extend(matrix @ v.co)
        return coords
    finally:
        evaluated.to_mesh_clear()


def convert(bpy, source, out):
    scene = bpy.context.scene
    for obj in list(bpy.data.objects):
        bpy.data.objects.remove(obj, do_unlink=True)

    kind = cache_kind(source)
    try:
        if kind == "abc":
            bpy.ops.wm.alembic_import(filepath=source, set_frame_range=True)
        elif kind in ("usd", "usda", "usdc", "usdz"):
            bpy.ops.wm.usd_import(filepath=source, set_frame_range=True)
        else:
            raise CacheError("unsupported cache type: " + kind)
    except CacheError:
        raise
    except Exception as e:  # noqa: BLE001
        raise CacheError("could not read the file: " + str(e))

    for obj in list(bpy.data.objects):
        if obj.type in ("CAMERA", "LIGHT"):
            bpy.data.objects.remove(obj, do_unlink=True)
    sources = [obj for obj in bpy.data.objects if obj.type == "MESH"]
    if not sources:
        raise CacheError("the file has no mesh in it")

    start, end = scene.frame_start, scene.frame_end
    verts = max(len(obj.data.vertices) for obj in sources)
    stride = choose_stride(start, end, verts, len(sources))
    kept = kept_frames(start, end, stride)

    moves = False
    probes = probe_frames(kept)
    for obj in sources:
        first = None
        for frame in probes:
            scene.frame_set(frame)
            coords = _world_coords(bpy, obj)
            if first is None:
                first = coords
            elif differs(first, coords):
                moves = True
                break
        if moves:
            break

    if not moves:
        scene.frame_set(kept[0])
        bpy.ops.export_scene.gltf(filepath=out, export_format="GLB", use_selection=False, export_apply=True,
                                  export_animations=False, export_morph=False, export_yup=True,
                                  export_force_sampling=False, export_frame_range=False)
        print("QUILLMARK_OK still verts=%d" % verts, flush=True)
        return

    baked = []
    for obj in sources:
        scene.frame_set(kept[0])
        depsgraph = bpy.context.evaluated_depsgraph_get()
        evaluated = obj.evaluated_get(depsgraph)
        mesh = bpy.data.meshes.new_from_object(evaluated, preserve_all_data_layers=False, depsgraph=depsgraph)
        mesh.transform(evaluated.matrix_world)
        if len(mesh.vertices) == 0:
            raise CacheError("the first frame of the cache has no points")
        target = bpy.data.objects.new(obj.name, mesh)
        scene.collection.objects.link(target)
        target.shape_key_add(name="Basis", from_mix=False)
        for frame in kept:
            scene.frame_set(frame)
            coords = _world_coords(bpy, obj)
            if len(coords) != len(mesh.vertices) * 3:
                raise CacheError("the mesh changes its number of points over time (a fluid or a tearing cloth), "
                                 "which can't be played back")
            key = target.shape_key_add(name="f%d" % frame, from_mix=False)
            key.data.foreach_set("co", coords)
        baked.append((obj.name, target))

    bpy.context.preferences.edit.keyframe_new_interpolation_type = "CONSTANT"
    plan = stepped_keys(kept)
    for _, target in baked:
        blocks = target.data.shape_keys.key_blocks
        for i, pairs in enumerate(plan):
            block = blocks[i + 1]
            for frame, value in pairs:
                block.value = value
                block.keyframe_insert("value", frame=frame)

    for obj in sources:
        bpy.data.objects.remove(obj, do_unlink=True)
    for name, target in baked:
        target.name = name
    scene.frame_start, scene.frame_end = kept[0], kept[-1]
    try:
        bpy.ops.export_scene.gltf(filepath=out, export_format="GLB", use_selection=False, export_apply=False,
                                  export_animations=True, export_morph=True, export_force_sampling=True,
                                  export_frame_range=True, export_yup=True)
    except Exception as e:  # noqa: BLE001
        raise CacheError("could not write the .glb: " + str(e))
    print("QUILLMARK_OK frames=%d verts=%d" % (len(kept), verts), flush=True)


def main():
    import bpy

    try:
        source, out = inputs_from_argv(sys.argv)
        convert(bpy, os.path.abspath(source), os.path.abspath(out))
    except Exception as e:  # noqa: BLE001 - the back end reads this line
        print("QUILLMARK_ERROR " + str(e), flush=True)
        sys.exit(2)


if __name__ == "__main__":
    main()
