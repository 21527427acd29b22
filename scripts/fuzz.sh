#!/usr/bin/env bash
# Builds the fuzz targets (tests/fuzz/) with clang 16 under AddressSanitizer
# and UBSan in build/fuzz, and fuzzes them with libFuzzer.
#   scripts/fuzz.sh                      every target, 60 s each, one at a time
#   scripts/fuzz.sh url strict_json      those targets
#   scripts/fuzz.sh --seconds 600        each for 10 minutes
#   scripts/fuzz.sh --jobs 3             three targets side by side
# Each target starts from its seeds, tests/fuzz/corpus/<name>/ copied into
# build/fuzz/corpus/<name>/ (which keeps what the runs add), with its
# dictionary tests/fuzz/dict/<name>.dict when there is one. An input that
# crashes, draws a sanitizer report, runs over 1 s or allocates over 2 GiB
# lands in build/fuzz/artifacts/<name>/; a run's log is
# build/fuzz/logs/<name>.log. Exits 1 when any target failed.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/env.sh"

build="$root/build/fuzz"
seconds=60
parallel=1
targets=()
while [ $# -gt 0 ]; do
  case "$1" in
    --seconds) seconds="$2"; shift ;;
    --jobs) parallel="$2"; shift ;;
    -*) echo "fuzz.sh: unknown option $1" >&2; exit 2 ;;
    *) targets+=("$1") ;;
  esac
  shift
done
for n in "$seconds" "$parallel"; do
  [[ "$n" =~ ^[1-9][0-9]*$ ]] || { echo "fuzz.sh: --seconds and --jobs take a positive number" >&2; exit 2; }
done

ensure_setup --fuzz
configure_build "$build" -DQUILLMARK_FUZZ=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang-16 -DCMAKE_CXX_COMPILER=clang++-16
cmake --build "$build" -j "$jobs"

if [ ${#targets[@]} -eq 0 ]; then
  for f in "$build"/fuzzers/fuzz_*; do targets+=("${f##*/fuzz_}"); done
fi
for t in "${targets[@]}"; do
  [ -x "$build/fuzzers/fuzz_$t" ] || { echo "fuzz.sh: no fuzz target $t (tests/fuzz/CMakeLists.txt)" >&2; exit 2; }
done

# The sanitizers of clang 16 name the lines of a report through its own symbolizer.
export ASAN_SYMBOLIZER_PATH="${ASAN_SYMBOLIZER_PATH:-/usr/lib/llvm-16/bin/llvm-symbolizer}"
# Handing freed memory back to the system (madvise) can stall a run for over
# a second on a busy machine, which libFuzzer would report as a slow input.
export ASAN_OPTIONS="${ASAN_OPTIONS:-abort_on_error=1:detect_leaks=1:allocator_release_to_os_interval_ms=-1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1:suppressions=$root/tests/ubsan.supp}"

# fuzz_one <target>: one libFuzzer run; its summary goes to logs/<target>.summary.
fuzz_one() {
  local t="$1" corpus="$build/corpus/$1" artifacts="$build/artifacts/$1" log="$build/logs/$1.log"
  # What a harness makes in the temporary folder stays in the build folder.
  export TMPDIR="$build/tmp/$t"
  rm -rf "$TMPDIR"
  mkdir -p "$corpus" "$artifacts" "$build/logs" "$TMPDIR"
  cp -n "$root/tests/fuzz/corpus/$t"/* "$corpus"/
  local args=(-timeout=1 -rss_limit_mb=2048 -malloc_limit_mb=2048 -max_len=1048576
              -max_total_time="$seconds" -print_final_stats=1 -artifact_prefix="$artifacts/")
  [ -f "$root/tests/fuzz/dict/$t.dict" ] && args+=(-dict="$root/tests/fuzz/dict/$t.dict")
  local rc=0
  "$build/fuzzers/fuzz_$t" "${args[@]}" "$corpus" >"$log" 2>&1 || rc=$?
  rm -rf "$TMPDIR"
  local runs cov ft found
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
  cov=$(grep -o 'cov: [0-9]*' "$log" | tail -n 1 | cut -d' ' -f2)
  ft=$(grep -o 'ft: [0-9]*' "$log" | tail -n 1 | cut -d' ' -f2)
  found=$(sed -n 's/.*Test unit written to \(.*\)$/\1/p' "$log" | tr '\n' ' ')
  {
    printf '%-14s %s  executions %s  cov %s  ft %s' "$t" "$([ $rc -eq 0 ] && echo ok || echo FAILED)" \
      "${runs:-?}" "${cov:-?}" "${ft:-?}"
    [ -n "$found" ] && printf '  found %s' "$found"
    [ $rc -ne 0 ] && [ -z "$found" ] && printf '  (exit %s, see %s)' "$rc" "$log"
    printf '\n'
  } >"$build/logs/$t.summary"
  return $rc
}

echo "fuzz.sh: ${#targets[@]} targets, ${seconds} s each, $parallel at a time"
failed=0
running=0
for t in "${targets[@]}"; do
  if [ "$running" -ge "$parallel" ]; then
    wait -n || failed=1
    running=$((running - 1))
  fi
  fuzz_one "$t" &
  running=$((running + 1))
done
while [ "$running" -gt 0 ]; do
  wait -n || failed=1
  running=$((running - 1))
done
for t in "${targets[@]}"; do cat "$build/logs/$t.summary"; done
exit "$failed"
