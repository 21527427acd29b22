#!/usr/bin/env bash
# Builds the fuzz targets (tests/fuzz/) with clang 16 under AddressSanitizer
# and UBSan in build/fuzz, and fuzzes them with libFuzzer.
#   scripts/fuzz.sh                      every target, 60 s each, one at a time
#   scripts/fuzz.sh url strict_json      those targets
#   scripts/fuzz.sh --seconds 600        each for 10 minutes
#   scripts/fuzz.sh --jobs 3             three targets side by side
#   scripts/fuzz.sh --keep-going         record what fails and go on (below)
#   scripts/fuzz.sh --forks 4            one target in four processes at once
#   scripts/fuzz.sh --runs 1000000       stop a target after that many inputs
# Each target starts from its seeds, tests/fuzz/corpus/<name>/ copied into
# build/fuzz/corpus/<name>/ (which keeps what the runs add), with its
# dictionary tests/fuzz/dict/<name>.dict and its own libFuzzer flags
# tests/fuzz/options/<name>.options when there are. An input that
# crashes, draws a sanitizer report, runs over 1 s or allocates over 2 GiB
# lands in build/fuzz/artifacts/<name>/; a run's log is
# build/fuzz/logs/<name>.log. Exits 1 when any target failed.
# With --keep-going each target runs in libFuzzer's fork mode: a failing
# input is written to the artifacts and the run goes on to the end of its
# time. Each slow input found is then run again alone, three times, and the
# summary gives its best time, which tells a slow input from a busy machine.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/env.sh"

build="$root/build/fuzz"
seconds=60
parallel=1
forks=0
runs_cap=0
keep_going=0
targets=()
while [ $# -gt 0 ]; do
  case "$1" in
    --seconds) seconds="$2"; shift ;;
    --jobs) parallel="$2"; shift ;;
    --forks) forks="$2"; shift ;;
    --runs) runs_cap="$2"; shift ;;
    --keep-going) keep_going=1 ;;
    -*) echo "fuzz.sh: unknown option $1" >&2; exit 2 ;;
    *) targets+=("$1") ;;
  esac
  shift
done
for n in "$seconds" "$parallel"; do
  [[ "$n" =~ ^[1-9][0-9]*$ ]] || { echo "fuzz.sh: --seconds and --jobs take a positive number" >&2; exit 2; }
done
for n in "$forks" "$runs_cap"; do
  [[ "$n" =~ ^[0-9]+$ ]] || { echo "fuzz.sh: --forks and --runs take a number" >&2; exit 2; }
done
# Keep-going mode needs fork mode, which runs one process at a time unless
# more are asked for.
[ "$keep_going" = 1 ] && [ "$forks" = 0 ] && forks=1

ensure_setup --fuzz
# Runs started side by side take turns at the build, which one ninja at a
# time may touch.
mkdir -p "$root/build"
exec {build_lock}>"$root/build/.fuzz-build.lock"
flock "$build_lock"
configure_build "$build" -DQUILLMARK_FUZZ=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang-16 -DCMAKE_CXX_COMPILER=clang++-16
cmake --build "$build" -j "$jobs"
exec {build_lock}>&-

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

if [ -d /dev/shm ] && [ -w /dev/shm ]; then
  tmp_root="$(mktemp -d /dev/shm/quill-fuzz.XXXXXX)"
  trap 'rm -rf "$tmp_root"' EXIT
else
  tmp_root="$build/tmp"
fi

# replay_slow <target> <harness>: each slow input of the target's artifacts
# run alone three times; prints its best time.
replay_slow() {
  local t="$1" bin="$2" a best ms
  for a in "$build/artifacts/$t"/timeout-*; do
    [ -e "$a" ] || continue
    best=
    for _ in 1 2 3; do
      ms=$("$bin" -timeout=30 -runs=1 "$a" 2>&1 | sed -n 's/^Executed .* in \([0-9]*\) ms$/\1/p')
      [ -n "$ms" ] && { [ -z "$best" ] || [ "$ms" -lt "$best" ]; } && best="$ms"
    done
    printf '  slow input %s: best of three runs alone %s ms\n' "${a##*/}" "${best:-?}"
  done
}

# fuzz_one <target>: one libFuzzer run; its summary goes to logs/<target>.summary.
fuzz_one() {
  local t="$1" corpus="$build/corpus/$1" artifacts="$build/artifacts/$1" log="$build/logs/$1.log"
  # What a harness makes in the temporary folder stays in a folder of the
  # run's own, in memory where the machine has /dev/shm: the file harnesses'
  # fsyncs then cost nothing and the readers get the executions.
  export TMPDIR="$tmp_root/$t"
  rm -rf "$TMPDIR"
  mkdir -p "$corpus" "$artifacts" "$build/logs" "$TMPDIR"
  cp -n "$root/tests/fuzz/corpus/$t"/* "$corpus"/
  local args=(-timeout=1 -rss_limit_mb=2048 -malloc_limit_mb=2048 -max_len=1048576
              -max_total_time="$seconds" -print_final_stats=1 -artifact_prefix="$artifacts/")
  [ -f "$root/tests/fuzz/dict/$t.dict" ] && args+=(-dict="$root/tests/fuzz/dict/$t.dict")
  # A target's own libFuzzer flags, one a line, with the reason in comments.
  local flag options="$root/tests/fuzz/options/$t.options"
  if [ -f "$options" ]; then
    while read -r flag || [ -n "$flag" ]; do  # a last line without its newline counts too
      [[ -z "$flag" || "$flag" == \#* ]] || args+=("$flag")
    done <"$options"
  fi
  [ "$forks" -gt 0 ] && args+=(-fork="$forks")
  # Fork mode stops at the first job's end past the count.
  [ "$runs_cap" -gt 0 ] && args+=(-runs="$runs_cap")
  [ "$keep_going" = 1 ] && args+=(-ignore_crashes=1 -ignore_timeouts=1 -ignore_ooms=1)
  # A copy of the harness runs, so that a build while it fuzzes cannot
  # change the program under it (fork mode starts it again for every job).
  local bin="$TMPDIR/fuzz_$t"
  cp "$build/fuzzers/fuzz_$t" "$bin"
  local rc=0
  "$bin" "${args[@]}" "$corpus" >"$log" 2>&1 || rc=$?
  local runs cov ft found
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
  if [ "$forks" -gt 0 ]; then
    # Fork mode counts executions in its progress lines, and (kept going) a
    # job that failed ends only that job.
    runs=$(sed -n 's/^#\([0-9]*\): cov:.*/\1/p' "$log" | tail -n 1)
    local failures
    failures=$(sed -n 's/.*oom\/timeout\/crash: \([0-9]*\/[0-9]*\/[0-9]*\).*/\1/p' "$log" | tail -n 1)
    [ -n "$failures" ] && [ "$failures" != 0/0/0 ] && rc=1
    replay_slow "$t" "$bin" >"$build/logs/$t.replays"
  fi
  rm -rf "$TMPDIR"
  cov=$(grep -o 'cov: [0-9]*' "$log" | tail -n 1 | cut -d' ' -f2)
  ft=$(grep -o 'ft: [0-9]*' "$log" | tail -n 1 | cut -d' ' -f2)
  found=$(sed -n 's/.*Test unit written to \(.*\)$/\1/p' "$log" | tr '\n' ' ')
  {
    printf '%-14s %s  executions %s  cov %s  ft %s' "$t" "$([ $rc -eq 0 ] && echo ok || echo FAILED)" \
      "${runs:-?}" "${cov:-?}" "${ft:-?}"
    [ -n "$found" ] && printf '  found %s' "$found"
    [ $rc -ne 0 ] && [ -z "$found" ] && printf '  (exit %s, see %s)' "$rc" "$log"
    [ "$keep_going" = 1 ] && printf '  oom/timeout/crash %s' "${failures:-?}"
    printf '\n'
    [ -s "$build/logs/$t.replays" ] && cat "$build/logs/$t.replays"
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
