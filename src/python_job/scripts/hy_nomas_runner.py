"""Hy-Nomas: a video of a described shot with a simple camera move, made in
segments of about five seconds (with the Qwen2.5-VL-7B text encoder).
H.264 at 1280x720, 24 frames per second.
"""

import json

from quillmark_job import (JobError, job_file, model_path, need_model_files, offline, parser, pick_device, read_request,
                           request_choice, request_number, request_text, run, stage, write_output)

MODEL_FILES = ("src/hy_nomas/__init__.py", "weights/hy-nomas/model.safetensors",
               "weights/qwen2.5-vl-7b/model.safetensors", "weights/vae/model.safetensors")
CAMERAS = ("none", "push_in", "pull_out", "pan_left", "pan_right", "tilt_up", "tilt_down", "truck_left",
           "truck_right", "crane_up", "crane_down", "arc")
SEGMENT_SECONDS = 5.0
WIDTH, HEIGHT, FPS = 1280, 720, 24


def read_take(path):
    request = read_request(path, 65536)
    value = request.get("prompt")
    if value is not None and not isinstance(value, str):
        raise JobError("bad-input prompt is not text")
    prompt = " ".join((value or "").split())[:4000]
    if not prompt:
        raise JobError("bad-input the take needs a description")
    seconds = request_number(request, "seconds", 5, 2, 20)
    camera = request_choice(request, "camera", CAMERAS, "none")
    seed = request_number(request, "seed", 42, -2 ** 63, 2 ** 63 - 1, integer=True) % 2 ** 31
    return {"prompt": prompt, "seconds": seconds, "camera": camera, "seed": seed}


def segments_for(seconds):
    """Segment lengths of about five seconds that add up to the take."""
    count = max(1, int(round(seconds / SEGMENT_SECONDS)))
    return [seconds / count] * count


def main():
    args = parser("Make a video of a described shot with Hy-Nomas.").parse_args()
    offline()
    stage(1, 4, "prepare")
    take = read_take(job_file(args, "job.json"))
    need_model_files(args, *MODEL_FILES)
    import torch

    device = pick_device(torch, allowed=("cuda",))
    import deep_gemm  # noqa: F401
    import cutlass_library  # noqa: F401
    import sys

    sys.path.insert(0, model_path(args, "src"))
    import hy_nomas

    stage(2, 4, "load")
    pipeline = hy_nomas.load(model_path(args, "weights"), device)
    stage(3, 4, "generate")
    segments = segments_for(take["seconds"])
    frames = None
    for index, length in enumerate(segments):
        frames = pipeline.generate(take["prompt"], camera=take["camera"], seconds=length, seed=take["seed"] + index,
                                   width=WIDTH, height=HEIGHT, fps=FPS, previous=frames)
    stage(4, 4, "save")
    write_output(job_file(args, "video.mp4"), pipeline.encode_h264(fps=FPS))


if __name__ == "__main__":
    run(main)
