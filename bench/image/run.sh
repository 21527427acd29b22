#!/usr/bin/env bash
# run.sh <image_bench> [family...] [-- threads...]: times the picture engine
# against the PyTorch reference pipeline (reference_bench.py, float32 on the
# CPU) on the same random full-size components of each family (sd15 and
# sdxl-turbo unless named), at 4 threads and at all cores (at most 8) unless
# threads are given. Prints figures and ratios (reference / ours: above 1
# means ours is faster). The components (about 2.4 GB for SD 1.5, 8.6 GB for
# SDXL-Turbo) live in a temporary folder, removed after each family.
set -euo pipefail
bench="$1"; shift
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
families=(); threads=()
while [ $# -gt 0 ] && [ "$1" != "--" ]; do families+=("$1"); shift; done
[ "${1:-}" = "--" ] && { shift; threads=("$@"); }
[ ${#families[@]} -eq 0 ] && families=(sd15 sdxl-turbo)
all=$(nproc); [ "$all" -gt 8 ] && all=8
[ ${#threads[@]} -eq 0 ] && threads=(4 "$all")

source "$here/../torch_env.sh"

work="$(mktemp -d /tmp/quill-image-bench.XXXXXX)"
trap 'rm -rf "$work"' EXIT
for family in "${families[@]}"; do
  echo "-- $family"
  "$bench" "$work" "$family" "${threads[@]}" | tee "$work/ours.txt" | grep -v '^ours_t'
  "${torch_env[@]}" /usr/bin/python3 "$here/reference_bench.py" "$work/$family" "$family" "${threads[@]}" \
    | tee "$work/ref.txt" | grep -v '^ref_t'
  /usr/bin/python3 - "$work/ours.txt" "$work/ref.txt" "${threads[@]}" <<'PY'
import re, sys
ours, ref = open(sys.argv[1]).read(), open(sys.argv[2]).read()
for t in sys.argv[3:]:
    for what in ("text", "step", "vae", "total"):
        o = re.search(rf"ours_t{t}_{what}_s ([\d.]+)", ours)
        r = re.search(rf"ref_t{t}_{what}_s ([\d.]+)", ref)
        if o and r and float(o.group(1)) > 0:
            print(f"{what} ratio (reference / ours) threads {t}: {float(r.group(1)) / float(o.group(1)):.2f}")
PY
  rm -rf "${work:?}/$family"
done
