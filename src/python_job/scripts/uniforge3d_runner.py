"""UniForge3D (on TRELLIS.2, with DINOv3): a 3D model with PBR textures from
one to four pictures of an object; the first is the view the model anchors
on. The glTF's textures are stored as WebP.
"""

import os

from quillmark_job import (job_file, model_path, need_model_files, offline, parser, pick_device, read_picture, run,
                           stage, write_output)

MODEL_FILES = ("src/uniforge3d/__init__.py", "src/trellis2/__init__.py", "weights/uniforge3d/model.safetensors",
               "weights/dinov3/model.safetensors", "src/cutout/model.py", "weights/cutout/birefnet.safetensors")
STAGES = ("prepare", "cutout", "load", "encode", "shape", "textures", "save")
VIEWS = ("image.png", "image_2.png", "image_3.png", "image_4.png")


def read_views(args):
    """The pictures sent, the anchor view first."""
    return [read_picture(job_file(args, name)) for name in VIEWS if os.path.isfile(job_file(args, name))]


def main():
    p = parser("Make a textured 3D model from pictures of an object with UniForge3D.")
    p.add_argument("--seed", type=int, default=0)
    args = p.parse_args()
    offline()
    total = len(STAGES)
    stage(1, total, "prepare")
    pictures = read_views(args)
    need_model_files(args, *MODEL_FILES)
    import torch

    device = pick_device(torch, allowed=("cuda",))
    import safetensors  # noqa: F401
    import sys

    import quillmark_cutout

    stage(2, total, "cutout")
    pictures = quillmark_cutout.cut_out_all(pictures, model_path(args), device)
    sys.path.insert(0, model_path(args, "src"))
    import uniforge3d

    stage(3, total, "load")
    pipeline = uniforge3d.load(model_path(args, "weights"), device)
    stage(4, total, "encode")
    features = pipeline.encode(pictures)
    stage(5, total, "shape")
    shape = pipeline.shape(features, seed=args.seed)
    stage(6, total, "textures")
    textured = pipeline.textures(shape, features)
    stage(7, total, "save")
    write_output(job_file(args, "mesh.glb"), textured.to_glb(texture_format="webp"))


if __name__ == "__main__":
    run(main)
