"""ai-toolkit: a LoRA for FLUX.2 [klein] 4B or 9B trained on the user's
captioned pictures. Serves both klein runners: the settings name the base,
and it must be the base of the model folder the job was given.
"""

import io
import json
import os
import re
import struct

from quillmark_job import (JobError, job_file, model_path, need_model_files, offline, parser, run, stage, step,
                           write_output)

MODEL_FILES = ("src/ai_toolkit/__init__.py", "weights/flux2-klein/model.safetensors",
               "weights/flux2-klein/config.json", "weights/text-encoder/model.safetensors",
               "weights/vae/model.safetensors")
SETTINGS_KEYS = ("version", "base", "steps", "rank", "learningRate", "resolution", "trigger")
BASES = {"klein-4b": ("4B", 16), "klein-9b": ("9B", 24)}
RANKS = (8, 16, 32)
RATES = ("5e-5", "1e-4", "2e-4")
RESOLUTIONS = (512, 768, 1024)
TRIGGER = re.compile(r"^[A-Za-z0-9][A-Za-z0-9_-]{0,39}$")
PICTURES_MAGIC = b"QMPICS01"
MAX_CAPTION_BYTES = 2000
MAX_PICTURE_BYTES = 40 * 1024 * 1024
MIN_SIDE = 64
HEADER_LIMIT = 100 * 1024 * 1024


def read_settings(data):
    try:
        settings = json.loads(data.decode("utf-8"))
    except (UnicodeDecodeError, ValueError) as error:
        raise JobError("bad-input settings.json is not JSON (%s)" % error)
    if not isinstance(settings, dict):
        raise JobError("bad-input settings.json is not an object")
    extra = sorted(k for k in settings if k not in SETTINGS_KEYS)
    if extra:
        raise JobError("bad-input settings.json has " + ", ".join(extra))
    missing = [k for k in SETTINGS_KEYS if k not in settings]
    if missing:
        raise JobError("bad-input settings.json lacks " + ", ".join(missing))

    def whole(key):
        value = settings[key]
        if isinstance(value, bool) or not isinstance(value, int):
            raise JobError("bad-input %s is not a whole number" % key)
        return value

    if whole("version") != 1:
        raise JobError("bad-input settings.json is of version %d, not 1" % settings["version"])
    if settings["base"] not in BASES:
        raise JobError("bad-input base must be one of %s" % ", ".join(BASES))
    if not 100 <= whole("steps") <= 3000:
        raise JobError("bad-input steps must be between 100 and 3000")
    if whole("rank") not in RANKS:
        raise JobError("bad-input rank must be one of 8, 16, 32")
    if settings["learningRate"] not in RATES:
        raise JobError("bad-input learningRate must be one of %s" % ", ".join(RATES))
    if whole("resolution") not in RESOLUTIONS:
        raise JobError("bad-input resolution must be one of 512, 768, 1024")
    trigger = settings["trigger"]
    if not isinstance(trigger, str) or not TRIGGER.match(trigger):
        raise JobError("bad-input the trigger must be one word of 1 to 40 letters, digits, _ or -")
    return settings


def buckets_for(resolution):
    """Training uses the chosen resolution and the smaller buckets."""
    return [r for r in RESOLUTIONS if r <= resolution]


def caption_line(caption, trigger):
    line = " ".join(caption.split())[:500]
    if trigger not in line.split():
        line = (trigger + " " + line).strip()[:500] if line else trigger
    return line


def read_pictures(data, trigger):
    """The captioned pictures of a pictures.bin, each RGB with transparent
    pixels laid over white."""
    from PIL import Image

    if len(data) < 12 or data[:8] != PICTURES_MAGIC:
        raise JobError("bad-input pictures.bin is not a picture set")
    count = struct.unpack_from("<I", data, 8)[0]
    if not 4 <= count <= 50:
        raise JobError("bad-input train on 4 to 50 pictures, not %d" % count)
    offset, out = 12, []
    for index in range(count):
        if offset + 4 > len(data):
            raise JobError("bad-input pictures.bin ends early")
        size = struct.unpack_from("<I", data, offset)[0]
        offset += 4
        if size > MAX_CAPTION_BYTES or offset + size > len(data):
            raise JobError("bad-input caption %d is longer than %d bytes" % (index + 1, MAX_CAPTION_BYTES))
        try:
            caption = data[offset:offset + size].decode("utf-8")
        except UnicodeDecodeError:
            raise JobError("bad-input caption %d is not UTF-8" % (index + 1))
        offset += size
        if offset + 4 > len(data):
            raise JobError("bad-input pictures.bin ends early")
        size = struct.unpack_from("<I", data, offset)[0]
        offset += 4
        if not 1 <= size <= MAX_PICTURE_BYTES or offset + size > len(data):
            raise JobError("bad-input picture %d is empty, too large or cut short" % (index + 1))
        try:
            picture = Image.open(io.BytesIO(data[offset:offset + size]))
            if picture.format not in ("PNG", "JPEG", "WEBP"):
                raise ValueError("not PNG, JPEG or WebP")
            picture.load()
        except Exception as error:
            raise JobError("bad-input picture %d can't be read (%s)" % (index + 1, error))
        offset += size
        if picture.width < MIN_SIDE or picture.height < MIN_SIDE:
            raise JobError("bad-input picture %d is %dx%d; pictures need at least 64x64" %
                           (index + 1, picture.width, picture.height))
        rgba = picture.convert("RGBA")
        white = Image.new("RGBA", rgba.size, (255, 255, 255, 255))
        out.append((Image.alpha_composite(white, rgba).convert("RGB"), caption_line(caption, trigger)))
    if offset != len(data):
        raise JobError("bad-input pictures.bin has bytes after the last picture")
    return out


def check_lora(path):
    """The tensor names of a LoRA the app can apply: every name begins with
    "diffusion_model." and ends with ".lora_A.weight" or ".lora_B.weight",
    with an A and a B for every module."""
    with open(path, "rb") as f:
        head = f.read(8)
        if len(head) < 8:
            raise JobError("bad-output the LoRA is empty")
        size = struct.unpack("<Q", head)[0]
        if size == 0 or size > HEADER_LIMIT:
            raise JobError("bad-output the LoRA's header is empty or too large")
        try:
            header = json.loads(f.read(size).decode("utf-8"))
        except ValueError:
            raise JobError("bad-output the LoRA's header is not JSON")
    halves = {}
    for name in header:
        if name == "__metadata__":
            continue
        for half in ("A", "B"):
            suffix = ".lora_%s.weight" % half
            if name.startswith("diffusion_model.") and name.endswith(suffix):
                halves.setdefault(name[:-len(suffix)], set()).add(half)
                break
        else:
            raise JobError("bad-output the LoRA has a tensor the app can't apply: %s" % name)
    if not halves or any(h != {"A", "B"} for h in halves.values()):
        raise JobError("bad-output the LoRA's A and B halves don't match")


def folder_base(args):
    """The base of the model folder, from its name (aitoolkit-klein-4b or
    aitoolkit-klein-9b); none for a folder of another name."""
    name = os.path.basename(os.path.normpath(os.path.abspath(args.model)))
    for base in BASES:
        if name.endswith("-" + base):
            return base
    return None


def main():
    args = parser("Train a FLUX.2 [klein] LoRA with ai-toolkit.").parse_args()
    offline()
    stage(1, 4, "prepare")
    with open(job_file(args, "settings.json"), "rb") as f:
        settings = read_settings(f.read(65537))
    with open(job_file(args, "pictures.bin"), "rb") as f:
        pictures = read_pictures(f.read(), settings["trigger"])
    if folder_base(args) != settings["base"]:
        raise JobError("bad-input the settings name %s, but this job trains on another base" % settings["base"])
    need_model_files(args, *MODEL_FILES)
    label, gigabytes = BASES[settings["base"]]
    import torch

    if not torch.cuda.is_available():
        raise JobError("no-cuda")
    have = torch.cuda.get_device_properties(0).total_memory
    if have < (gigabytes - 1) * 1024 ** 3:
        raise JobError("out-of-memory this GPU has %d GB; training on FLUX.2 [klein] %s needs about %d GB" %
                       (have // 1024 ** 3, label, gigabytes))
    import PIL  # noqa: F401
    import sys

    sys.path.insert(0, model_path(args, "src"))
    import ai_toolkit

    stage(2, 4, "load")
    trainer = ai_toolkit.load(model_path(args, "weights"), torch.device("cuda"), rank=settings["rank"],
                              learning_rate=float(settings["learningRate"]),
                              buckets=buckets_for(settings["resolution"]))
    stage(3, 4, "train")
    steps = settings["steps"]
    for index in range(steps):
        trainer.train_step(pictures, index)
        step(index + 1, steps)
    stage(4, 4, "save")
    part = job_file(args, "lora.safetensors") + ".check"
    trainer.save(part)
    try:
        check_lora(part)
        with open(part, "rb") as f:
            write_output(job_file(args, "lora.safetensors"), f.read())
    finally:
        if os.path.exists(part):
            os.remove(part)


if __name__ == "__main__":
    run(main)
