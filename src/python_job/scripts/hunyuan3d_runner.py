"""Hunyuan3D-2.1: a 3D model with PBR textures (base colour, metallic,
roughness) of the object in one picture. Shape first, then the paint model;
each goes to the GPU on its own.
"""

from quillmark_job import (job_file, model_path, need_model_files, offline, parser, pick_device, read_picture,
                           run, stage, write_output)

MODEL_FILES = ("src/hy3dshape/__init__.py", "src/hy3dpaint/__init__.py", "weights/hunyuan3d-dit-v2-1/model.safetensors",
               "weights/hunyuan3d-paintpbr-v2-1/model.safetensors", "weights/dinov2/model.safetensors",
               "weights/realesrgan/model.safetensors", "src/cutout/model.py", "weights/cutout/birefnet.safetensors")
STAGES = ("prepare", "cutout", "shape", "load", "textures", "bake", "save")


def main():
    p = parser("Make a textured 3D model of the object in a picture with Hunyuan3D-2.1.")
    p.add_argument("--seed", type=int, default=1234)
    args = p.parse_args()
    offline()
    total = len(STAGES)
    stage(1, total, "prepare")
    picture = read_picture(job_file(args, "image.png"))
    need_model_files(args, *MODEL_FILES)
    import torch

    device = pick_device(torch, allowed=("cuda",))
    import numpy as np  # noqa: F401
    import PIL  # noqa: F401
    import cv2  # noqa: F401
    import safetensors  # noqa: F401
    import trimesh  # noqa: F401
    import huggingface_hub  # noqa: F401
    import sys

    import quillmark_cutout

    stage(2, total, "cutout")
    picture = quillmark_cutout.cut_out(picture, model_path(args), device)
    sys.path.insert(0, model_path(args, "src"))
    import hy3dpaint
    import hy3dshape

    stage(3, total, "shape")
    shaper = hy3dshape.load(model_path(args, "weights", "hunyuan3d-dit-v2-1"), device)
    mesh = shaper(picture, seed=args.seed)
    del shaper
    quillmark_cutout.empty_cache(device)
    stage(4, total, "load")
    painter = hy3dpaint.load(model_path(args, "weights"), device)
    stage(5, total, "textures")
    views = painter.paint(mesh, picture)
    stage(6, total, "bake")
    textured = painter.bake(mesh, views)
    stage(7, total, "save")
    write_output(job_file(args, "mesh.glb"), textured.export(file_type="glb"))


if __name__ == "__main__":
    run(main)
