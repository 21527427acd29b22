#!/usr/bin/env bash
# Builds Quillmark and runs every test suite (unit, end-to-end, peer).
#   scripts/test.sh              the test build, all tests
#   scripts/test.sh --sanitize   the same under AddressSanitizer + UBSan
#   scripts/test.sh -- <args>    extra ctest arguments (e.g. -L unit, -R Folder)
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/env.sh"

build="$root/build/test"
opts=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUILLMARK_AUTOMATION=ON -DQUILLMARK_WERROR=ON)
ctest_args=()
while [ $# -gt 0 ]; do
  case "$1" in
    --sanitize) build="$root/build/sanitize"; opts+=(-DQUILLMARK_SANITIZE=ON) ;;
    --) shift; ctest_args=("$@"); break ;;
    *) echo "test.sh: unknown option $1" >&2; exit 2 ;;
  esac
  shift
done

ensure_setup
start=$(date +%s)
configure_build "$build" "${opts[@]}"
cmake --build "$build" -j "$jobs"
echo "test.sh: built in $(( $(date +%s) - start )) s"

export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=0:abort_on_error=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1:suppressions=$root/tests/ubsan.supp}"
cd "$build"
status=0
ctest --output-on-failure -j "$jobs" --timeout 600 "${ctest_args[@]}" || status=$?
if [ "$status" -ne 0 ]; then
  # The failures' own output again, last, where a reader of the log's tail
  # finds it rather than among the other tests' lines.
  "$root/scripts/failed_test_output.sh" Testing/Temporary || true
  exit "$status"
fi
echo "test.sh: done in $(( $(date +%s) - start )) s"
