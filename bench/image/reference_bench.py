#!/usr/bin/python3
"""reference_bench.py <sd15 folder> <threads>...: the PyTorch reference
pipeline (the modules of tests/local_image/diffusion_reference.py at the
published SD 1.5 sizes, float32 on the CPU) on the same random weights:
the two text encodings, one guided UNet step (a batch of 2) and the VAE
decode, with torch.set_num_threads(threads). Prints "ref_t<N>_<what>
<seconds>" lines and the peak resident memory."""
import os
import resource
import sys
import time

import torch

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(here, "..", "..", "tests", "local_image"))
import diffusion_reference as ref  # noqa: E402

CLIP = dict(vocab=49408, hidden=768, inter=3072, heads=12, layers=12, act="quick_gelu", proj=0)
UNET = dict(channels=[320, 640, 1280, 1280], attention=[True, True, True, False], depth=[1, 1, 1, 0], mid_depth=1,
            layers=2, heads=8, head_dim=0, cross=768, groups=32, linear=False, pooled=0, time_dim=0)
VAE = dict(channels=[128, 256, 512, 512], layers=2, latent=4, groups=32)


def main():
    folder = sys.argv[1]
    torch.set_grad_enabled(False)
    clip = ref.load_strict(ref.Clip(CLIP), os.path.join(folder, "clip.safetensors"))
    unet = ref.load_strict(ref.UNet(UNET), os.path.join(folder, "unet.safetensors"))
    vae = ref.load_strict(ref.Vae(VAE), os.path.join(folder, "vae.safetensors"))
    ids = list(range(49406, 49408)) + [49407] * 75
    x = torch.linspace(-1, 1, 2 * 4 * 64 * 64).reshape(2, 4, 64, 64)
    for t in sys.argv[2:]:
        torch.set_num_threads(int(t))
        start = time.perf_counter()
        a, _, _ = clip(ids)
        b, _, _ = clip(ids)
        text = time.perf_counter() - start
        ctx = torch.stack([a, b])
        unet(x, torch.tensor([981.0, 981.0]), ctx)
        start = time.perf_counter()
        for _ in range(2):
            unet(x, torch.tensor([981.0, 981.0]), ctx)
        step = (time.perf_counter() - start) / 2
        start = time.perf_counter()
        vae(x[:1])
        dec = time.perf_counter() - start
        total = text + 25 * step + dec
        print(f"reference threads {t}: text {text:.2f} s, guided step {step:.2f} s, vae decode {dec:.2f} s, "
              f"25 steps total {total:.1f} s")
        print(f"ref_t{t}_text_s {text:.4f}\nref_t{t}_step_s {step:.4f}\nref_t{t}_vae_s {dec:.4f}\nref_t{t}_total_s {total:.4f}")
    print(f"reference peak RSS {resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024 / 1e9:.2f} GB")


if __name__ == "__main__":
    main()
