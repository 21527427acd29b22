"""The PyTorch reference of the mesh network (tests/local_mesh/mesh_reference.py)
at the published shape, timed: torch.load, encode and the field at res 128
and 256 in chunks of 524,288 points, at the given thread count. Prints
"torch_t<threads>_<figure> <value>" lines for run.sh.

Usage: torch_baseline.py <model.ckpt> <threads>
       torch_baseline.py --write <model.ckpt>          (decoder bias set for a surface)
       torch_baseline.py --write-random <model.ckpt>   (no reference pass)
"""
import pathlib
import sys
import time

import torch

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[2] / "tests" / "local_mesh"))
import mesh_reference as ref  # noqa: E402

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1]))
from torch_threads import describe, set_threads  # noqa: E402

ref.SHAPE = dict(vit_width=768, vit_layers=12, vit_ff=3072, width=1024, blocks=16, ff=4096, decoder=64)


def field(w, planes, res):
    pts = ref.grid_points(res)
    out = []
    for s in range(0, pts.shape[0], 524288):
        d, _ = ref.query_field(w, planes, pts[s:s + 524288])
        out.append(d)
    return torch.cat(out)


def density_logits(w, planes, points):
    # The decoder's density output before its exp: at the published widths a
    # random decoder's logits can pass 89, where exp overflows float32 and a
    # quantile taken after the exp would be inf (and the bias NaN).
    p = points * (1 / 0.87)
    x, y, z = p[:, 0], p[:, 1], p[:, 2]
    h = torch.cat([ref.sample_plane(planes[0], x, y), ref.sample_plane(planes[1], x, z),
                   ref.sample_plane(planes[2], y, z)], dim=1)
    for L in range(0, 18, 2):
        h = torch.nn.functional.silu(ref.linear(h, w, "decoder.layers.%d" % L))
    return ref.linear(h, w, "decoder.layers.18")[:, 0]


def write(path, calibrate=True):
    set_threads(8)
    w = ref.make_weights(5)
    if not calibrate:  # the reference's encode is too slow on a plain BLAS; keep the random bias
        torch.save(w, path)
        return
    with torch.no_grad():
        planes = ref.encode(w, ref.picture())
        logits = density_logits(w, planes, ref.grid_points(64)[::13])
        # Shift the density so that 5 % of the sampled points lie inside (density above 25 = exp(1 + 2 ln 5 - 1)).
        bias = w["decoder.layers.18.bias"].clone()
        bias[0] += (1 + 2 * torch.log(torch.tensor(5.0))) - float(torch.quantile(logits, 0.95))
        w["decoder.layers.18.bias"] = bias
    torch.save(w, path)


def main():
    if sys.argv[1] in ("--write", "--write-random"):
        write(sys.argv[2], sys.argv[1] == "--write")
        return
    path, threads = sys.argv[1], int(sys.argv[2])
    print(describe())
    set_threads(threads)
    t = time.perf_counter()
    w = torch.load(path)
    load_ms = (time.perf_counter() - t) * 1000
    with torch.no_grad():
        t = time.perf_counter()
        planes = ref.encode(w, ref.picture())
        encode_ms = (time.perf_counter() - t) * 1000
        t = time.perf_counter()
        field(w, planes, 128)
        f128 = (time.perf_counter() - t) * 1000
        t = time.perf_counter()
        field(w, planes, 256)
        f256 = (time.perf_counter() - t) * 1000
    print(f"torch threads {threads}: load {load_ms:.0f} ms, encode {encode_ms:.0f} ms, "
          f"field res 128 {f128:.0f} ms, field res 256 {f256:.0f} ms")
    for k, v in (("load_ms", load_ms), ("encode_ms", encode_ms), ("field128_ms", f128), ("field256_ms", f256)):
        print(f"torch_t{threads}_{k} {v:.1f}")


if __name__ == "__main__":
    main()
