#!/usr/bin/python3
"""reference_bench.py <family folder> <sd15|sdxl-turbo> <threads>...: the
PyTorch reference pipeline (the modules of
tests/local_image/diffusion_reference.py at the family's published sizes,
float32 on the CPU) on the same random weights: the text encodings (the
prompt, and the empty prompt where the family guides), one UNet step (a
batch of 2 where it guides), the VAE decode (each after one untimed
call; the step the mean of two, the decode of three), and the family's
default steps made from them, with torch's and OpenBLAS's threads set to
the count. Prints
"ref_t<N>_<what> <seconds>" lines, the peak resident memory and the
"baseline version:" line of torch_threads.describe()."""
import os
import resource
import sys
import time

import torch

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(here, "..", "..", "tests", "local_image"))
sys.path.insert(0, os.path.join(here, ".."))
import diffusion_reference as ref  # noqa: E402
from torch_threads import describe, set_threads  # noqa: E402

CLIP_L = dict(vocab=49408, hidden=768, inter=3072, heads=12, layers=12, act="quick_gelu", proj=0)
CLIP_G = dict(vocab=49408, hidden=1280, inter=5120, heads=20, layers=32, act="gelu", proj=1280)
UNET_SD15 = dict(channels=[320, 640, 1280, 1280], attention=[True, True, True, False], depth=[1, 1, 1, 0],
                 mid_depth=1, layers=2, heads=8, head_dim=0, cross=768, groups=32, linear=False, pooled=0,
                 time_dim=0)
UNET_XL = dict(channels=[320, 640, 1280], attention=[False, True, True], depth=[0, 2, 10], mid_depth=10, layers=2,
               heads=0, head_dim=64, cross=2048, groups=32, linear=True, pooled=1280, time_dim=256)
VAE = dict(channels=[128, 256, 512, 512], layers=2, latent=4, groups=32)

# family: encoders (config, file), UNet, guided, default steps
FAMILIES = {
    "sd15": ([(CLIP_L, "clip.safetensors")], UNET_SD15, True, 25),
    "sdxl-turbo": ([(CLIP_L, "clip.safetensors"), (CLIP_G, "clip2.safetensors")], UNET_XL, False, 2),
}


def wave(n):
    # The same fixed input as image_bench: (i * 2654435761 mod 1000) / 500 - 1.
    i = torch.arange(n, dtype=torch.int64)
    return ((i * 2654435761) % 1000).to(torch.float64).div(500).sub(1).to(torch.float32)


def main():
    folder, family = sys.argv[1], sys.argv[2]
    encoders, unet_config, guided, steps = FAMILIES[family]
    torch.set_grad_enabled(False)
    clips = [ref.load_strict(ref.Clip(c), os.path.join(folder, f)) for c, f in encoders]
    unet = ref.load_strict(ref.UNet(unet_config), os.path.join(folder, "unet.safetensors"))
    vae = ref.load_strict(ref.Vae(VAE), os.path.join(folder, "vae.safetensors"))
    batch = 2 if guided else 1
    ids = [49406] + [49407] * 76
    x = wave(batch * 4 * 64 * 64).reshape(batch, 4, 64, 64)
    ctx = wave(batch * 77 * unet_config["cross"]).reshape(batch, 77, unet_config["cross"])
    extra = {}
    if unet_config["pooled"]:
        extra = dict(pooled=wave(batch * unet_config["pooled"]).reshape(batch, -1),
                     time_ids=torch.tensor([[512.0, 512, 0, 0, 512, 512]] * batch))
    t = torch.tensor([981.0] * batch)
    print(describe())
    for threads in sys.argv[3:]:
        set_threads(int(threads))
        for clip in clips:  # untimed, as for the other networks
            clip(ids)
        start = time.perf_counter()
        for _ in range(batch):
            for clip in clips:
                clip(ids)
        text = time.perf_counter() - start
        unet(x, t, ctx, **extra)
        start = time.perf_counter()
        for _ in range(2):
            unet(x, t, ctx, **extra)
        step = (time.perf_counter() - start) / 2
        vae(x[:1])
        start = time.perf_counter()
        for _ in range(3):
            vae(x[:1])
        dec = (time.perf_counter() - start) / 3
        total = text + steps * step + dec
        kind = "guided" if guided else "unguided"
        print(f"reference threads {threads}: text {text:.2f} s, {kind} step {step:.2f} s, vae decode {dec:.2f} s, "
              f"{steps} steps total {total:.1f} s")
        print(f"ref_t{threads}_text_s {text:.4f}\nref_t{threads}_step_s {step:.4f}\n"
              f"ref_t{threads}_vae_s {dec:.4f}\nref_t{threads}_total_s {total:.4f}")
    print(f"reference peak RSS {resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024 / 1e9:.2f} GB")


if __name__ == "__main__":
    main()
