"""Cutting the background out of the user's pictures for the picture-to-3D
runners, with the BiRefNet segmentation network of the model folder
(src/cutout/model.py and weights/cutout/birefnet.safetensors). Pictures that
already have transparent pixels are kept as they are.
"""

import gc
import importlib.util
import os

from quillmark_job import JobError, has_cutout

CUTOUT_CODE = ("src", "cutout", "model.py")
CUTOUT_WEIGHTS = ("weights", "cutout", "birefnet.safetensors")
CUTOUT_SIZE = 1024


def empty_cache(device):
    gc.collect()
    kind = getattr(device, "type", str(device))
    try:
        import torch
    except ImportError:
        return
    if kind == "cuda" and torch.cuda.is_available():
        torch.cuda.empty_cache()
    elif kind == "mps" and hasattr(torch, "mps"):
        torch.mps.empty_cache()


def _load_network(model_folder, device):
    code = os.path.join(model_folder, *CUTOUT_CODE)
    weights = os.path.join(model_folder, *CUTOUT_WEIGHTS)
    if not (os.path.isfile(code) and os.path.isfile(weights)):
        raise JobError("not-downloaded")
    import torch
    from safetensors.torch import load_file

    spec = importlib.util.spec_from_file_location("quillmark_birefnet", code)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    network = module.BiRefNet()
    network.load_state_dict(load_file(weights))
    kind = getattr(device, "type", str(device))
    dtype = torch.float16 if kind == "cuda" else torch.float32
    return network.to(device=device, dtype=dtype).eval(), dtype


def _remove_background(network, dtype, picture, device):
    import numpy as np
    import torch
    from PIL import Image

    rgb = picture.convert("RGB")
    small = rgb.resize((CUTOUT_SIZE, CUTOUT_SIZE), Image.BILINEAR)
    x = np.asarray(small, dtype=np.float32) / 255.0
    x = (x - np.array([0.485, 0.456, 0.406], dtype=np.float32)) / np.array([0.229, 0.224, 0.225], dtype=np.float32)
    tensor = torch.from_numpy(x.transpose(2, 0, 1)).unsqueeze(0).to(device=device, dtype=dtype)
    prediction = network(tensor)
    if isinstance(prediction, (list, tuple)):
        prediction = prediction[-1]
    matte = prediction.sigmoid()[0, 0].float().cpu().numpy()
    alpha = Image.fromarray((matte * 255.0 + 0.5).clip(0, 255).astype(np.uint8)).resize(rgb.size, Image.BILINEAR)
    out = rgb.copy()
    out.putalpha(alpha)
    return out


def cut_out_all(pictures, model_folder, device):
    pictures = list(pictures)
    if all(has_cutout(p) for p in pictures):
        return pictures
    network = None
    try:
        network, dtype = _load_network(model_folder, device)
        import torch

        with torch.no_grad():
            return [p if has_cutout(p) else _remove_background(network, dtype, p, device) for p in pictures]
    finally:
        del network
        empty_cache(device)


def cut_out(picture, model_folder, device):
    return cut_out_all([picture], model_folder, device)[0]
