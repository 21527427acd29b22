#!/usr/bin/python3
"""Writes goldens/pipeline.json: two whole steps of each family's picture
pipeline on the tiny random weights, as the published pipelines run them:

- SD 1.5: the CLIP encoder's last layer for the empty prompt and the
  prompt, one UNet batch of both, guidance u + 7.5 (c - u), DDIM steps, the
  latents divided by 0.18215 into the VAE decoder;
- SDXL-Turbo: the penultimate layers of both encoders joined along the
  features, the second encoder's projected end-of-text feature and the time
  ids (512, 512, 0, 0, 512, 512) for the added embedding, no guidance, Euler
  ancestral steps on inputs scaled by 1 / sqrt(sigma^2 + 1) with fresh noise
  each step, the latents divided by 0.13025 into the decoder;

then the picture as bytes: (x / 2 + 0.5) clamped to 0..1, times 255,
rounded. The starting latents and the steps' noise come from the seeded
generator, drawn in the order the engine draws them (the starting latents
first, then each step's noise).

Usage: pipeline_reference.py <sd15 folder> <sdxl-turbo folder>, folders
written by make-tiny-diffusion with the tests' tokenizer.json beside the
weights. The networks are diffusion_reference.py's, the sampler formulas
and the generator scheduler_reference.py's. Needs python3-torch and
python3-numpy; the tests read only the JSON.
"""
import json
import os
import sys

import torch

from diffusion_reference import CLIP_G, CLIP_L, UNET_SD15, UNET_XL, VAE, Clip, UNet, Vae, load_strict, values
from scheduler_reference import Noise, alphas_cumprod, ddim, euler

PROMPT = "the red cat on the dog"
STEPS = 2
LATENT = (1, 4, 64, 64)
LATENT_STRIDE = 8
PIXEL_STRIDE = 509


def prompt_ids(folder, pad, prompt):
    vocab = json.load(open(os.path.join(folder, "tokenizer.json")))["model"]["vocab"]
    ids = [vocab["<|startoftext|>"]] + [vocab[w + "</w>"] for w in prompt.split()] + [vocab["<|endoftext|>"]]
    return ids + [vocab[pad]] * (77 - len(ids))


def normals(noise, shape):
    n = 1
    for d in shape:
        n *= d
    return torch.tensor([noise.normal() for _ in range(n)], dtype=torch.float32).reshape(shape)


def short(xs):
    # Seven significant digits: far below the tests' tolerance, and half
    # the file.
    return [float(f"{v:.7g}") for v in xs]


def picture_bytes(decoded):
    rgb = (decoded[0] / 2 + 0.5).clamp(0, 1) * 255
    return rgb.round().to(torch.uint8).permute(1, 2, 0).flatten().tolist()


def sd15(folder, seed):
    clip = load_strict(Clip(CLIP_L), os.path.join(folder, "clip.safetensors"))
    unet = load_strict(UNet(UNET_SD15), os.path.join(folder, "unet.safetensors"))
    vae = load_strict(Vae(VAE), os.path.join(folder, "vae.safetensors"))
    uncond = clip(prompt_ids(folder, "<|endoftext|>", ""))[0]
    cond = clip(prompt_ids(folder, "<|endoftext|>", PROMPT))[0]
    context = torch.stack([uncond, cond])
    table = ddim(STEPS)
    ac = alphas_cumprod()
    ratio = 1000 // STEPS
    noise = Noise(seed)
    latents = normals(noise, LATENT) * table["init_noise_sigma"]
    for t in table["timesteps"]:
        eps = unet(torch.cat([latents, latents]), torch.tensor([float(t)] * 2), context)
        u, c = eps.chunk(2)
        eps = u + 7.5 * (c - u)
        a_t = ac[t]
        a_prev = ac[t - ratio] if t - ratio >= 0 else ac[0]
        x0 = (latents - (1 - a_t) ** 0.5 * eps) / a_t ** 0.5
        latents = a_prev ** 0.5 * x0 + (1 - a_prev) ** 0.5 * eps
    vae_input = latents / 0.18215
    return {"seed": seed, "timesteps": table["timesteps"], "conditioning": short(values(context)),
            "latents": short(values(latents)[::LATENT_STRIDE]), "vae_input": short(values(vae_input)[::LATENT_STRIDE]),
            "pixels": picture_bytes(vae(vae_input))[::PIXEL_STRIDE]}


def sdxl_turbo(folder, seed):
    clip = load_strict(Clip(CLIP_L), os.path.join(folder, "clip.safetensors"))
    clip2 = load_strict(Clip(CLIP_G), os.path.join(folder, "clip2.safetensors"))
    unet = load_strict(UNet(UNET_XL), os.path.join(folder, "unet.safetensors"))
    vae = load_strict(Vae(VAE), os.path.join(folder, "vae.safetensors"))
    ids = prompt_ids(folder, "!", PROMPT)
    _, first, _ = clip(ids)
    _, second, pooled = clip2(ids)
    context = torch.cat([first, second], dim=-1)[None]
    pooled = pooled[None]
    time_ids = torch.tensor([[512.0, 512.0, 0.0, 0.0, 512.0, 512.0]])
    table = euler(STEPS)
    sigmas = torch.tensor(table["sigmas"], dtype=torch.float32)
    noise = Noise(seed)
    latents = normals(noise, LATENT) * table["init_noise_sigma"]
    for i, t in enumerate(table["timesteps"]):
        sigma, sigma_to = sigmas[i], sigmas[i + 1]
        eps = unet(latents / (sigma ** 2 + 1) ** 0.5, torch.tensor([float(t)]), context, pooled, time_ids)
        sigma_up = (sigma_to ** 2 * (sigma ** 2 - sigma_to ** 2) / sigma ** 2) ** 0.5
        sigma_down = (sigma_to ** 2 - sigma_up ** 2) ** 0.5
        x0 = latents - sigma * eps
        latents = latents + (latents - x0) / sigma * (sigma_down - sigma)
        latents = latents + normals(noise, LATENT) * sigma_up
    vae_input = latents / 0.13025
    return {"seed": seed, "timesteps": table["timesteps"], "conditioning": short(values(context)),
            "pooled": short(values(pooled)), "latents": short(values(latents)[::LATENT_STRIDE]),
            "vae_input": short(values(vae_input)[::LATENT_STRIDE]), "pixels": picture_bytes(vae(vae_input))[::PIXEL_STRIDE]}


def main():
    torch.set_grad_enabled(False)
    out = {"prompt": PROMPT, "steps": STEPS, "latent_stride": LATENT_STRIDE, "pixel_stride": PIXEL_STRIDE,
           "sd15": sd15(sys.argv[1], 5), "sdxl-turbo": sdxl_turbo(sys.argv[2], 7)}
    here = os.path.dirname(os.path.abspath(__file__))
    with open(os.path.join(here, "goldens", "pipeline.json"), "w") as f:
        json.dump(out, f)
        f.write("\n")


if __name__ == "__main__":
    main()
