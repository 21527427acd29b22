#!/usr/bin/env bash
# Builds and runs the local-server benchmark; keeps its output in
# bench/results/mcp.txt.   bench/mcp/run.sh [seconds per wrk run]
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/../../scripts/env.sh"
build="$root/build/test"
[ -f "$build/build.ninja" ] || configure_build "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build "$build" -j "$jobs" --target mcp_bench
mkdir -p "$root/bench/results"
"$build/bench/mcp/mcp_bench" "${1:-5}" | tee "$root/bench/results/mcp.txt"
