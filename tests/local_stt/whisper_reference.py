#!/usr/bin/env python3
"""Writes the speech engine's goldens: a reference Whisper forward pass in
PyTorch, written from the published architecture, on a model folder in the
published layout (config.json, tokenizer.json, model.safetensors).

  /usr/bin/python3 whisper_reference.py <model folder> <golden.json>

The input is the fixed test signal (see test_signal below; the C++ tests make
the same one): its log-mel (mel_reference.py's front end), the encoder, then
greedy decoding from [<|startoftranscript|>, <|en|>, <|transcribe|>,
<|notimestamps|>] for at most max_target_positions / 2 steps with every step
a full re-run, stopping at <|endoftext|>. The golden holds the logits of the
first step and the greedy tokens. Only this script needs torch; the tests
read the committed goldens.
"""
import json
import math
import os
import struct
import sys

import numpy as np
import torch

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import mel_reference  # noqa: E402

torch.set_default_dtype(torch.float64)
torch.set_num_threads(2)


def test_signal():
    """Two seconds of two tones with a rising envelope, then silence."""
    n = np.arange(480000, dtype=np.float64)
    t = n / 16000.0
    s = (0.5 * np.sin(2 * math.pi * 330.0 * t) + 0.25 * np.sin(2 * math.pi * 1870.0 * t + 0.3)) * np.minimum(1.0, t)
    s[n >= 32000] = 0.0
    return s.astype(np.float32)


def read_safetensors(path):
    with open(path, "rb") as f:
        data = f.read()
    (n,) = struct.unpack("<Q", data[:8])
    header = json.loads(data[8:8 + n])
    base = 8 + n
    out = {}
    for name, info in header.items():
        if name == "__metadata__":
            continue
        a, b = info["data_offsets"]
        raw = data[base + a:base + b]
        dt = info["dtype"]
        if dt == "F32":
            arr = np.frombuffer(raw, dtype="<f4").astype(np.float64)
        elif dt == "F16":
            arr = np.frombuffer(raw, dtype="<f2").astype(np.float64)
        elif dt == "BF16":
            bits = np.frombuffer(raw, dtype="<u2").astype(np.uint32) << 16
            arr = bits.view(np.float32).astype(np.float64)
        else:
            raise ValueError(dt)
        out[name[6:] if name.startswith("model.") else name] = torch.from_numpy(arr.reshape(info["shape"]).copy())
    return out


def layer_norm(x, w, p):
    return torch.nn.functional.layer_norm(x, (x.shape[-1],), w[p + ".weight"], w[p + ".bias"], 1e-5)


def linear(x, w, p, bias=True):
    y = x @ w[p + ".weight"].T
    return y + w[p + ".bias"] if bias else y


def attention(x, kv, w, p, heads, causal):
    d = x.shape[-1]
    hd = d // heads
    q = linear(x, w, p + ".q_proj") * hd ** -0.5
    k = linear(kv, w, p + ".k_proj", bias=False)
    v = linear(kv, w, p + ".v_proj")
    q = q.view(-1, heads, hd).transpose(0, 1)
    k = k.view(-1, heads, hd).transpose(0, 1)
    v = v.view(-1, heads, hd).transpose(0, 1)
    scores = q @ k.transpose(1, 2)
    if causal:
        n = x.shape[0]
        scores = scores + torch.triu(torch.full((n, n), float("-inf")), diagonal=1)
    out = torch.softmax(scores, dim=-1) @ v
    return linear(out.transpose(0, 1).reshape(-1, d), w, p + ".out_proj")


def mlp(x, w, p):
    return linear(torch.nn.functional.gelu(linear(x, w, p + ".fc1")), w, p + ".fc2")


def encode(mel, w, cfg):
    x = torch.nn.functional.gelu(torch.nn.functional.conv1d(mel[None], w["encoder.conv1.weight"],
                                                            w["encoder.conv1.bias"], padding=1))
    x = torch.nn.functional.gelu(torch.nn.functional.conv1d(x, w["encoder.conv2.weight"],
                                                            w["encoder.conv2.bias"], stride=2, padding=1))
    x = x[0].T + w["encoder.embed_positions.weight"][: x.shape[-1]]
    for i in range(cfg["encoder_layers"]):
        p = f"encoder.layers.{i}"
        h = layer_norm(x, w, p + ".self_attn_layer_norm")
        x = x + attention(h, h, w, p + ".self_attn", cfg["encoder_attention_heads"], False)
        x = x + mlp(layer_norm(x, w, p + ".final_layer_norm"), w, p)
    return layer_norm(x, w, "encoder.layer_norm")


def decode(tokens, audio, w, cfg):
    x = w["decoder.embed_tokens.weight"][tokens] + w["decoder.embed_positions.weight"][: len(tokens)]
    for i in range(cfg["decoder_layers"]):
        p = f"decoder.layers.{i}"
        h = layer_norm(x, w, p + ".self_attn_layer_norm")
        x = x + attention(h, h, w, p + ".self_attn", cfg["decoder_attention_heads"], True)
        h = layer_norm(x, w, p + ".encoder_attn_layer_norm")
        x = x + attention(h, audio, w, p + ".encoder_attn", cfg["decoder_attention_heads"], False)
        x = x + mlp(layer_norm(x, w, p + ".final_layer_norm"), w, p)
    x = layer_norm(x, w, "decoder.layer_norm")
    return x[-1] @ w["decoder.embed_tokens.weight"].T


def main(argv):
    if len(argv) != 2:
        print(__doc__, file=sys.stderr)
        return 2
    folder, out_path = argv
    with open(os.path.join(folder, "config.json")) as f:
        cfg = json.load(f)
    with open(os.path.join(folder, "tokenizer.json")) as f:
        added = {t["content"]: t["id"] for t in json.load(f)["added_tokens"]}
    w = read_safetensors(os.path.join(folder, "model.safetensors"))
    mel = torch.from_numpy(mel_reference.log_mel(test_signal(), cfg["num_mel_bins"]).astype(np.float64))
    audio = encode(mel, w, cfg)
    tokens = [added["<|startoftranscript|>"], added["<|en|>"], added["<|transcribe|>"], added["<|notimestamps|>"]]
    eot = added["<|endoftext|>"]
    first_logits, generated, reached_end, min_gap = None, [], False, float("inf")
    for step in range(cfg["max_target_positions"] // 2):
        logits = decode(torch.tensor(tokens), audio, w, cfg)
        if step == 0:
            first_logits = logits.tolist()
        top = torch.topk(logits, 2).values
        min_gap = min(min_gap, float(top[0] - top[1]))
        nxt = int(torch.argmax(logits))
        if nxt == eot:
            reached_end = True
            break
        tokens.append(nxt)
        generated.append(nxt)
    golden = {"num_mel_bins": cfg["num_mel_bins"], "first_logits": first_logits, "tokens": generated,
              "reached_end": reached_end, "smallest_top2_gap": min_gap}
    with open(out_path, "w") as f:
        json.dump(golden, f)
        f.write("\n")
    print(f"{out_path}: {len(generated)} tokens, end {reached_end}, smallest top-2 gap {min_gap:.4f}")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
