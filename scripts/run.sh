#!/usr/bin/env bash
# Builds Quillmark (release build) and starts the desktop application.
# Arguments are passed on to the application (files to open, deep links).
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/env.sh"

build="$root/build/release"
ensure_setup
configure_build "$build" -DCMAKE_BUILD_TYPE=Release -DQUILLMARK_BUILD_TESTS=OFF -DQUILLMARK_BUILD_BENCH=OFF
cmake --build "$build" -j "$jobs" --target quillmark
exec "$build/app/quillmark" "$@"
