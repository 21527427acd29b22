"""UniRig: a skeleton and skin weights for the page's mesh.

Reads mesh.bin (glTF frame, +Y up), writes rig.bin for the same vertices in
the same order: joint heads and tails, parents, and each vertex's four
largest skin weights.
"""

import struct

from quillmark_job import (JobError, job_file, model_path, need_model_files, offline, parser, pick_device,
                           read_mesh, run, stage, write_output)

RIG_MAGIC = b"QMRIG001"
MAX_TRIANGLES = 50000
MODEL_FILES = ("src/unirig/__init__.py", "weights/skeleton/model.safetensors", "weights/skin/model.safetensors",
               "weights/skeleton/config.yaml", "weights/skin/config.yaml")
STAGES = ("prepare", "load", "skeleton", "voxels", "skin", "save")


def to_z_up(positions):
    """glTF's +Y up to the +Z up the model was trained on."""
    import numpy as np

    out = np.empty_like(positions)
    out[:, 0] = positions[:, 0]
    out[:, 1] = -positions[:, 2]
    out[:, 2] = positions[:, 1]
    return out


def from_z_up(points):
    import numpy as np

    out = np.empty_like(points)
    out[:, 0] = points[:, 0]
    out[:, 1] = points[:, 2]
    out[:, 2] = -points[:, 1]
    return out


def has_surface(positions, triangles):
    import numpy as np

    a = positions[triangles[:, 0]]
    b = positions[triangles[:, 1]]
    c = positions[triangles[:, 2]]
    areas = np.linalg.norm(np.cross(b - a, c - a), axis=1)
    return bool((areas > 0).any())


def top_four(weights):
    """Each row's four largest weights and their joints, summing to 1; an
    empty slot is joint 0 with weight 0."""
    import numpy as np

    weights = np.asarray(weights, dtype=np.float64)
    vertices, joints = weights.shape
    k = min(4, joints)
    order = np.argsort(-weights, axis=1, kind="stable")[:, :k]
    picked = np.take_along_axis(weights, order, axis=1).clip(min=0)
    out_joints = np.zeros((vertices, 4), dtype=np.uint16)
    out_weights = np.zeros((vertices, 4), dtype=np.float32)
    sums = picked.sum(axis=1, keepdims=True)
    safe = np.where(sums > 0, sums, 1.0)
    picked = np.where(sums > 0, picked / safe, 0.0)
    picked[(sums[:, 0] <= 0), 0] = 1.0
    out_joints[:, :k] = order
    out_weights[:, :k] = picked
    out_joints[out_weights == 0] = 0
    return out_joints, out_weights


def encode_rig(heads, tails, parents, joints, weights, names):
    """rig.bin: little-endian, parents before their children."""
    import numpy as np

    heads = np.ascontiguousarray(heads, dtype="<f4").reshape(-1, 3)
    tails = np.ascontiguousarray(tails, dtype="<f4").reshape(-1, 3)
    parents = [int(p) for p in parents]
    count = heads.shape[0]
    if tails.shape[0] != count or len(parents) != count or len(names) != count:
        raise JobError("bad-output the skeleton's parts don't agree")
    for index, parent in enumerate(parents):
        if parent >= index or parent < -1 or (parent == -1 and index != 0):
            raise JobError("bad-output the skeleton's joints are out of order")
    joints = np.ascontiguousarray(joints, dtype="<u2").reshape(-1, 4)
    weights = np.ascontiguousarray(weights, dtype="<f4").reshape(-1, 4)
    if joints.shape[0] != weights.shape[0]:
        raise JobError("bad-output the skin weights don't agree")
    parts = [RIG_MAGIC, struct.pack("<II", count, joints.shape[0]), heads.tobytes(), tails.tobytes(),
             np.asarray(parents, dtype="<i4").tobytes(), joints.tobytes(), weights.tobytes()]
    for name in names:
        data = name.encode("utf-8")
        parts.append(struct.pack("<H", len(data)) + data)
    return b"".join(parts)


def main():
    args = parser("Rig a mesh with UniRig.").parse_args()
    offline()
    total = len(STAGES)
    stage(1, total, "prepare")
    positions, triangles = read_mesh(job_file(args, "mesh.bin"))
    if not has_surface(positions, triangles):
        raise JobError("bad-input the model has no surface to rig")
    need_model_files(args, *MODEL_FILES)
    import numpy as np  # noqa: F401
    import torch

    device = pick_device(torch, allowed=("cuda",))
    import safetensors  # noqa: F401
    import trimesh
    import fast_simplification
    import transformers  # noqa: F401
    import lightning  # noqa: F401
    import scipy  # noqa: F401
    import yaml
    import box  # noqa: F401
    import sys

    sys.path.insert(0, model_path(args, "src"))
    import unirig

    stage(2, total, "load")
    mesh = trimesh.Trimesh(to_z_up(positions), triangles, process=True)
    mesh.merge_vertices()
    if len(mesh.faces) > MAX_TRIANGLES:
        points, faces = fast_simplification.simplify(mesh.vertices, mesh.faces,
                                                     target_reduction=1 - MAX_TRIANGLES / float(len(mesh.faces)))
        mesh = trimesh.Trimesh(points, faces)
    with open(model_path(args, "weights", "skeleton", "config.yaml")) as f:
        skeleton_config = yaml.safe_load(f)
    with open(model_path(args, "weights", "skin", "config.yaml")) as f:
        skin_config = yaml.safe_load(f)
    system = unirig.load(skeleton_config, skin_config, model_path(args, "weights"), device)
    stage(3, total, "skeleton")
    skeleton = system.predict_skeleton(mesh)
    stage(4, total, "voxels")
    voxels = system.voxelize(mesh)
    stage(5, total, "skin")
    weights = system.predict_skin(mesh, skeleton, voxels, query=to_z_up(positions))
    stage(6, total, "save")
    joints, top = top_four(weights)
    rig = encode_rig(from_z_up(skeleton.heads), from_z_up(skeleton.tails), skeleton.parents, joints, top,
                     skeleton.names)
    write_output(job_file(args, "rig.bin"), rig)


if __name__ == "__main__":
    run(main)
