"""The mesh network written in PyTorch from its description (picture
encoder, triplane backbone, upsampling, field decoder) and the surface-nets
mesh, and the writer of the tests' tiny model and goldens.

Writes into the folder given (default: tiny/ beside this file):
  model.ckpt      a tiny-width checkpoint with the real tensor names (some
                  stored as F16 and BF16, one pooler tensor the engine skips)
  planes.bin      f32: for each plane, the rows listed in PLANE_ROWS (40 each)
  points.bin      f32: the query points (N x 3), then density (N), colour (N x 3)
  grid64.bin      f32: the whole res-64 density grid
  surface64.bin   u32 V, u32 F, V x 3 f32 grid-unit vertices, F x 3 u32 ids
                  (surface nets over grid64, before orientation)
  postable.bin    f32: the position table (1024 x width)

The picture is synthetic: channel c, row y, column x holds
((x * 7 + y * 3 + c * 50) % 256) / 255, so the C++ side rebuilds it exactly.
Needs python3-torch (Debian); the outputs are committed and the tests do not
need it.
"""
import collections
import math
import pathlib
import struct
import sys

import torch
import torch.nn.functional as F

P = "image_tokenizer.model."
# Tiny widths: heads stay 64 wide; token counts and plane sizes are the real ones.
SHAPE = dict(vit_width=128, vit_layers=2, vit_ff=256, width=128, blocks=2, ff=256, decoder=16)
PLANE_ROWS = [0, 1, 63, 64, 2047, 4032, 4095]
POINTS = [(0.0, 0.0, 0.0), (0.87, 0.0, 0.0), (-0.87, 0.5, 0.25), (0.3, -0.6, 0.7), (0.1, 0.2, -0.3),
          (1.2, 0.0, 0.0), (-0.5, -0.5, -0.5), (0.86, -0.86, 0.86)]


def picture():
    c = torch.arange(3).view(3, 1, 1)
    y = torch.arange(512).view(1, 512, 1)
    x = torch.arange(512).view(1, 1, 512)
    return (((x * 7 + y * 3 + c * 50) % 256).float() / 255.0).unsqueeze(0)


def make_weights(seed=11):
    g = torch.Generator().manual_seed(seed)
    s = SHAPE
    w = collections.OrderedDict()

    def rnd(*shape, scale=0.05):
        return torch.randn(*shape, generator=g) * scale

    vw, bw = s["vit_width"], s["width"]
    w[P + "embeddings.patch_embeddings.projection.weight"] = rnd(vw, 3, 16, 16, scale=0.02)
    w[P + "embeddings.patch_embeddings.projection.bias"] = rnd(vw)
    w[P + "embeddings.cls_token"] = rnd(1, 1, vw, scale=0.5)
    w[P + "embeddings.position_embeddings"] = rnd(1, 197, vw, scale=0.5)
    for i in range(s["vit_layers"]):
        L = P + "encoder.layer.%d." % i
        for n in ("layernorm_before", "layernorm_after"):
            w[L + n + ".weight"] = 1 + rnd(vw, scale=0.1)
            w[L + n + ".bias"] = rnd(vw)
        for n in ("query", "key", "value"):
            w[L + "attention.attention." + n + ".weight"] = rnd(vw, vw, scale=0.1)
            w[L + "attention.attention." + n + ".bias"] = rnd(vw)
        w[L + "attention.output.dense.weight"] = rnd(vw, vw)
        w[L + "attention.output.dense.bias"] = rnd(vw)
        w[L + "intermediate.dense.weight"] = rnd(s["vit_ff"], vw)
        w[L + "intermediate.dense.bias"] = rnd(s["vit_ff"])
        w[L + "output.dense.weight"] = rnd(vw, s["vit_ff"])
        w[L + "output.dense.bias"] = rnd(vw)
    w[P + "layernorm.weight"] = 1 + rnd(vw, scale=0.1)
    w[P + "layernorm.bias"] = rnd(vw)
    w[P + "pooler.dense.weight"] = rnd(vw, vw)  # not used by the network; the engine skips it
    w["tokenizer.embeddings"] = rnd(3, bw, 32, 32, scale=1.0)
    w["backbone.norm.weight"] = 1 + rnd(bw, scale=0.1)
    w["backbone.norm.bias"] = rnd(bw)
    w["backbone.proj_in.weight"] = rnd(bw, bw, scale=0.1)
    w["backbone.proj_in.bias"] = rnd(bw)
    for i in range(s["blocks"]):
        B = "backbone.transformer_blocks.%d." % i
        for n in ("norm1", "norm2", "norm3"):
            w[B + n + ".weight"] = 1 + rnd(bw, scale=0.1)
            w[B + n + ".bias"] = rnd(bw)
        for a, ctx in (("attn1", bw), ("attn2", vw)):
            w[B + a + ".to_q.weight"] = rnd(bw, bw, scale=0.1)
            w[B + a + ".to_k.weight"] = rnd(bw, ctx, scale=0.1)
            w[B + a + ".to_v.weight"] = rnd(bw, ctx, scale=0.1)
            w[B + a + ".to_out.0.weight"] = rnd(bw, bw)
            w[B + a + ".to_out.0.bias"] = rnd(bw)
        w[B + "ff.net.0.proj.weight"] = rnd(2 * s["ff"], bw)
        w[B + "ff.net.0.proj.bias"] = rnd(2 * s["ff"])
        w[B + "ff.net.2.weight"] = rnd(bw, s["ff"])
        w[B + "ff.net.2.bias"] = rnd(bw)
    w["backbone.proj_out.weight"] = rnd(bw, bw, scale=0.1)
    w["backbone.proj_out.bias"] = rnd(bw)
    w["post_processor.upsample.weight"] = rnd(bw, 40, 2, 2, scale=0.2)
    w["post_processor.upsample.bias"] = rnd(40)
    d = s["decoder"]
    for L in range(0, 20, 2):
        fan_in = 120 if L == 0 else d
        out = 4 if L == 18 else d
        w["decoder.layers.%d.weight" % L] = rnd(out, fan_in, scale=1.5 / math.sqrt(fan_in))
        w["decoder.layers.%d.bias" % L] = rnd(out, scale=0.1)
    # Some tensors are stored in half precision; the network reads them widened.
    for name in (P + "encoder.layer.1.intermediate.dense.weight", "backbone.transformer_blocks.0.norm1.weight",
                 "decoder.layers.4.weight"):
        w[name] = w[name].half()
    for name in (P + "encoder.layer.0.attention.attention.key.weight", "backbone.proj_out.weight",
                 "post_processor.upsample.bias"):
        w[name] = w[name].bfloat16()
    return w


def f32(w, name):
    return w[name].float()


def linear(x, w, name, bias=True):
    return F.linear(x, f32(w, name + ".weight"), f32(w, name + ".bias") if bias else None)


def attention(x, ctx, w, q, k, v, o, heads, bias):
    B, N, _ = x.shape
    M = ctx.shape[1]
    qh = linear(x, w, q, bias).view(B, N, heads, 64).transpose(1, 2)
    kh = linear(ctx, w, k, bias).view(B, M, heads, 64).transpose(1, 2)
    vh = linear(ctx, w, v, bias).view(B, M, heads, 64).transpose(1, 2)
    scores = torch.softmax(qh @ kh.transpose(-1, -2) * 0.125, dim=-1)
    out = (scores @ vh).transpose(1, 2).reshape(B, N, heads * 64)
    return linear(out, w, o, True)


def bicubic_weights(t, A=-0.75):
    w0 = ((A * (t + 1) - 5 * A) * (t + 1) + 8 * A) * (t + 1) - 4 * A
    w1 = ((A + 2) * t - (A + 3)) * t * t + 1
    w2 = ((A + 2) * (1 - t) - (A + 3)) * (1 - t) * (1 - t) + 1
    return [w0, w1, w2, 1 - w0 - w1 - w2]


def position_table(w):
    pe = f32(w, P + "embeddings.position_embeddings")[0, 1:197].reshape(14, 14, -1).double()
    taps = []
    for o in range(32):
        s = torch.tensor((o + 0.5) * (14 * 0.03125), dtype=torch.float32) - 0.5
        y0 = math.floor(float(s))
        t = float(s) - y0
        taps.append(([min(max(y0 + d, 0), 13) for d in (-1, 0, 1, 2)], bicubic_weights(t)))
    out = torch.zeros(32, 32, pe.shape[-1], dtype=torch.float64)
    for oy in range(32):
        ry, wy = taps[oy]
        for ox in range(32):
            rx, wx = taps[ox]
            for a in range(4):
                for b in range(4):
                    out[oy, ox] += wy[a] * wx[b] * pe[ry[a], rx[b]]
    return out.float().reshape(1, 1024, -1)


def encode(w, pic):
    s = SHAPE
    mean = torch.tensor([0.485, 0.456, 0.406]).view(1, 3, 1, 1)
    std = torch.tensor([0.229, 0.224, 0.225]).view(1, 3, 1, 1)
    x = (pic - mean) / std
    x = F.conv2d(x, f32(w, P + "embeddings.patch_embeddings.projection.weight"),
                 f32(w, P + "embeddings.patch_embeddings.projection.bias"), stride=16)
    x = x.flatten(2).transpose(1, 2) + position_table(w)
    pe = f32(w, P + "embeddings.position_embeddings")
    cls = f32(w, P + "embeddings.cls_token") + pe[:, :1]
    x = torch.cat([cls, x], dim=1)
    vh = s["vit_width"] // 64
    for i in range(s["vit_layers"]):
        L = P + "encoder.layer.%d." % i
        h = F.layer_norm(x, x.shape[-1:], f32(w, L + "layernorm_before.weight"), f32(w, L + "layernorm_before.bias"), 1e-12)
        x = x + attention(h, h, w, L + "attention.attention.query", L + "attention.attention.key",
                          L + "attention.attention.value", L + "attention.output.dense", vh, True)
        h = F.layer_norm(x, x.shape[-1:], f32(w, L + "layernorm_after.weight"), f32(w, L + "layernorm_after.bias"), 1e-12)
        x = x + linear(F.gelu(linear(h, w, L + "intermediate.dense")), w, L + "output.dense")
    ctx = F.layer_norm(x, x.shape[-1:], f32(w, P + "layernorm.weight"), f32(w, P + "layernorm.bias"), 1e-12)

    bw = s["width"]
    r = f32(w, "tokenizer.embeddings").permute(1, 0, 2, 3).reshape(1, bw, 3072)
    h = F.group_norm(r, 32, f32(w, "backbone.norm.weight"), f32(w, "backbone.norm.bias"), 1e-6)
    h = linear(h.permute(0, 2, 1), w, "backbone.proj_in")
    heads = bw // 64
    for i in range(s["blocks"]):
        B = "backbone.transformer_blocks.%d." % i
        n = F.layer_norm(h, h.shape[-1:], f32(w, B + "norm1.weight"), f32(w, B + "norm1.bias"), 1e-5)
        h = h + attention(n, n, w, B + "attn1.to_q", B + "attn1.to_k", B + "attn1.to_v", B + "attn1.to_out.0", heads, False)
        n = F.layer_norm(h, h.shape[-1:], f32(w, B + "norm2.weight"), f32(w, B + "norm2.bias"), 1e-5)
        h = h + attention(n, ctx, w, B + "attn2.to_q", B + "attn2.to_k", B + "attn2.to_v", B + "attn2.to_out.0", heads, False)
        n = F.layer_norm(h, h.shape[-1:], f32(w, B + "norm3.weight"), f32(w, B + "norm3.bias"), 1e-5)
        g = linear(n, w, B + "ff.net.0.proj")
        a, b = g.chunk(2, dim=-1)
        h = h + linear(a * F.gelu(b), w, B + "ff.net.2")
    h = linear(h, w, "backbone.proj_out").permute(0, 2, 1) + r
    planes = h.reshape(bw, 3, 32, 32).permute(1, 0, 2, 3)
    planes = F.conv_transpose2d(planes, f32(w, "post_processor.upsample.weight"), None, stride=2)
    planes = planes + f32(w, "post_processor.upsample.bias").view(1, 40, 1, 1)
    return [planes[p].reshape(40, 4096).t().contiguous() for p in range(3)]


def sample_plane(table, u, v):
    px = ((u + 1) * 64 - 1) / 2
    py = ((v + 1) * 64 - 1) / 2
    x0, y0 = torch.floor(px), torch.floor(py)
    fx, fy = px - x0, py - y0
    out = torch.zeros(u.shape[0], 40)
    for dx in (0, 1):
        for dy in (0, 1):
            xc, yc = x0 + dx, y0 + dy
            inside = ((xc >= 0) & (xc <= 63) & (yc >= 0) & (yc <= 63)).float()
            wt = (fx if dx else 1 - fx) * (fy if dy else 1 - fy) * inside
            row = (yc.clamp(0, 63) * 64 + xc.clamp(0, 63)).long()
            out = out + table[row] * wt[:, None]
    return out


def query_field(w, planes, points):
    p = points * (1 / 0.87)
    x, y, z = p[:, 0], p[:, 1], p[:, 2]
    h = torch.cat([sample_plane(planes[0], x, y), sample_plane(planes[1], x, z), sample_plane(planes[2], y, z)], dim=1)
    for L in range(0, 18, 2):
        h = F.silu(linear(h, w, "decoder.layers.%d" % L))
    out = linear(h, w, "decoder.layers.18")
    return torch.exp(out[:, 0] - 1), torch.sigmoid(out[:, 1:4])


def grid_points(res):
    i = torch.arange(res, dtype=torch.float32) * 1.74 / (res - 1) - 0.87
    gx, gy, gz = torch.meshgrid(i, i, i, indexing="ij")
    return torch.stack([gx, gy, gz], dim=-1).reshape(-1, 3)


def surface_nets(d, res):
    """The surface-nets construction, plainly, in float32 numbers."""
    import numpy as np
    d = d.reshape(res, res, res).numpy().astype(np.float32)
    inside = d > np.float32(25.0)
    edges = [(0, 1), (2, 3), (4, 5), (6, 7), (0, 2), (1, 3), (4, 6), (5, 7), (0, 4), (1, 5), (2, 6), (3, 7)]
    c = res - 1
    cell = np.full((c, c, c), 0xFFFFFFFF, dtype=np.uint64)
    verts = []
    for i in range(c):
        for j in range(c):
            for k in range(c):
                corners = [(i + (n & 1), j + ((n >> 1) & 1), k + (n >> 2)) for n in range(8)]
                ins = [bool(inside[p]) for p in corners]
                if not any(ins) or all(ins):
                    continue
                s = [np.float32(0)] * 3
                n = 0
                for a, b in edges:
                    if ins[a] == ins[b]:
                        continue
                    da, db = d[corners[a]], d[corners[b]]
                    t = (np.float32(25.0) - da) / (db - da)
                    for ax in range(3):
                        pa, pb = np.float32((a >> ax) & 1), np.float32((b >> ax) & 1)
                        s[ax] = np.float32(s[ax] + (pa + t * (pb - pa)))
                    n += 1
                cell[i, j, k] = len(verts)
                verts.append([np.float32(i) + s[0] / np.float32(n), np.float32(j) + s[1] / np.float32(n),
                              np.float32(k) + s[2] / np.float32(n)])
    tris = []
    for i in range(res):
        for j in range(res):
            for k in range(res):
                p = (i, j, k)
                for a in range(3):
                    q = list(p)
                    q[a] += 1
                    if q[a] >= res or inside[p] == inside[tuple(q)]:
                        continue
                    u, v = (a + 1) % 3, (a + 2) % 3
                    if not (1 <= p[u] <= res - 2 and 1 <= p[v] <= res - 2):
                        continue

                    def at(du, dv):
                        x = list(p)
                        x[u] -= du
                        x[v] -= dv
                        return int(cell[tuple(x)])
                    c00, c10, c01, c11 = at(0, 0), at(1, 0), at(0, 1), at(1, 1)
                    if 0xFFFFFFFF in (c00, c10, c01, c11):
                        continue
                    if inside[p]:
                        tris += [(c11, c01, c00), (c11, c00, c10)]
                    else:
                        tris += [(c11, c00, c01), (c11, c10, c00)]
    return np.array(verts, dtype=np.float32).reshape(-1, 3), np.array(tris, dtype=np.uint32).reshape(-1, 3)


def main():
    out = pathlib.Path(sys.argv[1]) if len(sys.argv) > 1 else pathlib.Path(__file__).parent / "tiny"
    out.mkdir(parents=True, exist_ok=True)
    torch.set_num_threads(1)
    w = make_weights()
    with torch.no_grad():
        planes = encode(w, picture())
        # The last density bias puts about a twentieth of the res-64 grid inside.
        pts = grid_points(64)
        d, _ = query_field(w, planes, pts)
        target = float(torch.quantile(torch.log(d[::7]) + 1, 0.95))
        bias = w["decoder.layers.18.bias"].clone()
        bias[0] += (1 + math.log(25.0)) - target
        w["decoder.layers.18.bias"] = bias
        d, _ = query_field(w, planes, pts)
        print("inside fraction %.4f" % float((d > 25).float().mean()))
        qp = torch.tensor(POINTS, dtype=torch.float32)
        qd, qc = query_field(w, planes, qp)
    torch.save(w, out / "model.ckpt")
    (out / "planes.bin").write_bytes(b"".join(planes[p][PLANE_ROWS].numpy().tobytes() for p in range(3)))
    (out / "points.bin").write_bytes(qp.numpy().tobytes() + qd.numpy().tobytes() + qc.numpy().tobytes())
    (out / "grid64.bin").write_bytes(d.numpy().tobytes())
    (out / "postable.bin").write_bytes(position_table(w).numpy().tobytes())
    v, t = surface_nets(d, 64)
    (out / "surface64.bin").write_bytes(struct.pack("<II", len(v), len(t)) + v.tobytes() + t.tobytes())
    print("surface: %d vertices, %d triangles" % (len(v), len(t)))


if __name__ == "__main__":
    main()
