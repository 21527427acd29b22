"""AniGen: a rigged, vertex-coloured 3D model of the object in one picture
(with DINOv2 and the DSINE normal estimator). Writes mesh.glb.
"""

from quillmark_job import (JobError, job_file, model_path, need_model_files, offline, parser, pick_device,
                           read_picture, run, stage, write_output)

MODEL_FILES = ("src/anigen/__init__.py", "weights/anigen/model.safetensors", "weights/dinov2/model.safetensors",
               "weights/dsine/model.safetensors", "src/cutout/model.py", "weights/cutout/birefnet.safetensors")
STAGES = ("prepare", "cutout", "load", "shape", "rig", "mesh", "save")


def attention_package():
    """xformers or flash_attn, whichever is installed."""
    try:
        import xformers  # noqa: F401

        return "xformers"
    except ModuleNotFoundError:
        pass
    try:
        import flash_attn  # noqa: F401

        return "flash_attn"
    except ModuleNotFoundError:
        raise JobError("missing-package xformers")


def check_glb(data):
    if len(data) < 20 or data[:4] != b"glTF":
        raise JobError("bad-output the model is not a .glb file")
    return data


def main():
    args = parser("Make a rigged 3D model of the object in a picture with AniGen.").parse_args()
    offline()
    total = len(STAGES)
    stage(1, total, "prepare")
    picture = read_picture(job_file(args, "image.png"))
    need_model_files(args, *MODEL_FILES)
    import torch

    device = pick_device(torch, allowed=("cuda",))
    import numpy as np  # noqa: F401
    import safetensors  # noqa: F401
    import trimesh  # noqa: F401
    import easydict  # noqa: F401
    import geffnet  # noqa: F401

    attention = attention_package()
    import sys

    import quillmark_cutout

    stage(2, total, "cutout")
    picture = quillmark_cutout.cut_out(picture, model_path(args), device)
    sys.path.insert(0, model_path(args, "src"))
    import anigen

    stage(3, total, "load")
    pipeline = anigen.load(model_path(args, "weights"), device, attention=attention)
    stage(4, total, "shape")
    shape = pipeline.shape(picture)
    stage(5, total, "rig")
    rig = pipeline.rig(shape)
    stage(6, total, "mesh")
    scene = pipeline.mesh(shape, rig)
    stage(7, total, "save")
    write_output(job_file(args, "mesh.glb"), check_glb(scene.export(file_type="glb")))


if __name__ == "__main__":
    run(main)
