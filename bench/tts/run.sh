#!/usr/bin/env bash
# run.sh <tts_bench> <tokenizer.json> [--tiny]
# Times the speech synthesizer against the PyTorch reference (Debian's
# python3-torch, 32-bit floats, a cached decoder) on the same random model
# of the published mini shape and the same inputs, at 4 threads and at all
# cores (at most 8). Prints figures and ratios (torch / ours: above 1 means
# ours is faster). The model (about 3.5 GB) lives in a temporary folder that
# is removed at the end.
set -euo pipefail
bench="$1"; tokenizer="$2"; shape=("${@:3}")
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
work="$(mktemp -d /tmp/quill-tts-bench.XXXXXX)"
trap 'rm -rf "$work"' EXIT
all=$(nproc); [ "$all" -gt 8 ] && all=8

"$bench" "$work" "$tokenizer" "${shape[@]}" 4 "$all" | tee "$work/ours.txt" | grep -v '^ours_t'
for t in 4 "$all"; do
  /usr/bin/python3 "$here/torch_baseline.py" "$work/mini" "$work/inputs.json" "$t" | tee "$work/torch-$t.txt" | grep -v '^torch_t'
  /usr/bin/python3 - "$work/ours.txt" "$work/torch-$t.txt" "$t" <<'PY'
import re, sys
ours, theirs, t = open(sys.argv[1]).read(), open(sys.argv[2]).read(), sys.argv[3]
for key in ["encoder_ms", "step_ms", "first_ms", "codec_ms", "rtf"]:
    o = re.search(rf"ours_t{t}_{key} ([\d.]+)", ours)
    p = re.search(rf"torch_t{t}_{key} ([\d.]+)", theirs)
    if o and p and float(o.group(1)) > 0:
        print(f"{key} ratio (torch / ours) threads {t}: {float(p.group(1)) / float(o.group(1)):.2f}")
PY
done
