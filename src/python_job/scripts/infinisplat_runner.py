"""InfiniSplat v2: a Gaussian splat of a place, from two to eight
overlapping pictures or from one 360-degree panorama, with Depth Anything 3
for the camera poses. Serves both infinisplat runners: the input files
present decide which. Writes scene.splat.
"""

import os

from quillmark_job import (JobError, job_file, model_path, need_model_files, offline, parser, pick_device,
                           read_picture, run, stage, write_output)

MODEL_FILES = ("src/infinisplat/__init__.py", "weights/infinisplat-v2/model.safetensors",
               "weights/depth-anything-3/model.safetensors")
PICTURES = ("image.png",) + tuple("image_%d.png" % i for i in range(2, 9))
PANORAMA = "panorama.png"
LONG_SIDE = 2048
PANORAMA_VIEWS = 24
VIEW_DEGREES = 60.0
MAX_SPLATS = 2097152


def chosen_inputs(present):
    """("panorama", [name]) or ("pictures", names) for the files present."""
    pictures = [n for n in PICTURES if n in present]
    if PANORAMA in present:
        if pictures:
            raise JobError("bad-input send either a panorama or pictures, not both")
        return "panorama", [PANORAMA]
    if len(pictures) < 2 or "image.png" not in pictures:
        raise JobError("bad-input InfiniSplat needs at least two overlapping pictures of the place")
    return "pictures", pictures


def scale_to_long_side(picture, side=LONG_SIDE):
    from PIL import Image

    longest = max(picture.size)
    if longest <= side:
        return picture
    scale = side / float(longest)
    return picture.resize((max(1, int(round(picture.width * scale))), max(1, int(round(picture.height * scale)))),
                          Image.LANCZOS)


def panorama_directions():
    """The 24 fixed view directions (yaw, pitch in degrees) cut from an
    equirectangular panorama: three rings of eight."""
    return [(yaw * 45.0, pitch) for pitch in (-45.0, 0.0, 45.0) for yaw in range(8)]


def check_panorama(picture):
    if abs(picture.width - 2 * picture.height) > 1:
        raise JobError("bad-input the panorama is %dx%d, not 2:1" % picture.size)


def encode_splat(positions, scales, colours, opacities, rotations):
    import numpy as np

    positions = np.asarray(positions, dtype=np.float32).reshape(-1, 3)
    count = positions.shape[0]
    if not 1 <= count <= MAX_SPLATS:
        raise JobError("bad-output the model made %d splats" % count)
    scales = np.asarray(scales, dtype=np.float32).reshape(count, 3)
    opacities = np.asarray(opacities, dtype=np.float32).reshape(count)
    rotations = np.asarray(rotations, dtype=np.float32).reshape(count, 4)
    norms = np.linalg.norm(rotations, axis=1, keepdims=True)
    rotations = rotations / np.where(norms > 0, norms, 1.0)
    order = np.argsort(-(scales.prod(axis=1) * opacities), kind="stable")
    records = np.zeros(count, dtype=[("p", "<f4", 3), ("s", "<f4", 3), ("c", "u1", 4), ("r", "u1", 4)])
    records["p"] = positions[order]
    records["s"] = scales[order]
    rgba = np.concatenate([np.asarray(colours, dtype=np.float32).reshape(count, 3)[order], opacities[order, None]], 1)
    records["c"] = np.clip(rgba * 255.0 + 0.5, 0, 255).astype(np.uint8)
    records["r"] = np.clip(rotations[order] * 128.0 + 128.0, 0, 255).astype(np.uint8)
    data = records.tobytes()
    if not data or len(data) % 32:
        raise JobError("bad-output the splat is %d bytes, not whole 32-byte records" % len(data))
    return data


def main():
    args = parser("Make a Gaussian splat of a place with InfiniSplat v2.").parse_args()
    offline()
    stage(1, 5, "prepare")
    present = set(n for n in PICTURES + (PANORAMA,) if os.path.isfile(job_file(args, n)))
    kind, names = chosen_inputs(present)
    pictures = [read_picture(job_file(args, n)) for n in names]
    if kind == "panorama":
        check_panorama(pictures[0])
    pictures = [scale_to_long_side(p.convert("RGB")) for p in pictures]
    need_model_files(args, *MODEL_FILES)
    import torch

    device = pick_device(torch, allowed=("cuda",))
    import numpy as np  # noqa: F401
    import PIL  # noqa: F401
    import depth_anything_3
    import sys

    sys.path.insert(0, model_path(args, "src"))
    import infinisplat

    stage(2, 5, "load")
    poses = depth_anything_3.load(model_path(args, "weights", "depth-anything-3"), device)
    model = infinisplat.load(model_path(args, "weights", "infinisplat-v2"), device)
    stage(3, 5, "encode")
    if kind == "panorama":
        views = infinisplat.cut_panorama(pictures[0], panorama_directions(), fov=VIEW_DEGREES)
    else:
        views = pictures
    features = model.encode(views, poses.estimate(views))
    stage(4, 5, "shape")
    shape = model.shape(features)
    stage(5, 5, "splats")
    g = model.splats(shape)
    write_output(job_file(args, "scene.splat"), encode_splat(g.positions, g.scales, g.colours, g.opacities,
                                                             g.rotations))


if __name__ == "__main__":
    run(main)
