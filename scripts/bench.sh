#!/usr/bin/env bash
# Builds the benchmark build (a release build that accepts --automation) and
# runs every benchmark; each one's last output is kept in
# bench/results/<name>.txt under a header (scripts/bench_record.py: commit,
# build, cores, load before and after, the baseline's command and versions),
# and bench/results/SUMMARY.md is written from those files
# (scripts/bench_summary.py).
#   scripts/bench.sh                  all benchmarks
#   scripts/bench.sh ipc mcp          only the named ones
#   scripts/bench.sh --list           the names
# Shorter runs for a busy machine: QUILLMARK_BENCH_QUICK=1 (Folder Sync
# without its 1 GiB case, the picture engine on SD 1.5 only),
# QUILLMARK_BENCH_SECONDS=<n> (each wrk run of the MCP benchmark, default 5),
# QUILLMARK_BENCH_THREADS="<n>..." (the engines' thread counts, by default 2,
# 4 and every core). QUILLMARK_BENCH_RESULTS=<folder> keeps the results
# elsewhere than bench/results.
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
results="${QUILLMARK_BENCH_RESULTS:-$root/bench/results}"
mkdir -p "$results"
# <benchmark> | record <name>: shows the output and keeps it under its header.
record() { /usr/bin/python3 "$root/scripts/bench_record.py" "$1" "$build" "$results"; }
# begin <name>: names the benchmark about to run, first letting the load that
# the previous one left behind die down (at most 10 minutes): the header's
# quiet/busy reading is about other programs, not our own last benchmark.
begin() {
  echo "== $1"
  local waited=0
  while [ "$waited" -lt 600 ] && ! awk -v cores="$(nproc)" '{ exit !($1 <= cores / 4) }' /proc/loadavg; do
    sleep 10
    waited=$((waited + 10))
  done
}
# The engines' thread counts: 2, 4 and every core (each once).
engine_threads=()
for t in ${QUILLMARK_BENCH_THREADS:-2 4 $(nproc)}; do
  printf '%s\n' "${engine_threads[@]}" | grep -qx "$t" || engine_threads+=("$t")
done

# The PyTorch baselines of the picture, mesh and speech-synthesis benchmarks:
# Debian's torch on OpenBLAS's OpenMP build, and jemalloc (bench/torch_env.sh says why).
# Only the benchmarks need them, so setup.sh leaves them out.
if [ "${QUILLMARK_SKIP_SETUP:-0}" != 1 ] && { run image || run mesh || run tts; }; then
  missing=()
  for p in python3-torch libopenblas0-openmp libjemalloc2; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  if [ ${#missing[@]} -gt 0 ]; then
    sudo_=(); [ "$(id -u)" -eq 0 ] || sudo_=(sudo)
    "${sudo_[@]}" apt-get update -q
    "${sudo_[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${missing[@]}"
  fi
fi

if run ipc; then
  begin ipc
  "$root/tests/e2e/with-display.sh" node "$root/bench/ipc/ipc.bench.mjs" "$build/app/quillmark" \
    | grep -v '^dbus-daemon' | record ipc
fi

if run channel; then
  begin channel
  "$root/tests/e2e/with-display.sh" node "$root/bench/channel/channel.bench.mjs" "$build/app/quillmark" \
    "$build/tools/gguf_fixture/make-tiny-gguf" | grep -v '^dbus-daemon' | record channel
fi

if run generation; then
  begin generation
  "$build/bench/local_ai/generation_bench" | record generation
fi
if run ocr; then
  begin ocr
  "$build/bench/ocr/ocr_bench" "${engine_threads[@]}" | record ocr
fi
if run decision; then
  begin decision
  "$build/bench/local_ai/decision_bench" | record decision
fi
if run updater; then
  begin updater
  "$build/bench/updater/updater_bench" | record updater
fi

if run download; then
  begin download
  { "$build/bench/download/download_bench"; "$build/bench/download/import_bench"; } \
    | record download
fi
if run stt; then
  begin stt
  "$root/bench/stt/run.sh" "$build/bench/stt/stt_bench" \
    "$(sed -n 's/^QUILLMARK_WHISPER_DIR:PATH=//p' "$build/CMakeCache.txt")" "$jobs" \
    "$(sed -n 's/^QUILLMARK_LLAMA_DIR:PATH=//p' "$build/CMakeCache.txt")" "${engine_threads[@]}" | record stt
fi
if run mesh; then
  begin mesh
  "$root/bench/mesh/run.sh" "$build/bench/mesh/mesh_bench" "${engine_threads[@]}" | record mesh
fi
if run tts; then
  begin tts
  "$root/bench/tts/run.sh" "$build/bench/tts/tts_bench" "$root/tests/local_tts/fixtures/tokenizer.json" \
    "${engine_threads[@]}" | record tts
fi
if run image; then
  begin image
  families=(); [ -n "${QUILLMARK_BENCH_QUICK:-}" ] && families=(sd15)
  "$root/bench/image/run.sh" "$build/bench/image/image_bench" "${families[@]}" -- "${engine_threads[@]}" | record image
fi
if run ml-support; then
  begin ml-support
  /usr/bin/python3 "$root/bench/ml/run.py" "$build/bench/ml/ml_support_bench" | record ml-support
fi
if run home-fanout; then
  begin home-fanout
  node "$root/bench/home/fanout.mjs" "$build/bench/home/home_host" | record home-fanout
fi
if run pool; then
  begin pool
  "$build/bench/pool/pool_bench" | record pool
fi
if run folder-sync; then
  begin folder-sync
  quick=()
  [ -n "${QUILLMARK_BENCH_QUICK:-}" ] && quick=(--quick)
  "$build/bench/folder_sync/folder_sync_bench" "${quick[@]}" | record folder-sync
fi
if run mcp; then
  begin mcp
  "$build/bench/mcp/mcp_bench" "${QUILLMARK_BENCH_SECONDS:-5}" | record mcp
fi
if run scope; then
  begin scope
  "$build/bench/scope/scope_bench" | record scope
fi
if run stream-park; then
  begin stream-park
  "$build/bench/stream_protocol/stream_park_bench" | record stream-park
fi
if run job-output; then
  begin job-output
  "$build/bench/job_process/job_output_bench" | record job-output
fi
if run round-trip; then
  begin round-trip
  "$build/bench/round_trip/round_trip_bench" | record round-trip
fi
if run media; then
  begin media
  "$build/bench/local_media/media_bench" | record media
fi

if run python-job; then
  begin python-job
  "$build/bench/python_job/python_job_bench" | record python-job
fi
if run shell-plugins; then
  begin shell-plugins
  "$root/tests/e2e/with-display.sh" node "$root/bench/shell_plugins/shell_plugins.bench.mjs" "$build/app/quillmark" \
    "$root/tests/peer/home/node_modules/ws/wrapper.mjs" | grep -v '^dbus-daemon' | record shell-plugins
fi

echo "== summary"
/usr/bin/python3 "$root/scripts/bench_summary.py" "$results"
echo "bench/results/SUMMARY.md written"
