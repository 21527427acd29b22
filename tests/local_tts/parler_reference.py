#!/usr/bin/env python3
"""Writes the speech synthesizer's goldens: a reference Parler-TTS forward
pass in PyTorch, written from the published architectures (T5 encoder,
the decoder over audio codebooks with prompt embeddings in front and
cross-attention on the projected description, the DAC decoder with
weight-normed convolutions, Snake activations and residual units), on a
model folder in the published layout (config.json, model.safetensors).

  /usr/bin/python3 parler_reference.py <model folder> <golden.json>

The golden holds, for fixed token ids and codes, the encoder's hidden
states, the decoder's logits at every step of a teacher-forced run (every
step a full re-run without a cache) and the codec's samples. Only this
script needs torch; the tests read the committed goldens.
"""
import json
import math
import struct
import sys

import numpy as np
import torch
import torch.nn.functional as F

torch.set_default_dtype(torch.float64)
torch.set_num_threads(2)


def load_safetensors(path):
    raw = open(path, "rb").read()
    (n,) = struct.unpack("<Q", raw[:8])
    header = json.loads(raw[8:8 + n])
    base = 8 + n
    out = {}
    for name, info in header.items():
        if name == "__metadata__":
            continue
        assert info["dtype"] == "F32", name
        a, b = info["data_offsets"]
        arr = np.frombuffer(raw[base + a:base + b], dtype="<f4").reshape(info["shape"])
        out[name] = torch.tensor(arr.astype(np.float64))
    return out


def t5_bucket(rel, num_buckets, max_distance):
    # bidirectional, as the published encoder computes it
    num_buckets //= 2
    buckets = (rel > 0).long() * num_buckets
    n = rel.abs()
    max_exact = num_buckets // 2
    is_small = n < max_exact
    large = max_exact + (torch.log(n.float() / max_exact) / math.log(max_distance / max_exact)
                         * (num_buckets - max_exact)).to(torch.long)
    large = torch.min(large, torch.full_like(large, num_buckets - 1))
    return buckets + torch.where(is_small, n, large)


def act(name, x):
    if name == "relu":
        return F.relu(x)
    if name == "silu":
        return F.silu(x)
    if name == "gelu":
        return F.gelu(x)
    return 0.5 * x * (1.0 + torch.tanh(math.sqrt(2.0 / math.pi) * (x + 0.044715 * x.pow(3))))


def t5_encode(W, cfg, ids):
    te = "text_encoder."
    emb = W.get(te + "encoder.embed_tokens.weight", W.get(te + "shared.weight"))
    x = emb[torch.tensor(ids)]
    n = len(ids)
    H, dkv, eps = cfg["num_heads"], cfg["d_kv"], cfg.get("layer_norm_epsilon", 1e-6)
    ff = cfg.get("feed_forward_proj", "relu")
    gated = ff.startswith("gated-")
    a = "gelu_new" if ff == "gated-gelu" else ff.split("-")[-1]
    pos = torch.arange(n)
    rel = pos[None, :] - pos[:, None]
    buckets = t5_bucket(rel, cfg.get("relative_attention_num_buckets", 32),
                        cfg.get("relative_attention_max_distance", 128))
    bias = W[te + "encoder.block.0.layer.0.SelfAttention.relative_attention_bias.weight"][buckets]
    bias = bias.permute(2, 0, 1)  # heads, q, k

    def rms(x, w):
        return w * (x * torch.rsqrt(x.pow(2).mean(-1, keepdim=True) + eps))

    for i in range(cfg["num_layers"]):
        p = te + f"encoder.block.{i}.layer."
        h = rms(x, W[p + "0.layer_norm.weight"])
        q = (h @ W[p + "0.SelfAttention.q.weight"].T).view(n, H, dkv).transpose(0, 1)
        k = (h @ W[p + "0.SelfAttention.k.weight"].T).view(n, H, dkv).transpose(0, 1)
        v = (h @ W[p + "0.SelfAttention.v.weight"].T).view(n, H, dkv).transpose(0, 1)
        s = q @ k.transpose(1, 2) + bias
        o = (torch.softmax(s, -1) @ v).transpose(0, 1).reshape(n, H * dkv)
        x = x + o @ W[p + "0.SelfAttention.o.weight"].T
        h = rms(x, W[p + "1.layer_norm.weight"])
        if gated:
            u = act(a, h @ W[p + "1.DenseReluDense.wi_0.weight"].T) * (h @ W[p + "1.DenseReluDense.wi_1.weight"].T)
        else:
            u = act(a, h @ W[p + "1.DenseReluDense.wi.weight"].T)
        x = x + u @ W[p + "1.DenseReluDense.wo.weight"].T
    return rms(x, W[te + "encoder.final_layer_norm.weight"])


def sinusoids(n, dim):
    half = dim // 2
    e = math.log(10000) / (half - 1)
    e = torch.exp(torch.arange(half, dtype=torch.int64).float() * -e)
    e = torch.arange(n, dtype=torch.int64).float().unsqueeze(1) * e.unsqueeze(0)
    return torch.cat([torch.cos(e), torch.sin(e)], dim=1).double()


def decoder_logits(W, cfg, enc, prompt, columns):
    """Logits of the last position after the prompt and `columns` (list of
    per-codebook code lists), recomputed from scratch."""
    d = cfg["decoder"]
    hidden, H = d["hidden_size"], d["num_attention_heads"]
    kvh = d.get("num_key_value_heads", H)
    ckvh = d.get("num_cross_attention_key_value_heads", kvh)
    hd = hidden // H
    de = "decoder.model.decoder."
    e = enc
    if "enc_to_dec_proj.weight" in W:
        e = e @ W["enc_to_dec_proj.weight"].T + W["enc_to_dec_proj.bias"]
    x = W["embed_prompts.weight"][torch.tensor(prompt)]
    codes = torch.zeros(len(columns), hidden)
    for t, col in enumerate(columns):
        for c, code in enumerate(col):
            codes[t] += W[de + f"embed_tokens.{c}.weight"][code]
    x = torch.cat([x, codes], 0)
    n = x.shape[0]
    x = x + sinusoids(n, hidden)
    causal = torch.triu(torch.full((n, n), float("-inf")), 1)

    def ln(x, p):
        return F.layer_norm(x, (hidden,), W[p + ".weight"], W[p + ".bias"], 1e-5)

    def attention(h, src, p, kv_heads, mask):
        q = (h @ W[p + ".q_proj.weight"].T).view(h.shape[0], H, hd).transpose(0, 1) * hd ** -0.5
        k = (src @ W[p + ".k_proj.weight"].T).view(src.shape[0], kv_heads, hd).transpose(0, 1)
        v = (src @ W[p + ".v_proj.weight"].T).view(src.shape[0], kv_heads, hd).transpose(0, 1)
        k = k.repeat_interleave(H // kv_heads, 0)
        v = v.repeat_interleave(H // kv_heads, 0)
        s = q @ k.transpose(1, 2)
        if mask is not None:
            s = s + mask
        o = (torch.softmax(s, -1) @ v).transpose(0, 1).reshape(h.shape[0], hidden)
        return o @ W[p + ".out_proj.weight"].T

    for i in range(d["num_hidden_layers"]):
        p = de + f"layers.{i}."
        x = x + attention(ln(x, p + "self_attn_layer_norm"), ln(x, p + "self_attn_layer_norm"), p + "self_attn", kvh, causal)
        x = x + attention(ln(x, p + "encoder_attn_layer_norm"), e, p + "encoder_attn", ckvh, None)
        h = ln(x, p + "final_layer_norm")
        x = x + act(d.get("activation_function", "gelu"), h @ W[p + "fc1.weight"].T) @ W[p + "fc2.weight"].T
    x = ln(x, de + "layer_norm")
    last = x[-1]
    return [last @ W[f"decoder.lm_heads.{c}.weight"].T for c in range(d["num_codebooks"])]


def wn(W, p):
    v, g = W[p + ".weight_v"], W[p + ".weight_g"]
    norm = v.pow(2).sum(dim=tuple(range(1, v.dim())), keepdim=True).sqrt()
    return g * v / norm, W[p + ".bias"]


def snake(x, alpha):
    return x + (alpha + 1e-9).reciprocal() * torch.sin(alpha * x).pow(2)


def dac_decode(W, cfg, codes):
    a = cfg["audio_encoder"]
    ratios = a.get("upsampling_ratios", [8, 8, 4, 2])
    ae = "audio_encoder.model."
    z = 0
    for c, row in enumerate(codes):
        zp = W[ae + f"quantizer.quantizers.{c}.codebook.weight"][torch.tensor(row)].T.unsqueeze(0)
        w, b = wn(W, ae + f"quantizer.quantizers.{c}.out_proj")
        z = z + F.conv1d(zp, w, b)
    d = ae + "decoder.model."
    w, b = wn(W, d + "0")
    x = F.conv1d(z, w, b, padding=3)
    for i, stride in enumerate(ratios):
        blk = d + f"{i + 1}.block."
        x = snake(x, W[blk + "0.alpha"])
        w, b = wn(W, blk + "1")
        x = F.conv_transpose1d(x, w, b, stride=stride, padding=math.ceil(stride / 2), output_padding=stride % 2)
        for r, dil in enumerate([1, 3, 9]):
            ru = blk + f"{r + 2}.block."
            y = snake(x, W[ru + "0.alpha"])
            w, b = wn(W, ru + "1")
            y = F.conv1d(y, w, b, dilation=dil, padding=3 * dil)
            y = snake(y, W[ru + "2.alpha"])
            w, b = wn(W, ru + "3")
            y = F.conv1d(y, w, b)
            pad = (x.shape[-1] - y.shape[-1]) // 2
            if pad > 0:
                x = x[..., pad:-pad]
            x = x + y
    n = len(ratios)
    x = snake(x, W[d + f"{n + 1}.alpha"])
    w, b = wn(W, d + f"{n + 2}")
    return torch.tanh(F.conv1d(x, w, b, padding=3))[0, 0]


def main():
    folder, out = sys.argv[1], sys.argv[2]
    cfg = json.load(open(folder + "/config.json"))
    W = load_safetensors(folder + "/model.safetensors")
    d = cfg["decoder"]
    cb, size = d["num_codebooks"], cfg["audio_encoder"]["codebook_size"]
    bos, pad = cfg["decoder_start_token_id"], cfg["pad_token_id"]
    rng = np.random.RandomState(5)

    # Long enough that distances reach the logarithmic buckets.
    description = [int(v) for v in rng.randint(3, cfg["text_encoder"]["vocab_size"], size=40)] + [2]
    enc = t5_encode(W, cfg["text_encoder"], description)

    prompt = [int(v) for v in rng.randint(3, cfg["vocab_size"], size=7)] + [2]
    steps = 7
    # The delay pattern's start codes in the first steps, then free codes.
    columns = []
    for t in range(steps):
        columns.append([bos if t <= c else int(rng.randint(0, size)) for c in range(cb)])
    logits = []
    for t in range(steps):
        for row in decoder_logits(W, cfg, enc, prompt, columns[:t + 1]):
            logits.extend(float(v) for v in row)

    frames = 12
    codes = [[int(v) for v in rng.randint(0, size, size=frames)] for _ in range(cb)]
    samples = dac_decode(W, cfg, codes)

    golden = {
        "t5": {"ids": description, "hidden": [float(v) for v in enc.flatten()]},
        "decoder": {"prompt": prompt, "description": description, "steps": steps,
                    "inputs": [columns[t][c] for c in range(cb) for t in range(steps)], "logits": logits},
        "dac": {"frames": frames, "codes": [v for row in codes for v in row],
                "samples": [float(v) for v in samples]},
    }
    json.dump(golden, open(out, "w"))


if __name__ == "__main__":
    main()
