#!/usr/bin/env bash
# Builds the benchmark build (a release build that accepts --automation) and
# runs every benchmark; each one's last output is kept in
# bench/results/<name>.txt.
#   scripts/bench.sh                  all benchmarks
#   scripts/bench.sh ipc mcp          only the named ones
#   scripts/bench.sh --list           the names
# Shorter runs for a busy machine: QUILLMARK_BENCH_QUICK=1 (Folder Sync
# without its 1 GiB case), QUILLMARK_BENCH_SECONDS=<n> (each wrk run of the
# MCP benchmark, default 5).
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/env.sh"

names=(ipc channel generation decision download ml-support home-fanout pool folder-sync mcp scope stream-park
       job-output python-job round-trip ocr media stt tts mesh image updater shell-plugins)
if [ "${1:-}" = "--list" ]; then printf '%s\n' "${names[@]}"; exit 0; fi
for wanted in "$@"; do
  printf '%s\n' "${names[@]}" | grep -qx -- "$wanted" || { echo "bench.sh: no benchmark named $wanted" >&2; exit 2; }
done

build="$root/build/bench"
ensure_setup
configure_build "$build" -DCMAKE_BUILD_TYPE=Release -DQUILLMARK_AUTOMATION=ON -DQUILLMARK_BUILD_TESTS=OFF
cmake --build "$build" -j "$jobs"

wanted=("$@")
run() { [ ${#wanted[@]} -eq 0 ] || printf '%s\n' "${wanted[@]}" | grep -qx "$1"; }
mkdir -p "$root/bench/results"

# The PyTorch baselines of the picture, mesh and speech-synthesis benchmarks:
# Debian's torch on OpenBLAS, and jemalloc (bench/image/run.sh says why).
# Only the benchmarks need them, so setup.sh leaves them out.
if [ "${QUILLMARK_SKIP_SETUP:-0}" != 1 ] && { run image || run mesh || run tts; }; then
  missing=()
  for p in python3-torch libopenblas0-pthread libjemalloc2; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  if [ ${#missing[@]} -gt 0 ]; then
    sudo_=(); [ "$(id -u)" -eq 0 ] || sudo_=(sudo)
    "${sudo_[@]}" apt-get update -q
    "${sudo_[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${missing[@]}"
  fi
fi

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
if run ocr; then
  echo "== ocr"
  "$build/bench/ocr/ocr_bench" | tee "$root/bench/results/ocr.txt"
fi
if run decision; then
  echo "== decision"
  "$build/bench/local_ai/decision_bench" | tee "$root/bench/results/decision.txt"
fi
if run updater; then
  echo "== updater"
  "$build/bench/updater/updater_bench" | tee "$root/bench/results/updater.txt"
fi

if run download; then
  echo "== download"
  { "$build/bench/download/download_bench"; "$build/bench/download/import_bench"; } \
    | tee "$root/bench/results/download.txt"
fi
if run stt; then
  echo "== stt"
  "$root/bench/stt/run.sh" "$build/bench/stt/stt_bench" \
    "$(sed -n 's/^QUILLMARK_WHISPER_DIR:PATH=//p' "$build/CMakeCache.txt")" "$jobs" \
    "$(sed -n 's/^QUILLMARK_LLAMA_DIR:PATH=//p' "$build/CMakeCache.txt")" | tee "$root/bench/results/stt.txt"
fi
if run mesh; then
  echo "== mesh"
  "$root/bench/mesh/run.sh" "$build/bench/mesh/mesh_bench" | tee "$root/bench/results/mesh.txt"
fi
if run tts; then
  echo "== tts"
  "$root/bench/tts/run.sh" "$build/bench/tts/tts_bench" "$root/tests/local_tts/fixtures/tokenizer.json" \
    | tee "$root/bench/results/tts.txt"
fi
if run image; then
  echo "== image"
  "$root/bench/image/run.sh" "$build/bench/image/image_bench" | tee "$root/bench/results/image.txt"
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
if run folder-sync; then
  echo "== folder-sync"
  quick=()
  [ -n "${QUILLMARK_BENCH_QUICK:-}" ] && quick=(--quick)
  "$build/bench/folder_sync/folder_sync_bench" "${quick[@]}" | tee "$root/bench/results/folder-sync.txt"
fi
if run mcp; then
  echo "== mcp"
  "$build/bench/mcp/mcp_bench" "${QUILLMARK_BENCH_SECONDS:-5}" | tee "$root/bench/results/mcp.txt"
fi
if run scope; then
  echo "== scope"
  "$build/bench/scope/scope_bench" | tee "$root/bench/results/scope.txt"
fi
if run stream-park; then
  echo "== stream-park"
  "$build/bench/stream_protocol/stream_park_bench" | tee "$root/bench/results/stream-park.txt"
fi
if run job-output; then
  echo "== job-output"
  "$build/bench/job_process/job_output_bench" | tee "$root/bench/results/job-output.txt"
fi
if run round-trip; then
  echo "== round-trip"
  "$build/bench/round_trip/round_trip_bench" | tee "$root/bench/results/round-trip.txt"
fi
if run media; then
  echo "== media"
  "$build/bench/local_media/media_bench" | tee "$root/bench/results/media.txt"
fi

if run python-job; then
  echo "== python-job"
  "$build/bench/python_job/python_job_bench" | tee "$root/bench/results/python-job.txt"
fi
if run shell-plugins; then
  echo "== shell-plugins"
  "$root/tests/e2e/with-display.sh" node "$root/bench/shell_plugins/shell_plugins.bench.mjs" "$build/app/quillmark" \
    "$root/tests/peer/home/node_modules/ws/wrapper.mjs" | grep -v '^dbus-daemon' | tee "$root/bench/results/shell-plugins.txt"
fi
