"""WeVisOne-VL-2B: the subject that some words name, cut out of a picture as
a matte, a mask or a cut-out (a vision-language model with a pixel
decoder). Writes result.png.
"""

import io

from quillmark_job import (JobError, job_file, model_path, need_model_files, offline, parser, pick_device,
                           read_picture, read_request, request_choice, request_text, run, stage, write_output)

MODEL_FILES = ("src/wevisone/__init__.py", "weights/wevisone-vl-2b/model.safetensors",
               "weights/wevisone-vl-2b/config.json", "weights/wevisone-vl-2b/tokenizer.json")
OUTPUTS = ("cutout", "matte", "mask")
PATCH = 32
MIN_PIXELS = 16 * PATCH * PATCH
MAX_PIXELS = 2025 * PATCH * PATCH


def read_query(path):
    request = read_request(path, 65536)
    query = request_text(request, "query", 300)
    output = request_choice(request, "output", OUTPUTS, "cutout")
    crop = request.get("crop", False)
    if crop is None:
        crop = False
    if not isinstance(crop, bool):
        raise JobError("bad-input crop is not true or false")
    return {"query": query, "output": output, "crop": crop}


def model_size(width, height):
    """The picture's size for the model: whole patches, between 16 and 2,025
    of them, keeping the aspect ratio."""
    import math

    pixels = float(width * height)
    scale = 1.0
    if pixels > MAX_PIXELS:
        scale = math.sqrt(MAX_PIXELS / pixels)
    elif pixels < MIN_PIXELS:
        scale = math.sqrt(MIN_PIXELS / pixels)
    w = max(1, int(round(width * scale / PATCH)))
    h = max(1, int(round(height * scale / PATCH)))
    while w * h > 2025:
        if w >= h:
            w -= 1
        else:
            h -= 1
    while w * h < 16:
        if w <= h:
            w += 1
        else:
            h += 1
    return w * PATCH, h * PATCH


def crop_box(alpha):
    """The box around the pixels whose alpha is above 0, widened on every
    side by 2% of its larger side and kept inside the picture; none when
    nothing is left."""
    import numpy as np

    alpha = np.asarray(alpha)
    ys, xs = np.nonzero(alpha > 0)
    if xs.size == 0:
        return None
    left, right, top, bottom = int(xs.min()), int(xs.max()) + 1, int(ys.min()), int(ys.max()) + 1
    margin = int(round(0.02 * max(right - left, bottom - top)))
    height, width = alpha.shape
    return max(0, left - margin), max(0, top - margin), min(width, right + margin), min(height, bottom + margin)


def compose_result(picture, matte, output, crop):
    """The PNG bytes of the answer: a cut-out (alpha from the matte, never
    above the picture's own), the 8-bit matte, or a mask at one half."""
    import numpy as np
    from PIL import Image

    matte = np.clip(np.asarray(matte, dtype=np.float32), 0.0, 1.0)
    if float(matte.max(initial=0.0)) <= 0.0:
        raise JobError("not-found")
    if output == "matte":
        result = Image.fromarray(np.round(matte * 255.0).astype(np.uint8), mode="L")
    elif output == "mask":
        result = Image.fromarray(np.where(matte >= 0.5, 255, 0).astype(np.uint8), mode="L")
    else:
        alpha = np.round(matte * 255.0).astype(np.uint8)
        if picture.mode == "RGBA":
            alpha = np.minimum(alpha, np.asarray(picture.getchannel("A")))
        result = picture.convert("RGB").copy()
        result.putalpha(Image.fromarray(alpha, mode="L"))
        if crop:
            box = crop_box(alpha)
            if box is None:
                raise JobError("not-found")
            result = result.crop(box)
    out = io.BytesIO()
    result.save(out, format="PNG")
    return out.getvalue()


def main():
    args = parser("Cut out what some words name in a picture with WeVisOne-VL-2B.").parse_args()
    offline()
    stage(1, 5, "prepare")
    picture = read_picture(job_file(args, "image.png"))
    query = read_query(job_file(args, "request.json"))
    need_model_files(args, *MODEL_FILES)
    import torch

    device = pick_device(torch, allowed=("cuda", "mps"))
    import numpy as np  # noqa: F401
    import PIL  # noqa: F401
    import safetensors  # noqa: F401
    import transformers  # noqa: F401
    import sys

    sys.path.insert(0, model_path(args, "src"))
    import wevisone

    stage(2, 5, "load")
    model = wevisone.load(model_path(args, "weights", "wevisone-vl-2b"), device)
    stage(3, 5, "locate")
    seen = picture.convert("RGB").resize(model_size(*picture.size))
    found = model.locate(seen, query["query"])
    if not found:
        raise JobError("not-found")
    stage(4, 5, "matte")
    matte = model.matte(seen, found, size=picture.size)
    stage(5, 5, "save")
    write_output(job_file(args, "result.png"), compose_result(picture, matte, query["output"], query["crop"]))


if __name__ == "__main__":
    run(main)
