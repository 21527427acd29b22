#!/usr/bin/env bash
# run.sh <mesh_bench>
# Times our mesh network against the PyTorch reference (Debian's
# python3-torch, 32-bit floats) on one random checkpoint of the published
# shape (about 1.68 GB, in a temporary folder removed at the end), at 2
# threads and at all cores (at most 8). Prints figures and ratios (torch /
# ours: above 1 means ours is faster).
set -euo pipefail
bench="$1"
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
source "$here/../torch_env.sh"
work="$(mktemp -d /tmp/quill-mesh-bench.XXXXXX)"
trap 'rm -rf "$work"' EXIT
all=$(nproc); [ "$all" -gt 8 ] && all=8

/usr/bin/python3 "$here/torch_baseline.py" --write "$work/model.ckpt"
"$bench" "$work/model.ckpt" 2 "$all" | tee "$work/ours.txt" | grep -v '^ours_'
for t in 2 "$all"; do
  "${torch_env[@]}" /usr/bin/python3 "$here/torch_baseline.py" "$work/model.ckpt" "$t" | tee "$work/torch-$t.txt" | grep -v '^torch_t'
  /usr/bin/python3 - "$work/ours.txt" "$work/torch-$t.txt" "$t" <<'PY'
import re, sys
ours, theirs, t = open(sys.argv[1]).read(), open(sys.argv[2]).read(), sys.argv[3]
pairs = [("load_ms", "ours_load_ms")] + [(k, f"ours_t{t}_{k}") for k in ("encode_ms", "field128_ms", "field256_ms")]
for key, mine in pairs:
    o = re.search(rf"^{mine} ([\d.]+)", ours, re.M)
    p = re.search(rf"^torch_t{t}_{key} ([\d.]+)", theirs, re.M)
    if o and p and float(o.group(1)) > 0:
        print(f"{key} ratio (torch / ours) threads {t}: {float(p.group(1)) / float(o.group(1)):.2f}")
PY
done
