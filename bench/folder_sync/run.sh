#!/usr/bin/env bash
# Runs the Folder Sync move benchmark and keeps its output in
# bench/results/folder-sync.txt.
#   bench/folder_sync/run.sh [build folder] [--quick]
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
build="${1:-$root/build/test}"
shift || true
ninja -C "$build" -j "${QUILLMARK_JOBS:-2}" folder_sync_bench >/dev/null
"$build/bench/folder_sync/folder_sync_bench" "$@" | tee "$root/bench/results/folder-sync.txt"
