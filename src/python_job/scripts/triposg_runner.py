"""TripoSG: an untextured 3D model of the object in one picture. The cut-out
is put on white, cropped to the object and padded square by 10%.
"""

from quillmark_job import (JobError, job_file, model_path, need_model_files, offline, parser, pick_device,
                           read_picture, run, stage, write_output)

MODEL_FILES = ("src/triposg/__init__.py", "weights/triposg/model.safetensors", "weights/triposg/config.json",
               "src/cutout/model.py", "weights/cutout/birefnet.safetensors")
STAGES = ("prepare", "cutout", "load", "shape", "save")


def square_on_white(picture, padding=0.1):
    """The cut-out laid over white, cropped to its visible pixels and padded
    to a square whose side is the larger side plus 10%."""
    import numpy as np
    from PIL import Image

    rgba = picture.convert("RGBA")
    alpha = np.asarray(rgba.getchannel("A"))
    ys, xs = np.nonzero(alpha > 0)
    if xs.size == 0:
        raise JobError("bad-input nothing was left of the picture once its background was cut away")
    box = (int(xs.min()), int(ys.min()), int(xs.max()) + 1, int(ys.max()) + 1)
    crop = rgba.crop(box)
    white = Image.new("RGBA", crop.size, (255, 255, 255, 255))
    crop = Image.alpha_composite(white, crop).convert("RGB")
    side = int(round(max(crop.size) * (1.0 + padding)))
    out = Image.new("RGB", (side, side), (255, 255, 255))
    out.paste(crop, ((side - crop.width) // 2, (side - crop.height) // 2))
    return out


def main():
    p = parser("Make an untextured 3D model of the object in a picture with TripoSG.")
    p.add_argument("--faces", type=int, default=0, help="reduce to this many faces (needs pymeshlab)")
    p.add_argument("--seed", type=int, default=42)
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
    import trimesh
    import sys

    import quillmark_cutout

    stage(2, total, "cutout")
    picture = square_on_white(quillmark_cutout.cut_out(picture, model_path(args), device))
    sys.path.insert(0, model_path(args, "src"))
    import triposg

    stage(3, total, "load")
    pipeline = triposg.load(model_path(args, "weights", "triposg"), device)
    stage(4, total, "shape")
    vertices, faces = pipeline(picture, seed=args.seed)
    mesh = trimesh.Trimesh(vertices, faces)
    if args.faces > 0:
        import pymeshlab

        meshes = pymeshlab.MeshSet()
        meshes.add_mesh(pymeshlab.Mesh(mesh.vertices, mesh.faces))
        meshes.meshing_decimation_quadric_edge_collapse(targetfacenum=args.faces)
        reduced = meshes.current_mesh()
        mesh = trimesh.Trimesh(reduced.vertex_matrix(), reduced.face_matrix())
    stage(5, total, "save")
    write_output(job_file(args, "mesh.glb"), mesh.export(file_type="glb"))


if __name__ == "__main__":
    run(main)
