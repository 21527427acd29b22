#!/usr/bin/env bash
# Runs one end-to-end script under Xvfb and a private session bus, with a
# temporary HOME and XDG folders.
#   run-e2e.sh <script.mjs> <executable> <artefact-folder> [args...]
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
script="$1"; exe="$2"; artefacts="$3"; shift 3
tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT
mkdir -p "$tmp/home" "$tmp/data" "$tmp/config" "$tmp/cache" "$tmp/run" "$artefacts"
chmod 700 "$tmp/run"
rm -f "$artefacts"/*.png
export HOME="$tmp/home" XDG_DATA_HOME="$tmp/data" XDG_CONFIG_HOME="$tmp/config" XDG_CACHE_HOME="$tmp/cache"
export XDG_RUNTIME_DIR="$tmp/run" NO_AT_BRIDGE=1 GTK_A11Y=none QUILLMARK_SNAPSHOT_DIR="$artefacts"
unset WEBKIT_INSPECTOR_SERVER
exec xvfb-run -a -s "-screen 0 1280x800x24" \
  dbus-run-session --config-file="$here/session-noact.conf" -- \
  node "$script" "$exe" "$artefacts" "$@"
