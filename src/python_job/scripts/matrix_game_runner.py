"""Matrix-Game 4.0: a clip of the page's 3D blocking re-rendered as one of
three game worlds (with the Wan2.2 VAE and the umT5-XXL encoder). H.264 at
864x480, at the guide's frame rate and length.
"""

from quillmark_job import (JobError, job_file, model_path, need_model_files, offline, parser, pick_device, read_request,
                           request_choice, request_number, run, stage, write_output)

MODEL_FILES = ("src/matrix_game/__init__.py", "weights/matrix-game-4/model.safetensors",
               "weights/wan2.2-vae/model.safetensors", "weights/umt5-xxl/model.safetensors")
SCENES = ("castle", "egypt", "racing")
WIDTH, HEIGHT = 864, 480


def read_job(path):
    request = read_request(path, 65536)
    if request.get("scene") is None:
        raise JobError("bad-input scene must be one of %s" % ", ".join(SCENES))
    scene = request_choice(request, "scene", SCENES, None)
    prompt = request.get("prompt")
    if prompt is not None and not isinstance(prompt, str):
        raise JobError("bad-input prompt is not text")
    prompt = " ".join((prompt or "").split())[:8192]
    seed = request_number(request, "seed", 0, -2 ** 63, 2 ** 63 - 1, integer=True) % 2 ** 31
    # Only the racing world takes the page's words; the others keep their
    # one training caption.
    return {"scene": scene, "prompt": prompt if scene == "racing" else "", "seed": seed}


def main():
    args = parser("Re-render 3D blocking as a game world with Matrix-Game 4.0.").parse_args()
    offline()
    stage(1, 4, "prepare")
    job = read_job(job_file(args, "job.json"))
    guide = job_file(args, "guide.video")
    import os

    if os.path.getsize(guide) == 0:
        raise JobError("bad-input the guide video is empty")
    need_model_files(args, *MODEL_FILES)
    import torch

    device = pick_device(torch, allowed=("cuda",))
    import numpy as np  # noqa: F401
    import PIL  # noqa: F401
    import safetensors  # noqa: F401
    import imageio_ffmpeg
    import sys

    sys.path.insert(0, model_path(args, "src"))
    import matrix_game

    reader = imageio_ffmpeg.read_frames(guide)
    try:
        meta = next(reader)
    except Exception as error:
        raise JobError("bad-input the guide video can't be read (%s)" % error)
    stage(2, 4, "load")
    pipeline = matrix_game.load(model_path(args, "weights"), device)
    stage(3, 4, "render")
    video = pipeline.render(reader, meta, scene=job["scene"], prompt=job["prompt"], seed=job["seed"],
                            width=WIDTH, height=HEIGHT)
    stage(4, 4, "save")
    write_output(job_file(args, "video.mp4"), video)


if __name__ == "__main__":
    run(main)
