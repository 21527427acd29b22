#!/usr/bin/env bash
# run.sh <tts_bench> <tokenizer.json> [--tiny] [threads...]
# Times the speech synthesizer against the PyTorch reference (Debian's
# python3-torch, 32-bit floats, a cached decoder, in bench/torch_env.sh's
# set-up as the picture and mesh baselines) on the same random model of the
# published mini shape and the same inputs, at 2 and 4 threads and at every
# core unless threads are given. Both sides compute in 32-bit floats. The
# model (about 3.5 GB) lives in a temporary folder that is removed at the
# end.
set -euo pipefail
bench="$1"; tokenizer="$2"; shift 2
shape=(); [ "${1:-}" = --tiny ] && { shape=(--tiny); shift; }
threads=("$@"); [ ${#threads[@]} -eq 0 ] && threads=(2 4 "$(nproc)")
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
source "$here/../torch_env.sh"
work="$(mktemp -d /tmp/quill-tts-bench.XXXXXX)"
trap 'rm -rf "$work"' EXIT

"$bench" "$work" "$tokenizer" "${shape[@]}" "${threads[@]}" | tee "$work/ours.txt" | grep -v '^ours_t'
for t in "${threads[@]}"; do
  reference=("${torch_env[@]}" /usr/bin/python3 "$here/torch_baseline.py" "$work/mini" "$work/inputs.json" "$t")
  echo "baseline command: ${reference[*]}"
  "${reference[@]}" | tee "$work/torch-$t.txt" | grep -v '^torch_t'
  /usr/bin/python3 - "$here/.." "$work/ours.txt" "$work/torch-$t.txt" "$t" <<'PY'
import re, sys
sys.path.insert(0, sys.argv[1])
from report import time_ratio
ours, theirs, t = open(sys.argv[2]).read(), open(sys.argv[3]).read(), sys.argv[4]
for key, what, unit in (("encoder_ms", "encoder", "ms"), ("step_ms", "decoder step", "ms"),
                        ("first_ms", "first step with the prompt", "ms"), ("codec_ms", "codec per second of audio", "ms"),
                        ("rtf", "10 s of speech, real-time factor", "x")):
    o = re.search(rf"ours_t{t}_{key} ([\d.]+)", ours)
    p = re.search(rf"torch_t{t}_{key} ([\d.]+)", theirs)
    if o and p:
        print(time_ratio(f"tts {what} t{t}", float(o.group(1)), float(p.group(1)), unit))
PY
done
