#!/usr/bin/python3
"""Writes goldens/networks.json: the outputs of the tiny picture pipelines'
networks (text encoders, one UNet call, one VAE decode) computed by a
PyTorch reference written from the published architectures: the CLIP text
transformer (causal self-attention, quick GELU or GELU, final layer norm,
projection of the end-of-text feature), the UNet2DCondition denoiser
(ResNet blocks with the time embedding, spatial transformers with self and
cross attention and a GEGLU feed-forward, skip connections, nearest
upsampling, the added text-time embedding) and the AutoencoderKL decoder.

Usage: diffusion_reference.py <sd15 folder> <sdxl-turbo folder>, folders
written by make-tiny-diffusion with the tests' tokenizer.json beside the
weights. The module names give the published tensor names, and every file
must load strictly (no tensor missing, none left over). Needs python3-torch
and python3-numpy; the tests read only the JSON.
"""
import json
import math
import os
import sys

import numpy as np
import torch
import torch.nn as nn
import torch.nn.functional as F

# The tiny configurations (tiny_pipeline in network_config.cpp).
CLIP_L = dict(vocab=69, hidden=32, inter=64, heads=4, layers=2, act="quick_gelu", proj=0)
CLIP_G = dict(vocab=69, hidden=48, inter=96, heads=4, layers=2, act="gelu", proj=40)
UNET_SD15 = dict(channels=[32, 64], attention=[True, False], depth=[1, 0], mid_depth=1, layers=1, heads=2,
                 head_dim=0, cross=32, groups=8, linear=False, pooled=0, time_dim=0)
UNET_XL = dict(channels=[32, 64], attention=[False, True], depth=[0, 2], mid_depth=2, layers=1, heads=0,
               head_dim=16, cross=80, groups=8, linear=True, pooled=40, time_dim=8)
VAE = dict(channels=[8, 8, 16, 16], layers=1, latent=4, groups=4)


def safetensors_entries(path):
    """The file's tensors as (name, dtype, shape, array over an mmap of the file)."""
    with open(path, "rb") as f:
        n = int.from_bytes(f.read(8), "little")
        header = json.loads(f.read(n))
    data = np.memmap(path, dtype=np.uint8, mode="r", offset=8 + n)
    for name, t in header.items():
        if name == "__metadata__":
            continue
        b, e = t["data_offsets"]
        dtype = {"F32": np.float32, "F16": np.float16}[t["dtype"]]
        yield name, t["shape"], data[b:e].view(dtype).reshape(t["shape"])


def load_strict(module, path):
    # Tensor by tensor from the mapped file into the module's own storage:
    # a full-size UNet read whole, widened and then copied would need three
    # times its size in memory.
    params = module.state_dict()
    seen = set()
    with torch.no_grad():
        for name, shape, values in safetensors_entries(path):
            if name not in params:
                raise KeyError(f"{path}: unexpected tensor {name}")
            if list(params[name].shape) != list(shape):
                raise ValueError(f"{path}: {name} has shape {shape}, the module {list(params[name].shape)}")
            params[name].copy_(torch.from_numpy(values.astype(np.float32)))
            seen.add(name)
    missing = sorted(set(params) - seen)
    if missing:
        raise KeyError(f"{path}: missing tensors {missing[:5]}")
    return module.eval()


# ---- CLIP text transformer ----

class ClipAttention(nn.Module):
    def __init__(self, d, heads):
        super().__init__()
        self.heads = heads
        self.q_proj, self.k_proj, self.v_proj, self.out_proj = (nn.Linear(d, d) for _ in range(4))

    def forward(self, x, mask):
        b, n, d = x.shape
        split = lambda t: t.view(b, n, self.heads, d // self.heads).transpose(1, 2)
        q, k, v = split(self.q_proj(x)), split(self.k_proj(x)), split(self.v_proj(x))
        w = (q @ k.transpose(-1, -2)) / math.sqrt(d // self.heads) + mask
        return self.out_proj((w.softmax(-1) @ v).transpose(1, 2).reshape(b, n, d))


class ClipMlp(nn.Module):
    def __init__(self, d, inter, act):
        super().__init__()
        self.fc1, self.fc2 = nn.Linear(d, inter), nn.Linear(inter, d)
        self.act = act

    def forward(self, x):
        h = self.fc1(x)
        h = h * torch.sigmoid(1.702 * h) if self.act == "quick_gelu" else F.gelu(h)
        return self.fc2(h)


class ClipLayer(nn.Module):
    def __init__(self, c):
        super().__init__()
        self.layer_norm1 = nn.LayerNorm(c["hidden"], eps=1e-5)
        self.self_attn = ClipAttention(c["hidden"], c["heads"])
        self.layer_norm2 = nn.LayerNorm(c["hidden"], eps=1e-5)
        self.mlp = ClipMlp(c["hidden"], c["inter"], c["act"])

    def forward(self, x, mask):
        x = x + self.self_attn(self.layer_norm1(x), mask)
        return x + self.mlp(self.layer_norm2(x))


class ClipEmbeddings(nn.Module):
    def __init__(self, c):
        super().__init__()
        self.token_embedding = nn.Embedding(c["vocab"], c["hidden"])
        self.position_embedding = nn.Embedding(77, c["hidden"])


class ClipEncoder(nn.Module):
    def __init__(self, c):
        super().__init__()
        self.layers = nn.ModuleList(ClipLayer(c) for _ in range(c["layers"]))


class ClipTextModel(nn.Module):
    def __init__(self, c):
        super().__init__()
        self.embeddings = ClipEmbeddings(c)
        self.encoder = ClipEncoder(c)
        self.final_layer_norm = nn.LayerNorm(c["hidden"], eps=1e-5)


class Clip(nn.Module):
    def __init__(self, c):
        super().__init__()
        self.text_model = ClipTextModel(c)
        if c["proj"]:
            self.text_projection = nn.Linear(c["hidden"], c["proj"], bias=False)

    def forward(self, ids):
        t = self.text_model
        ids = torch.tensor([ids])
        x = t.embeddings.token_embedding(ids) + t.embeddings.position_embedding(torch.arange(77))[None]
        mask = torch.full((77, 77), float("-inf")).triu(1)
        states = [x]
        for layer in t.encoder.layers:
            x = layer(x, mask)
            states.append(x)
        last = t.final_layer_norm(x)
        pooled = None
        if hasattr(self, "text_projection"):
            pooled = self.text_projection(last[0, ids[0].argmax()])
        return last[0], states[-2][0], pooled


# ---- UNet2DCondition ----

def timestep_embedding(t, dim):
    half = dim // 2
    freqs = torch.exp(-math.log(10000) * torch.arange(half, dtype=torch.float32) / half)
    args = t[:, None].float() * freqs[None]
    return torch.cat([torch.cos(args), torch.sin(args)], dim=-1)


class Resnet(nn.Module):
    def __init__(self, cin, cout, temb, groups, eps):
        super().__init__()
        self.norm1 = nn.GroupNorm(groups, cin, eps=eps)
        self.conv1 = nn.Conv2d(cin, cout, 3, padding=1)
        if temb:
            self.time_emb_proj = nn.Linear(temb, cout)
        self.norm2 = nn.GroupNorm(groups, cout, eps=eps)
        self.conv2 = nn.Conv2d(cout, cout, 3, padding=1)
        if cin != cout:
            self.conv_shortcut = nn.Conv2d(cin, cout, 1)

    def forward(self, x, temb=None):
        h = self.conv1(F.silu(self.norm1(x)))
        if temb is not None:
            h = h + self.time_emb_proj(F.silu(temb))[:, :, None, None]
        h = self.conv2(F.silu(self.norm2(h)))
        if hasattr(self, "conv_shortcut"):
            x = self.conv_shortcut(x)
        return x + h


class Attention(nn.Module):
    def __init__(self, dim, kv_dim, heads, bias=False):
        super().__init__()
        self.heads = heads
        self.to_q = nn.Linear(dim, dim, bias=bias)
        self.to_k = nn.Linear(kv_dim, dim, bias=bias)
        self.to_v = nn.Linear(kv_dim, dim, bias=bias)
        self.to_out = nn.ModuleList([nn.Linear(dim, dim)])

    def forward(self, x, ctx=None):
        ctx = x if ctx is None else ctx
        b, n, d = x.shape
        h = self.heads
        q = self.to_q(x).view(b, -1, h, d // h).transpose(1, 2)
        k = self.to_k(ctx).view(b, -1, h, d // h).transpose(1, 2)
        v = self.to_v(ctx).view(b, -1, h, d // h).transpose(1, 2)
        w = (q @ k.transpose(-1, -2)) / math.sqrt(d // h)
        return self.to_out[0]((w.softmax(-1) @ v).transpose(1, 2).reshape(b, n, d))


class Geglu(nn.Module):
    def __init__(self, dim, inner):
        super().__init__()
        self.proj = nn.Linear(dim, inner * 2)

    def forward(self, x):
        hidden, gate = self.proj(x).chunk(2, dim=-1)
        return hidden * F.gelu(gate)


class FeedForward(nn.Module):
    def __init__(self, dim):
        super().__init__()
        self.net = nn.ModuleList([Geglu(dim, dim * 4), nn.Identity(), nn.Linear(dim * 4, dim)])

    def forward(self, x):
        for m in self.net:
            x = m(x)
        return x


class TransformerBlock(nn.Module):
    def __init__(self, dim, cross, heads):
        super().__init__()
        self.norm1, self.norm2, self.norm3 = (nn.LayerNorm(dim, eps=1e-5) for _ in range(3))
        self.attn1 = Attention(dim, dim, heads)
        self.attn2 = Attention(dim, cross, heads)
        self.ff = FeedForward(dim)

    def forward(self, x, ctx):
        x = x + self.attn1(self.norm1(x))
        x = x + self.attn2(self.norm2(x), ctx)
        return x + self.ff(self.norm3(x))


class Transformer2D(nn.Module):
    def __init__(self, c, ch, depth):
        super().__init__()
        heads = ch // c["head_dim"] if c["head_dim"] else c["heads"]
        self.linear = c["linear"]
        self.norm = nn.GroupNorm(c["groups"], ch, eps=1e-6)
        self.proj_in = nn.Linear(ch, ch) if self.linear else nn.Conv2d(ch, ch, 1)
        self.transformer_blocks = nn.ModuleList(TransformerBlock(ch, c["cross"], heads) for _ in range(depth))
        self.proj_out = nn.Linear(ch, ch) if self.linear else nn.Conv2d(ch, ch, 1)

    def forward(self, x, ctx):
        b, ch, hgt, wid = x.shape
        h = self.norm(x)
        if not self.linear:
            h = self.proj_in(h)
        h = h.permute(0, 2, 3, 1).reshape(b, hgt * wid, ch)
        if self.linear:
            h = self.proj_in(h)
        for block in self.transformer_blocks:
            h = block(h, ctx)
        if self.linear:
            h = self.proj_out(h)
        h = h.reshape(b, hgt, wid, ch).permute(0, 3, 1, 2)
        if not self.linear:
            h = self.proj_out(h)
        return x + h


class Sampler(nn.Module):
    def __init__(self, ch):
        super().__init__()
        self.conv = nn.Conv2d(ch, ch, 3, padding=1)


class Block(nn.Module):
    pass


class TimeEmbedding(nn.Module):
    def __init__(self, cin, dim):
        super().__init__()
        self.linear_1, self.linear_2 = nn.Linear(cin, dim), nn.Linear(dim, dim)

    def forward(self, x):
        return self.linear_2(F.silu(self.linear_1(x)))


class UNet(nn.Module):
    def __init__(self, c):
        super().__init__()
        self.c = c
        ch, n = c["channels"], len(c["channels"])
        temb = ch[0] * 4
        self.time_embedding = TimeEmbedding(ch[0], temb)
        if c["pooled"]:
            self.add_embedding = TimeEmbedding(c["pooled"] + 6 * c["time_dim"], temb)
        self.conv_in = nn.Conv2d(4, ch[0], 3, padding=1)
        self.down_blocks = nn.ModuleList()
        skips, cin = [ch[0]], ch[0]
        for i in range(n):
            blk = Block()
            blk.resnets = nn.ModuleList(Resnet(cin if j == 0 else ch[i], ch[i], temb, c["groups"], 1e-5)
                                        for j in range(c["layers"]))
            skips += [ch[i]] * c["layers"]
            if c["attention"][i]:
                blk.attentions = nn.ModuleList(Transformer2D(c, ch[i], c["depth"][i]) for _ in range(c["layers"]))
            if i + 1 < n:
                blk.downsamplers = nn.ModuleList([Sampler(ch[i])])
                skips.append(ch[i])
            self.down_blocks.append(blk)
            cin = ch[i]
        self.mid_block = Block()
        self.mid_block.resnets = nn.ModuleList(Resnet(ch[-1], ch[-1], temb, c["groups"], 1e-5) for _ in range(2))
        self.mid_block.attentions = nn.ModuleList([Transformer2D(c, ch[-1], c["mid_depth"])])
        self.up_blocks = nn.ModuleList()
        prev = ch[-1]
        for i in range(n):
            level = n - 1 - i
            blk = Block()
            res = []
            for j in range(c["layers"] + 1):
                res.append(Resnet((prev if j == 0 else ch[level]) + skips.pop(), ch[level], temb, c["groups"], 1e-5))
            blk.resnets = nn.ModuleList(res)
            if c["attention"][level]:
                blk.attentions = nn.ModuleList(Transformer2D(c, ch[level], c["depth"][level])
                                               for _ in range(c["layers"] + 1))
            if i + 1 < n:
                blk.upsamplers = nn.ModuleList([Sampler(ch[level])])
            self.up_blocks.append(blk)
            prev = ch[level]
        self.conv_norm_out = nn.GroupNorm(c["groups"], ch[0], eps=1e-5)
        self.conv_out = nn.Conv2d(ch[0], 4, 3, padding=1)

    def forward(self, x, t, ctx, pooled=None, time_ids=None):
        c = self.c
        emb = self.time_embedding(timestep_embedding(t, c["channels"][0]))
        if c["pooled"]:
            te = timestep_embedding(time_ids.flatten(), c["time_dim"]).reshape(x.shape[0], -1)
            emb = emb + self.add_embedding(torch.cat([pooled, te], dim=-1))
        h = self.conv_in(x)
        skips = [h]
        for blk in self.down_blocks:
            for j, r in enumerate(blk.resnets):
                h = r(h, emb)
                if hasattr(blk, "attentions"):
                    h = blk.attentions[j](h, ctx)
                skips.append(h)
            if hasattr(blk, "downsamplers"):
                h = F.conv2d(h, blk.downsamplers[0].conv.weight, blk.downsamplers[0].conv.bias, stride=2, padding=1)
                skips.append(h)
        h = self.mid_block.resnets[0](h, emb)
        h = self.mid_block.attentions[0](h, ctx)
        h = self.mid_block.resnets[1](h, emb)
        for blk in self.up_blocks:
            for j, r in enumerate(blk.resnets):
                h = r(torch.cat([h, skips.pop()], dim=1), emb)
                if hasattr(blk, "attentions"):
                    h = blk.attentions[j](h, ctx)
            if hasattr(blk, "upsamplers"):
                h = blk.upsamplers[0].conv(F.interpolate(h, scale_factor=2.0, mode="nearest"))
        return self.conv_out(F.silu(self.conv_norm_out(h)))


# ---- AutoencoderKL decoder ----

class VaeAttention(nn.Module):
    def __init__(self, ch, groups):
        super().__init__()
        self.group_norm = nn.GroupNorm(groups, ch, eps=1e-6)
        self.to_q, self.to_k, self.to_v = nn.Linear(ch, ch), nn.Linear(ch, ch), nn.Linear(ch, ch)
        self.to_out = nn.ModuleList([nn.Linear(ch, ch)])

    def forward(self, x):
        b, ch, hgt, wid = x.shape
        h = self.group_norm(x).reshape(b, ch, hgt * wid).transpose(1, 2)
        q, k, v = self.to_q(h), self.to_k(h), self.to_v(h)
        w = (q @ k.transpose(-1, -2)) / math.sqrt(ch)
        h = self.to_out[0](w.softmax(-1) @ v)
        return x + h.transpose(1, 2).reshape(b, ch, hgt, wid)


class Decoder(nn.Module):
    def __init__(self, c):
        super().__init__()
        ch, g = c["channels"], c["groups"]
        self.conv_in = nn.Conv2d(c["latent"], ch[-1], 3, padding=1)
        self.mid_block = Block()
        self.mid_block.resnets = nn.ModuleList(Resnet(ch[-1], ch[-1], 0, g, 1e-6) for _ in range(2))
        self.mid_block.attentions = nn.ModuleList([VaeAttention(ch[-1], g)])
        self.up_blocks = nn.ModuleList()
        prev = ch[-1]
        rev = list(reversed(ch))
        for i, cout in enumerate(rev):
            blk = Block()
            blk.resnets = nn.ModuleList(Resnet(prev if j == 0 else cout, cout, 0, g, 1e-6)
                                        for j in range(c["layers"] + 1))
            if i + 1 < len(rev):
                blk.upsamplers = nn.ModuleList([Sampler(cout)])
            self.up_blocks.append(blk)
            prev = cout
        self.conv_norm_out = nn.GroupNorm(g, ch[0], eps=1e-6)
        self.conv_out = nn.Conv2d(ch[0], 3, 3, padding=1)

    def forward(self, z):
        h = self.conv_in(z)
        h = self.mid_block.resnets[0](h)
        h = self.mid_block.attentions[0](h)
        h = self.mid_block.resnets[1](h)
        for blk in self.up_blocks:
            for r in blk.resnets:
                h = r(h)
            if hasattr(blk, "upsamplers"):
                h = blk.upsamplers[0].conv(F.interpolate(h, scale_factor=2.0, mode="nearest"))
        return self.conv_out(F.silu(self.conv_norm_out(h)))


class Vae(nn.Module):
    def __init__(self, c):
        super().__init__()
        self.post_quant_conv = nn.Conv2d(c["latent"], c["latent"], 1)
        self.decoder = Decoder(c)

    def forward(self, z):
        return self.decoder(self.post_quant_conv(z))


# ---- inputs both sides make from the same formulas ----

def wave(n, a, b, scale):
    i = torch.arange(n, dtype=torch.float64)
    return (scale * torch.sin(a * i + b)).float()


def prompt_ids(folder, pad):
    vocab = json.load(open(os.path.join(folder, "tokenizer.json")))["model"]["vocab"]
    ids = [vocab["<|startoftext|>"]] + [vocab[w + "</w>"] for w in "the red cat on the dog".split()]
    ids.append(vocab["<|endoftext|>"])
    return ids + [vocab[pad]] * (77 - len(ids))


def values(t):
    return [float(np.float32(v)) for v in t.detach().flatten().tolist()]


def main():
    sd15, xl = sys.argv[1], sys.argv[2]
    out = {"prompt": "the red cat on the dog"}
    torch.set_grad_enabled(False)

    ids = prompt_ids(sd15, "<|endoftext|>")
    last, _, _ = load_strict(Clip(CLIP_L), os.path.join(sd15, "clip.safetensors"))(ids)
    out["sd15_clip"] = {"ids": ids, "hidden": values(last)}
    ids_xl = prompt_ids(xl, "!")
    _, pen1, _ = load_strict(Clip(CLIP_L), os.path.join(xl, "clip.safetensors"))(ids_xl)
    _, pen2, pooled = load_strict(Clip(CLIP_G), os.path.join(xl, "clip2.safetensors"))(ids_xl)
    out["sdxl_clip"] = {"ids": ids_xl, "hidden": values(pen1), "hidden2": values(pen2), "pooled": values(pooled)}

    unet = load_strict(UNet(UNET_SD15), os.path.join(sd15, "unet.safetensors"))
    x = wave(2 * 4 * 16 * 16, 0.37, 0.1, 1.0).reshape(2, 4, 16, 16)
    ctx = wave(2 * 77 * 32, 0.11, 1.0, 0.5).reshape(2, 77, 32)
    out["sd15_unet"] = values(unet(x, torch.tensor([501.0, 501.0]), ctx))

    unet_xl = load_strict(UNet(UNET_XL), os.path.join(xl, "unet.safetensors"))
    x = wave(4 * 16 * 16, 0.37, 0.1, 1.0).reshape(1, 4, 16, 16)
    ctx = wave(77 * 80, 0.11, 1.0, 0.5).reshape(1, 77, 80)
    pooled_in = wave(40, 0.23, 0.0, 0.3).reshape(1, 40)
    time_ids = torch.tensor([[512.0, 512.0, 0.0, 0.0, 512.0, 512.0]])
    out["sdxl_unet"] = values(unet_xl(x, torch.tensor([999.0]), ctx, pooled_in, time_ids))

    vae = load_strict(Vae(VAE), os.path.join(sd15, "vae.safetensors"))
    z = wave(4 * 8 * 8, 0.29, 0.0, 1.5).reshape(1, 4, 8, 8)
    out["vae"] = values(vae(z))

    here = os.path.dirname(os.path.abspath(__file__))
    with open(os.path.join(here, "goldens", "networks.json"), "w") as f:
        json.dump(out, f)
        f.write("\n")


if __name__ == "__main__":
    main()
