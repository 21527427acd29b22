"""The contract between a Quillmark job script and the application.

Every runner script imports this module from its job folder. It fixes what
a job prints (numbered stages and steps on standard output, one reason line
on standard error when it fails), how it writes its one output file (whole
or not at all), how it chooses its device and how it reads the shared input
files. Loading it imports only the standard library, so a job can report a
missing package as such; the readers import numpy and Pillow when called.

Python 3.8 reads this file: no match statements, no "X | Y" types.
"""

import argparse
import json
import math
import os
import struct
import sys
import traceback

ERROR_MARKER = "QUILLMARK_ERROR "
MESH_MAGIC = b"QMMESH01"
MAX_VERTICES = 20000000
MAX_FACES = 20000000
MAX_PICTURE_SIDE = 4096
MAX_REQUEST_BYTES = 262144


class JobError(Exception):
    """A failure whose text is a reason shown to the user (or translated by
    the page when it begins with one of the reason words)."""


def stage(index, total, name):
    print("[%d/%d] %s" % (index, total, name), flush=True)


def step(index, total):
    print("step %d/%d" % (index, total), flush=True)


def _one_line(text):
    return " ".join(str(text).split())


def report_error(reason):
    sys.stderr.write(ERROR_MARKER + _one_line(reason) + "\n")
    sys.stderr.flush()


def _cuda_available(torch):
    cuda = getattr(torch, "cuda", None)
    try:
        return bool(cuda is not None and cuda.is_available())
    except Exception:
        return False


def _mps_available(torch):
    backends = getattr(torch, "backends", None)
    mps = getattr(backends, "mps", None) if backends is not None else None
    if mps is None:
        return False
    try:
        return bool(mps.is_available())
    except Exception:
        return False


def pick_device(torch, allowed=("cuda", "mps"), want="auto"):
    """The first kind of device, of those `allowed`, that this PyTorch can
    use: `want` alone when it is not "auto", else cuda, mps, cpu."""
    allowed = tuple(allowed)
    order = (want,) if want != "auto" else ("cuda", "mps", "cpu")
    checks = {
        "cuda": lambda: _cuda_available(torch),
        "mps": lambda: _mps_available(torch),
        "cpu": lambda: True,
    }
    for kind in order:
        if kind in allowed and kind in checks and checks[kind]():
            return torch.device(kind)
    if allowed == ("cuda",) or want == "cuda":
        raise JobError("no-cuda")
    raise JobError("no-gpu")


def offline():
    for name in ("HF_HUB_OFFLINE", "TRANSFORMERS_OFFLINE", "HF_DATASETS_OFFLINE"):
        os.environ[name] = "1"
    os.environ.setdefault("TOKENIZERS_PARALLELISM", "false")


def parser(description):
    p = argparse.ArgumentParser(description=description)
    p.add_argument("--job", required=True, help="the job folder: inputs in, output out")
    p.add_argument("--model", required=True, help="the model folder")
    return p


def job_file(args, name):
    return os.path.join(os.path.abspath(args.job), name)


def model_path(args, *parts):
    return os.path.join(os.path.abspath(args.model), *parts)


def need_model_files(args, *paths):
    """Each '/'-separated path must be a file of the model folder, else the
    job ends with "not-downloaded"."""
    found = []
    for rel in paths:
        path = model_path(args, *rel.split("/"))
        if not os.path.isfile(path):
            raise JobError("not-downloaded")
        found.append(path)
    return found


def write_output(path, data):
    """Writes the bytes beside the target under ".part", then renames it
    over the target, so the output exists whole or not at all."""
    part = path + ".part"
    with open(part, "wb") as out:
        out.write(data)
        out.flush()
        os.fsync(out.fileno())
    os.replace(part, path)


def read_mesh(path):
    """Positions (V x 3 float32) and triangles (F x 3 int64) of a mesh.bin."""
    import numpy as np

    with open(path, "rb") as f:
        data = f.read()
    if len(data) < 16 or data[:8] != MESH_MAGIC:
        raise JobError("bad-input mesh.bin is not a mesh")
    vertices, faces = struct.unpack_from("<II", data, 8)
    if not (3 <= vertices <= MAX_VERTICES) or not (1 <= faces <= MAX_FACES):
        raise JobError("bad-input the mesh has %d vertices and %d triangles" % (vertices, faces))
    expected = 16 + 12 * vertices + 12 * faces
    if len(data) != expected:
        raise JobError("bad-input mesh.bin is %d bytes, expected %d" % (len(data), expected))
    positions = np.frombuffer(data, dtype="<f4", count=3 * vertices, offset=16).reshape(vertices, 3)
    if not np.isfinite(positions).all():
        raise JobError("bad-input the mesh has positions that aren't numbers")
    triangles = np.frombuffer(data, dtype="<u4", count=3 * faces, offset=16 + 12 * vertices).reshape(faces, 3)
    if faces and int(triangles.max()) >= vertices:
        raise JobError("bad-input a triangle names a vertex that isn't there")
    return positions.astype(np.float32), triangles.astype(np.int64)


def write_mesh(path, positions, triangles):
    import numpy as np

    positions = np.ascontiguousarray(positions, dtype="<f4").reshape(-1, 3)
    triangles = np.ascontiguousarray(triangles, dtype="<u4").reshape(-1, 3)
    head = MESH_MAGIC + struct.pack("<II", positions.shape[0], triangles.shape[0])
    write_output(path, head + positions.tobytes() + triangles.tobytes())


def _has_transparency(picture):
    if picture.mode in ("RGBA", "LA", "PA", "RGBa", "La"):
        return True
    return picture.mode == "P" and "transparency" in picture.info


def read_picture(path):
    """An upright RGB or RGBA picture, at most 4,096 pixels on its long side."""
    from PIL import Image, ImageOps

    try:
        picture = Image.open(path)
        picture.load()
    except Exception as error:
        raise JobError("bad-input the picture can't be read (%s)" % _one_line(error))
    picture = ImageOps.exif_transpose(picture)
    width, height = picture.size
    if width < 8 or height < 8:
        raise JobError("bad-input the picture is %dx%d" % (width, height))
    picture = picture.convert("RGBA" if _has_transparency(picture) else "RGB")
    longest = max(width, height)
    if longest > MAX_PICTURE_SIDE:
        scale = MAX_PICTURE_SIDE / float(longest)
        size = (max(1, int(round(width * scale))), max(1, int(round(height * scale))))
        picture = picture.resize(size, Image.LANCZOS)
    return picture


def read_request(path, largest=MAX_REQUEST_BYTES):
    try:
        with open(path, "rb") as f:
            data = f.read(largest + 1)
    except OSError as error:
        raise JobError("bad-input request.json can't be read (%s)" % _one_line(error))
    if len(data) > largest:
        raise JobError("bad-input request.json is larger than %d bytes" % largest)
    try:
        value = json.loads(data.decode("utf-8"))
    except (UnicodeDecodeError, ValueError) as error:
        raise JobError("bad-input request.json is not JSON (%s)" % _one_line(error))
    if not isinstance(value, dict):
        raise JobError("bad-input request.json is not an object")
    return value


def request_text(request, key, largest, required=True):
    value = request.get(key)
    if value is None:
        value = ""
    if not isinstance(value, str):
        raise JobError("bad-input %s is not text" % key)
    value = _one_line(value)
    if required and not value:
        raise JobError("bad-input %s is empty" % key)
    if len(value) > largest:
        raise JobError("bad-input %s is longer than %d characters" % (key, largest))
    return value


def request_number(request, key, default, low, high, integer=False):
    value = request.get(key)
    if value is None:
        return default
    if isinstance(value, bool) or not isinstance(value, (int, float)):
        raise JobError("bad-input %s is not a number" % key)
    if isinstance(value, float) and (math.isnan(value) or math.isinf(value)):
        raise JobError("bad-input %s is not a number" % key)
    value = min(max(value, low), high)
    return int(value) if integer else value


def request_choice(request, key, choices, default):
    """A text that must be one of `choices` (absent or null: the default)."""
    value = request.get(key)
    if value is None:
        return default
    if not isinstance(value, str) or value not in choices:
        raise JobError("bad-input %s must be one of %s" % (key, ", ".join(choices)))
    return value


def has_cutout(picture):
    if picture.mode != "RGBA":
        return False
    low, _ = picture.getchannel("A").getextrema()
    return low < 255


def reason_for(error):
    if isinstance(error, JobError):
        return str(error)
    if isinstance(error, ModuleNotFoundError) and error.name:
        return "missing-package " + error.name.split(".")[0]
    if isinstance(error, ImportError):
        if error.name:
            return "broken-package %s: %s" % (error.name.split(".")[0], error)
        return "broken-package %s" % error
    text = "%s: %s" % (type(error).__name__, error)
    if "out of memory" in text.lower():
        return "out-of-memory"
    return text


def run(main):
    try:
        main()
    except KeyboardInterrupt:
        sys.exit(130)
    except SystemExit:
        raise
    except BaseException as error:
        traceback.print_exc()
        sys.stderr.flush()
        report_error(reason_for(error))
        sys.exit(1)
