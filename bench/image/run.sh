#!/usr/bin/env bash
# run.sh <image_bench> [family...] [-- threads...]: times the picture engine
# against the PyTorch reference pipeline (reference_bench.py, float32 on the
# CPU) on the same random full-size components of each family (sd15 and
# sdxl-turbo unless named), at 2 and 4 threads and at every core unless
# threads are given. The engine's UNet runs in 16-bit floats, the
# reference's in 32-bit: the step is also compared with our UNet widened to
# 32-bit ("step f32"). The reference runs in bench/torch_env.sh's set-up.
# The components (about 2.4 GB for SD 1.5, 8.6 GB for SDXL-Turbo) live in a
# temporary folder, removed after each family.
set -euo pipefail
bench="$1"; shift
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
families=(); threads=()
while [ $# -gt 0 ] && [ "$1" != "--" ]; do families+=("$1"); shift; done
[ "${1:-}" = "--" ] && { shift; threads=("$@"); }
[ ${#families[@]} -eq 0 ] && families=(sd15 sdxl-turbo)
[ ${#threads[@]} -eq 0 ] && threads=(2 4 "$(nproc)")

source "$here/../torch_env.sh"

work="$(mktemp -d /tmp/quill-image-bench.XXXXXX)"
trap 'rm -rf "$work"' EXIT
echo "precision: ours, the UNet's matrices and kernels in 16-bit floats (ggml multiplies them with 16-bit inputs into"
echo "  32-bit sums), the text encoders, the VAE and the rest 32-bit, and a second UNet pass all 32-bit (\"step f32\");"
echo "  the reference, 32-bit floats throughout"
for family in "${families[@]}"; do
  echo "-- $family"
  "$bench" "$work" "$family" "${threads[@]}" | tee "$work/ours.txt" | grep -v '^ours_t'
  reference=("${torch_env[@]}" /usr/bin/python3 "$here/reference_bench.py" "$work/$family" "$family" "${threads[@]}")
  echo "baseline command: ${reference[*]}"
  "${reference[@]}" | tee "$work/ref.txt" | grep -v '^ref_t'
  /usr/bin/python3 - "$here/.." "$work/ours.txt" "$work/ref.txt" "$family" "${threads[@]}" <<'PY'
import re, sys
sys.path.insert(0, sys.argv[1])
from report import time_ratio
ours, ref, family = open(sys.argv[2]).read(), open(sys.argv[3]).read(), sys.argv[4]
for t in sys.argv[5:]:
    # (ours, the reference's, what): the reference's UNet is 32-bit throughout.
    for mine, theirs, what in (("text", "text", "text encoders"), ("step", "step", "UNet step, ours f16"),
                               ("step_f32", "step", "UNet step f32"), ("vae", "vae", "VAE decode"),
                               ("total", "total", "total, ours f16")):
        o = re.search(rf"ours_t{t}_{mine}_s ([\d.]+)", ours)
        r = re.search(rf"ref_t{t}_{theirs}_s ([\d.]+)", ref)
        if o and r:
            print(time_ratio(f"image {family} {what} t{t}", float(o.group(1)), float(r.group(1)), "s"))
PY
  rm -rf "${work:?}/$family"
done
