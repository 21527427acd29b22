#!/usr/bin/env bash
# Builds the home server's benchmark host and runs the fan-out benchmark
# against the ws broadcast baseline; keeps its output in
# bench/results/home-fanout.txt.   bench/home/run.sh [build folder]
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/../../scripts/env.sh"
build="${1:-$root/build/test}"
[ -f "$build/build.ninja" ] || configure_build "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build "$build" -j "$jobs" --target home_host
mkdir -p "$root/bench/results"
node "$root/bench/home/fanout.mjs" "$build/bench/home/home_host" | tee "$root/bench/results/home-fanout.txt"
