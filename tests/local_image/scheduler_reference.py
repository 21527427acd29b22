#!/usr/bin/python3
"""Writes goldens/scheduler.json: the sampler tables of the two picture
families for 1, 2, 16, 25, 32 and 50 steps, one step of each on fixed values, and
the first values of the seeded noise generator.

The tables follow the published sampler formulas in PyTorch float32, the
precision the reference pipelines compute them in. The noise generator is
written again here from its definition (xoshiro256** seeded by splitmix64,
Box-Muller pairs). Needs python3-torch; the tests read only the JSON.
"""
import json
import math
import os

import numpy as np
import torch

TRAIN = 1000
MASK = (1 << 64) - 1


def alphas_cumprod():
    betas = torch.linspace(0.00085 ** 0.5, 0.012 ** 0.5, TRAIN, dtype=torch.float32) ** 2
    return torch.cumprod(1.0 - betas, dim=0)


def ddim(steps):
    ac = alphas_cumprod()
    ratio = TRAIN // steps
    timesteps = (np.arange(0, steps) * ratio).round()[::-1].copy().astype(np.int64) + 1
    return {
        "timesteps": timesteps.tolist(),
        "alphas_cumprod": [float(ac[t]) for t in timesteps],
        "init_noise_sigma": 1.0,
    }


def ddim_step(steps, index, sample, eps):
    ac = alphas_cumprod()
    ratio = TRAIN // steps
    t = int(ddim(steps)["timesteps"][index])
    prev = t - ratio
    a_t = ac[t]
    a_prev = ac[prev] if prev >= 0 else ac[0]
    x0 = (sample - (1 - a_t) ** 0.5 * eps) / a_t ** 0.5
    return a_prev ** 0.5 * x0 + (1 - a_prev) ** 0.5 * eps


def euler(steps):
    ac = alphas_cumprod()
    all_sigmas = np.array(((1 - ac) / ac) ** 0.5)
    ratio = TRAIN / steps
    timesteps = np.arange(TRAIN, 0, -ratio).round().copy().astype(np.float32) - 1
    sigmas = np.interp(timesteps, np.arange(0, len(all_sigmas)), all_sigmas)
    sigmas = np.concatenate([sigmas, [0.0]]).astype(np.float32)
    sigmas = torch.from_numpy(sigmas)
    return {
        "timesteps": timesteps.tolist(),
        "sigmas": sigmas.tolist(),
        "init_noise_sigma": float(sigmas.max()),
        "input_scales": [float(1 / (s ** 2 + 1) ** 0.5) for s in sigmas[:-1]],
    }


def euler_step(steps, index, sample, eps, noise):
    sigmas = torch.tensor(euler(steps)["sigmas"], dtype=torch.float32)
    sigma, sigma_to = sigmas[index], sigmas[index + 1]
    x0 = sample - sigma * eps
    sigma_up = (sigma_to ** 2 * (sigma ** 2 - sigma_to ** 2) / sigma ** 2) ** 0.5
    sigma_down = (sigma_to ** 2 - sigma_up ** 2) ** 0.5
    derivative = (sample - x0) / sigma
    return sample + derivative * (sigma_down - sigma) + noise * sigma_up


class Noise:
    def __init__(self, seed):
        self.s = []
        x = seed
        for _ in range(4):
            x = (x + 0x9E3779B97F4A7C15) & MASK
            z = x
            z = ((z ^ (z >> 30)) * 0xBF58476D1CE4E5B9) & MASK
            z = ((z ^ (z >> 27)) * 0x94D049BB133111EB) & MASK
            self.s.append(z ^ (z >> 31))
        self.spare = None

    @staticmethod
    def rotl(x, k):
        return ((x << k) | (x >> (64 - k))) & MASK

    def u64(self):
        s = self.s
        result = (self.rotl((s[1] * 5) & MASK, 7) * 9) & MASK
        t = (s[1] << 17) & MASK
        s[2] ^= s[0]
        s[3] ^= s[1]
        s[1] ^= s[2]
        s[0] ^= s[3]
        s[2] ^= t
        s[3] = self.rotl(s[3], 45)
        return result

    def unit(self):
        return ((self.u64() >> 11) + 1) * 2.0 ** -53

    def normal(self):
        if self.spare is not None:
            v, self.spare = self.spare, None
            return v
        r = math.sqrt(-2.0 * math.log(self.unit()))
        a = 2.0 * math.pi * self.unit()
        self.spare = r * math.sin(a)
        return r * math.cos(a)


def main():
    sample = torch.tensor([0.5, -1.25, 2.0, 0.0, -0.75, 3.5, -2.25, 1.0], dtype=torch.float32)
    eps = torch.tensor([0.1, 0.9, -0.4, 1.5, -1.1, 0.3, 0.0, -0.6], dtype=torch.float32)
    noise = torch.tensor([-0.3, 1.2, 0.7, -1.9, 0.05, -0.8, 1.1, 0.4], dtype=torch.float32)
    out = {"sample": sample.tolist(), "eps": eps.tolist(), "noise": noise.tolist(), "ddim": {}, "euler": {}}
    for steps in (1, 2, 16, 25, 32, 50):
        d = ddim(steps)
        d["steps"] = {str(i): ddim_step(steps, i, sample, eps).tolist() for i in sorted({0, steps - 1})}
        out["ddim"][str(steps)] = d
        e = euler(steps)
        e["steps"] = {str(i): euler_step(steps, i, sample, eps, noise).tolist() for i in sorted({0, steps - 1})}
        out["euler"][str(steps)] = e
    out["noise_generator"] = {}
    for seed in (0, 42, 2 ** 64 - 1):
        g = Noise(seed)
        u64 = [str(g.u64()) for _ in range(4)]
        g = Noise(seed)
        out["noise_generator"][str(seed)] = {"u64": u64, "normal": [g.normal() for _ in range(6)]}
    here = os.path.dirname(os.path.abspath(__file__))
    with open(os.path.join(here, "goldens", "scheduler.json"), "w") as f:
        json.dump(out, f, indent=1)
        f.write("\n")


if __name__ == "__main__":
    main()
