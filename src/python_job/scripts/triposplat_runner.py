"""TripoSplat: a 3D Gaussian splat of the object in one picture.

Writes model.splat: 32-byte records, the most visible first.
"""

from quillmark_job import (JobError, job_file, model_path, need_model_files, offline, parser, pick_device,
                           read_picture, run, stage, write_output)

MODEL_FILES = ("src/triposplat/__init__.py", "weights/triposplat/model.safetensors",
               "weights/triposplat/config.json", "src/cutout/model.py", "weights/cutout/birefnet.safetensors")
STAGES = ("prepare", "cutout", "encode", "shape", "splats", "save")
MIN_SPLATS = 32768
MAX_SPLATS = 262144


def encode_splat(positions, scales, colours, opacities, rotations, low=1, high=MAX_SPLATS):
    """Records of 32 bytes sorted by the product of the scales times the
    opacity, descending: position, linear scale, RGBA bytes, quaternion
    bytes (w, x, y, z)."""
    import numpy as np

    positions = np.asarray(positions, dtype=np.float32).reshape(-1, 3)
    count = positions.shape[0]
    scales = np.asarray(scales, dtype=np.float32).reshape(count, 3)
    colours = np.asarray(colours, dtype=np.float32).reshape(count, 3)
    opacities = np.asarray(opacities, dtype=np.float32).reshape(count)
    rotations = np.asarray(rotations, dtype=np.float32).reshape(count, 4)
    if not (low <= count <= high):
        raise JobError("bad-output the model made %d splats" % count)
    if not (np.isfinite(positions).all() and (scales > 0).all()):
        raise JobError("bad-output the splats have positions or scales that aren't usable")
    norms = np.linalg.norm(rotations, axis=1, keepdims=True)
    rotations = rotations / np.where(norms > 0, norms, 1.0)
    order = np.argsort(-(scales.prod(axis=1) * opacities), kind="stable")
    records = np.zeros(count, dtype=[("p", "<f4", 3), ("s", "<f4", 3), ("c", "u1", 4), ("r", "u1", 4)])
    records["p"] = positions[order]
    records["s"] = scales[order]
    rgba = np.concatenate([colours[order], opacities[order, None]], axis=1)
    records["c"] = np.clip(rgba * 255.0 + 0.5, 0, 255).astype(np.uint8)
    records["r"] = np.clip(rotations[order] * 128.0 + 128.0, 0, 255).astype(np.uint8)
    return records.tobytes()


def check_splat(data, high):
    if not data or len(data) % 32:
        raise JobError("bad-output the splat is %d bytes, not whole 32-byte records" % len(data))
    if len(data) // 32 > high:
        raise JobError("bad-output the splat has more than %d records" % high)
    return data


def main():
    p = parser("Make a Gaussian splat of the object in a picture with TripoSplat.")
    p.add_argument("--splats", type=int, default=MAX_SPLATS)
    args = p.parse_args()
    offline()
    total = len(STAGES)
    stage(1, total, "prepare")
    count = min(max(args.splats, MIN_SPLATS), MAX_SPLATS)
    picture = read_picture(job_file(args, "image.png"))
    need_model_files(args, *MODEL_FILES)
    import torch

    device = pick_device(torch, allowed=("cuda", "mps"))
    import sys

    import quillmark_cutout

    stage(2, total, "cutout")
    picture = quillmark_cutout.cut_out(picture, model_path(args), device)
    sys.path.insert(0, model_path(args, "src"))
    import triposplat

    stage(3, total, "encode")
    model = triposplat.load(model_path(args, "weights", "triposplat"), device)
    features = model.encode(picture)
    stage(4, total, "shape")
    shape = model.shape(features)
    stage(5, total, "splats")
    g = model.splats(shape, count)
    stage(6, total, "save")
    data = encode_splat(g.positions, g.scales, g.colours, g.opacities, g.rotations, MIN_SPLATS, MAX_SPLATS)
    write_output(job_file(args, "model.splat"), check_splat(data, MAX_SPLATS))


if __name__ == "__main__":
    run(main)
