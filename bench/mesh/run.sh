#!/usr/bin/env bash
# run.sh <mesh_bench> [threads...]
# Times our mesh network against the PyTorch reference (Debian's
# python3-torch, 32-bit floats, in bench/torch_env.sh's set-up) on one
# random checkpoint of the published shape (about 1.68 GB, in a temporary
# folder removed at the end), at 2 and 4 threads and at every core unless
# threads are given. Both sides compute in 32-bit floats.
set -euo pipefail
bench="$1"; shift
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
source "$here/../torch_env.sh"
work="$(mktemp -d /tmp/quill-mesh-bench.XXXXXX)"
trap 'rm -rf "$work"' EXIT
threads=("$@"); [ ${#threads[@]} -eq 0 ] && threads=(2 4 "$(nproc)")

"${torch_env[@]}" /usr/bin/python3 "$here/torch_baseline.py" --write "$work/model.ckpt"
"$bench" "$work/model.ckpt" "${threads[@]}" | tee "$work/ours.txt" | grep -v '^ours_'
for t in "${threads[@]}"; do
  reference=("${torch_env[@]}" /usr/bin/python3 "$here/torch_baseline.py" "$work/model.ckpt" "$t")
  echo "baseline command: ${reference[*]}"
  "${reference[@]}" | tee "$work/torch-$t.txt" | grep -v '^torch_t'
  /usr/bin/python3 - "$here/.." "$work/ours.txt" "$work/torch-$t.txt" "$t" <<'PY'
import re, sys
sys.path.insert(0, sys.argv[1])
from report import time_ratio
ours, theirs, t = open(sys.argv[2]).read(), open(sys.argv[3]).read(), sys.argv[4]
pairs = [("load_ms", "ours_load_ms", "load")] + [(k, f"ours_t{t}_{k}", w) for k, w in (
    ("encode_ms", "encode"), ("field128_ms", "field res 128"), ("field256_ms", "field res 256"))]
for key, mine, what in pairs:
    o = re.search(rf"^{mine} ([\d.]+)", ours, re.M)
    p = re.search(rf"^torch_t{t}_{key} ([\d.]+)", theirs, re.M)
    if o and p:
        print(time_ratio(f"mesh {what} t{t}", float(o.group(1)), float(p.group(1)), "ms"))
PY
done
