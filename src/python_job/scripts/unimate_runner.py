"""UniMate: the page's rigged model moving as a sentence describes, on its
own skeleton (with flan-t5-base). The three steps run in fresh processes of
the same interpreter: "rig" (in Blender's bpy), "motion" and "animate".
Writes motion.glb, 60 frames at 30 frames per second.
"""

import json
import os
import struct
import subprocess
import sys

from quillmark_job import (JobError, job_file, model_path, need_model_files, offline, parser, pick_device,
                           read_request, request_number, request_text, run, stage, write_output)

MODEL_FILES = ("src/unimate/__init__.py", "weights/unimate/model.safetensors",
               "weights/flan-t5-base/model.safetensors", "weights/flan-t5-base/config.json")
PHASES = ("rig", "motion", "animate")
FRAMES, FPS = 60, 30


def read_motion_request(path):
    request = read_request(path, 65536)
    return {
        "prompt": request_text(request, "prompt", 400),
        "seed": request_number(request, "seed", 10, 0, 2 ** 31 - 1, integer=True),
        "cfgScale": float(request_number(request, "cfgScale", 3.0, 1.5, 9.0)),
    }


def glb_json(path):
    """The JSON chunk of a single-file glTF."""
    with open(path, "rb") as f:
        head = f.read(20)
        if len(head) < 20 or head[:4] != b"glTF":
            raise JobError("bad-input model.glb is not a .glb file")
        _, _, chunk_length, chunk_type = struct.unpack("<IIII", head[4:20])
        if chunk_type != 0x4E4F534A:
            raise JobError("bad-input model.glb is not a .glb file")
        try:
            return json.loads(f.read(chunk_length).decode("utf-8"))
        except ValueError:
            raise JobError("bad-input model.glb is not a .glb file")


def check_skeleton(document):
    skins = document.get("skins") or []
    if not skins or not any(skin.get("joints") for skin in skins):
        raise JobError("no-skeleton the model has no skeleton to move")


def run_phase(args, phase):
    """One step in a fresh process of this interpreter, with the same options."""
    command = [sys.executable, "-E", "-B", "-u", "-X", "utf8", os.path.abspath(__file__), "--job", args.job,
               "--model", args.model, "--phase", phase]
    code = subprocess.call(command, cwd=os.path.abspath(args.job))
    if code != 0:
        sys.exit(code)


def main():
    p = parser("Animate a rigged model from a sentence with UniMate.")
    p.add_argument("--phase", choices=PHASES)
    args = p.parse_args()
    offline()
    if args.phase is None:
        stage(1, 5, "prepare")
        check_skeleton(glb_json(job_file(args, "model.glb")))
        read_motion_request(job_file(args, "request.json"))
        need_model_files(args, *MODEL_FILES)
        stage(2, 5, "rig")
        run_phase(args, "rig")
        stage(3, 5, "load")
        stage(4, 5, "motion")
        run_phase(args, "motion")
        stage(5, 5, "animate")
        run_phase(args, "animate")
        if not os.path.isfile(job_file(args, "motion.glb")):
            raise JobError("bad-output the animation step left no model")
        return
    request = read_motion_request(job_file(args, "request.json"))
    sys.path.insert(0, model_path(args, "src"))
    if args.phase == "rig":
        import bpy  # noqa: F401
        import unimate

        unimate.retarget_to_canonical(job_file(args, "model.glb"), job_file(args, "canonical.json"))
        return
    import torch

    device = pick_device(torch, allowed=("cuda", "cpu"))
    import numpy as np  # noqa: F401
    import safetensors  # noqa: F401
    import transformers  # noqa: F401
    import unimate

    if args.phase == "motion":
        model = unimate.load(model_path(args, "weights"), device)
        motion = model.generate(request["prompt"], seed=request["seed"], cfg_scale=request["cfgScale"],
                                frames=FRAMES)
        np.save(job_file(args, "motion.npy"), motion)
        return
    glb = unimate.animate(job_file(args, "canonical.json"), np.load(job_file(args, "motion.npy")), fps=FPS)
    write_output(job_file(args, "motion.glb"), glb)


if __name__ == "__main__":
    run(main)
