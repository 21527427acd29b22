#!/usr/bin/env python3
"""The PyTorch baseline of the speech synthesizer's benchmark: the
reference architectures of tests/local_tts/parler_reference.py in 32-bit
floats on the same weights and inputs (inputs.json from tts_bench), with a
key-value cache in the decoder so a step costs one position, torch's and
OpenBLAS's threads set to the count (bench/torch_threads.py).

  /usr/bin/python3 torch_baseline.py <model folder> <inputs.json> <threads>
"""
import json
import math
import os
import struct
import sys
import time

import numpy as np
import torch
import torch.nn.functional as F

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "local_tts"))
import parler_reference as ref  # noqa: E402

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from torch_threads import describe, set_threads  # noqa: E402

torch.set_default_dtype(torch.float32)


def load_f32(path):
    raw = np.memmap(path, dtype=np.uint8, mode="c")  # copy-on-write: torch wants writable arrays
    (n,) = struct.unpack("<Q", bytes(raw[:8]))
    header = json.loads(bytes(raw[8:8 + n]))
    out = {}
    for name, info in header.items():
        if name == "__metadata__":
            continue
        a, b = info["data_offsets"]
        arr = np.frombuffer(raw, dtype="<f4", count=(b - a) // 4, offset=8 + n + a).reshape(info["shape"])
        out[name] = torch.from_numpy(arr)
    return out


class CachedDecoder:
    def __init__(self, W, cfg, enc):
        d = cfg["decoder"]
        self.W, self.d = W, d
        self.hidden, self.H = d["hidden_size"], d["num_attention_heads"]
        self.kvh = d.get("num_key_value_heads", self.H)
        self.hd = self.hidden // self.H
        self.de = "decoder.model.decoder."
        e = enc
        if "enc_to_dec_proj.weight" in W:
            e = e @ W["enc_to_dec_proj.weight"].T + W["enc_to_dec_proj.bias"]
        self.cross = []
        for i in range(d["num_hidden_layers"]):
            p = self.de + f"layers.{i}.encoder_attn"
            k = (e @ W[p + ".k_proj.weight"].T).view(e.shape[0], -1, self.hd).transpose(0, 1)
            v = (e @ W[p + ".v_proj.weight"].T).view(e.shape[0], -1, self.hd).transpose(0, 1)
            self.cross.append((k.repeat_interleave(self.H // k.shape[0], 0), v.repeat_interleave(self.H // v.shape[0], 0)))
        self.cache = [None] * d["num_hidden_layers"]
        self.n = 0

    def step(self, x):
        W, H, hd, hidden = self.W, self.H, self.hd, self.hidden
        n = x.shape[0]
        x = x + ref.sinusoids(self.n + n, hidden).float()[self.n:]
        mask = None
        if n > 1:
            mask = torch.triu(torch.full((n, self.n + n), float("-inf")), 1 + self.n)

        def ln(x, p):
            return F.layer_norm(x, (hidden,), W[p + ".weight"], W[p + ".bias"], 1e-5)

        for i in range(self.d["num_hidden_layers"]):
            p = self.de + f"layers.{i}."
            h = ln(x, p + "self_attn_layer_norm")
            a = p + "self_attn"
            q = (h @ W[a + ".q_proj.weight"].T).view(n, H, hd).transpose(0, 1) * hd ** -0.5
            k = (h @ W[a + ".k_proj.weight"].T).view(n, -1, hd).transpose(0, 1)
            v = (h @ W[a + ".v_proj.weight"].T).view(n, -1, hd).transpose(0, 1)
            if self.cache[i] is not None:
                k = torch.cat([self.cache[i][0], k], 1)
                v = torch.cat([self.cache[i][1], v], 1)
            self.cache[i] = (k, v)
            kk, vv = k.repeat_interleave(H // k.shape[0], 0), v.repeat_interleave(H // v.shape[0], 0)
            s = q @ kk.transpose(1, 2)
            if mask is not None:
                s = s + mask
            o = (torch.softmax(s, -1) @ vv).transpose(0, 1).reshape(n, hidden)
            x = x + o @ W[a + ".out_proj.weight"].T
            h = ln(x, p + "encoder_attn_layer_norm")
            a = p + "encoder_attn"
            q = (h @ W[a + ".q_proj.weight"].T).view(n, H, hd).transpose(0, 1) * hd ** -0.5
            ck, cv = self.cross[i]
            o = (torch.softmax(q @ ck.transpose(1, 2), -1) @ cv).transpose(0, 1).reshape(n, hidden)
            x = x + o @ W[a + ".out_proj.weight"].T
            h = ln(x, p + "final_layer_norm")
            x = x + ref.act(self.d.get("activation_function", "gelu"), h @ W[p + "fc1.weight"].T) @ W[p + "fc2.weight"].T
        self.n += n
        x = ln(x, self.de + "layer_norm")
        return [x[-1] @ W[f"decoder.lm_heads.{c}.weight"].T for c in range(self.d["num_codebooks"])]


def main():
    folder, inputs, threads = sys.argv[1], json.load(open(sys.argv[2])), int(sys.argv[3])
    print(describe())
    set_threads(threads)
    cfg = json.load(open(folder + "/config.json"))
    W = load_f32(folder + "/model.safetensors")
    cb = cfg["decoder"]["num_codebooks"]
    de = "decoder.model.decoder."
    with torch.no_grad():
        t = time.perf_counter()
        for _ in range(3):
            enc = ref.t5_encode(W, cfg["text_encoder"], inputs["description"])
        enc_ms = (time.perf_counter() - t) * 1000 / 3

        steps = inputs["steps"]
        cols = [[inputs["inputs"][c * steps + s] for c in range(cb)] for s in range(steps)]

        def embed(col):
            return sum(W[de + f"embed_tokens.{c}.weight"][code] for c, code in enumerate(col)).unsqueeze(0)

        t = time.perf_counter()
        enc = ref.t5_encode(W, cfg["text_encoder"], inputs["description"])
        dec = CachedDecoder(W, cfg, enc)
        prompt = W["embed_prompts.weight"][torch.tensor(inputs["prompt"])]
        dec.step(torch.cat([prompt, embed(cols[0])], 0))
        first_ms = (time.perf_counter() - t) * 1000
        t = time.perf_counter()
        for s in range(1, steps):
            dec.step(embed(cols[s]))
        step_ms = (time.perf_counter() - t) * 1000 / (steps - 1)

        frames = inputs["frames"]
        codes = [inputs["codes"][c * frames:(c + 1) * frames] for c in range(cb)]
        t = time.perf_counter()
        ref.dac_decode(W, cfg, codes)
        hop = math.prod(cfg["audio_encoder"].get("upsampling_ratios", [8, 8, 4, 2]))
        fps = cfg["audio_encoder"]["sampling_rate"] / hop
        codec_ms = (time.perf_counter() - t) * 1000 * fps / frames
    total = first_ms + (math.ceil(10 * fps) + cb - 2) * step_ms + 10 * codec_ms
    print(f"torch threads {threads}: encoder {enc_ms:.1f} ms, decoder {step_ms:.2f} ms/step (first step with the "
          f"prompt {first_ms:.1f} ms), codec {codec_ms:.1f} ms per second of audio, 10 s of speech {total:.0f} ms, "
          f"real-time factor {total / 10000:.3f}")
    print(f"torch_t{threads}_encoder_ms {enc_ms:.3f}\ntorch_t{threads}_step_ms {step_ms:.3f}\n"
          f"torch_t{threads}_first_ms {first_ms:.3f}\ntorch_t{threads}_codec_ms {codec_ms:.3f}\n"
          f"torch_t{threads}_rtf {total / 10000:.4f}")


if __name__ == "__main__":
    main()
