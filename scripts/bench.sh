#!/usr/bin/env bash
# Builds the benchmark build (a release build that accepts --automation) and
# runs every benchmark; each one's last output is kept in bench/results/.
#   scripts/bench.sh            all benchmarks
#   scripts/bench.sh ipc        only the named ones
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/env.sh"

build="$root/build/bench"
ensure_setup
configure_build "$build" -DCMAKE_BUILD_TYPE=Release -DQUILLMARK_AUTOMATION=ON -DQUILLMARK_BUILD_TESTS=OFF
cmake --build "$build" -j "$jobs"

wanted=("$@")
run() { [ ${#wanted[@]} -eq 0 ] || printf '%s\n' "${wanted[@]}" | grep -qx "$1"; }
mkdir -p "$root/bench/results"

if run ipc; then
  echo "== ipc"
  "$root/tests/e2e/with-display.sh" node "$root/bench/ipc/ipc.bench.mjs" "$build/app/quillmark" \
    | grep -v '^dbus-daemon' | tee "$root/bench/results/ipc.txt"
fi

if run channel; then
  echo "== channel"
  "$root/tests/e2e/with-display.sh" node "$root/bench/channel/channel.bench.mjs" "$build/app/quillmark" \
    "$build/tools/gguf_fixture/make-tiny-gguf" | grep -v '^dbus-daemon' | tee "$root/bench/results/channel.txt"
fi

if run generation; then
  echo "== generation"
  "$build/bench/local_ai/generation_bench" | tee "$root/bench/results/generation.txt"
fi
if run decision; then
  echo "== decision"
  "$build/bench/local_ai/decision_bench" | tee "$root/bench/results/decision.txt"
fi
if run download; then
  echo "== download"
  { "$build/bench/download/download_bench"; "$build/bench/download/import_bench"; } \
    | tee "$root/bench/results/download.txt"
fi
if run ml-support; then
  echo "== ml-support"
  /usr/bin/python3 "$root/bench/ml/run.py" "$build/bench/ml/ml_support_bench" | tee "$root/bench/results/ml-support.txt"
fi
if run home-fanout; then
  echo "== home-fanout"
  node "$root/bench/home/fanout.mjs" "$build/bench/home/home_host" | tee "$root/bench/results/home-fanout.txt"
fi
if run pool; then
  echo "== pool"
  "$build/bench/pool/pool_bench" | tee "$root/bench/results/pool.txt"
fi
if run round-trip; then
  echo "== round-trip"
  "$build/bench/round_trip/round_trip_bench" | tee "$root/bench/results/round-trip.txt"
fi
if run python-job; then
  echo "== python-job"
  "$build/bench/python_job/python_job_bench" | tee "$root/bench/results/python-job.txt"
fi
