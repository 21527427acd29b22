"""Hi3D: the page's mesh with far finer geometry, guided by a picture of the
same object (with DINOv2 and CLIP encoders). The result is fitted back into
the given mesh's bounding box, so it replaces the model in place.
"""

from quillmark_job import (JobError, job_file, model_path, need_model_files, offline, parser, pick_device,
                           read_mesh, read_picture, run, stage, write_output)

MODEL_FILES = ("src/hi3d/__init__.py", "weights/hi3d/model.safetensors", "weights/dinov2/model.safetensors",
               "weights/clip/model.safetensors")
RESOLUTIONS = (512, 1024, 1536)
STEPS_PER_PASS = 25
OFFLOAD_BELOW = 48 * 1024 ** 3


def passes_for(resolution):
    """One refine pass per doubling above 256: two at the default 1024."""
    return {512: 1, 1024: 2, 1536: 3}[resolution]


def fit_into_box(points, box_min, box_max):
    """Moves and scales `points` (one uniform scale) so that their bounding
    box sits centre to centre inside the given one."""
    import numpy as np

    points = np.asarray(points, dtype=np.float64)
    low, high = points.min(axis=0), points.max(axis=0)
    size = np.maximum(high - low, 1e-12)
    target = np.asarray(box_max, dtype=np.float64) - np.asarray(box_min, dtype=np.float64)
    scale = float(np.min(target / size))
    centre = (low + high) / 2.0
    target_centre = (np.asarray(box_min, dtype=np.float64) + np.asarray(box_max, dtype=np.float64)) / 2.0
    return ((points - centre) * scale + target_centre).astype(np.float32)


def main():
    p = parser("Refine a mesh with Hi3D, guided by a picture.")
    p.add_argument("--resolution", type=int, default=1024, choices=RESOLUTIONS)
    p.add_argument("--seed", type=int, default=0)
    args = p.parse_args()
    offline()
    passes = passes_for(args.resolution)
    total = 3 + passes
    stage(1, total, "prepare")
    positions, triangles = read_mesh(job_file(args, "mesh.bin"))
    picture = read_picture(job_file(args, "image.png"))
    need_model_files(args, *MODEL_FILES)
    import torch

    device = pick_device(torch, allowed=("cuda",))
    major, minor = torch.cuda.get_device_capability(device)
    if major < 8:
        raise JobError("old-gpu compute capability %d.%d; Hi3D needs 8.0 or newer" % (major, minor))
    import numpy as np  # noqa: F401
    import trimesh
    import flash_attn  # noqa: F401
    import spconv  # noqa: F401
    import triton  # noqa: F401
    import sys

    sys.path.insert(0, model_path(args, "src"))
    import hi3d

    stage(2, total, "load")
    memory = torch.cuda.get_device_properties(device).total_memory
    pipeline = hi3d.load(model_path(args, "weights"), device, offload=memory < OFFLOAD_BELOW)
    mesh = trimesh.Trimesh(positions, triangles, process=False)
    for index in range(passes):
        stage(3 + index, total, "refine")
        mesh = pipeline.refine(mesh, picture, resolution=args.resolution, steps=STEPS_PER_PASS, seed=args.seed)
    stage(total, total, "save")
    mesh.vertices = fit_into_box(mesh.vertices, positions.min(axis=0), positions.max(axis=0))
    write_output(job_file(args, "mesh.glb"), mesh.export(file_type="glb"))


if __name__ == "__main__":
    run(main)
