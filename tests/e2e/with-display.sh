#!/usr/bin/env bash
# Runs a command under Xvfb and a private session bus, with a temporary HOME
# and XDG folders. QUILLMARK_SNAPSHOT_DIR, when set, is created and emptied
# of pictures first.
#   with-display.sh <command> [args...]
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
tmp="$(mktemp -d)"
# A web process that is still ending may write into the folders for a moment
# after the command returns: the clean-up retries and never decides the exit
# code.
cleanup() {
  for _ in 1 2 3 4 5; do rm -rf "$tmp" 2>/dev/null && return 0; sleep 0.2; done
  echo "with-display.sh: could not remove $tmp" >&2
}
trap 'cleanup || true' EXIT
mkdir -p "$tmp/home" "$tmp/data" "$tmp/config" "$tmp/cache" "$tmp/run"
chmod 700 "$tmp/run"
if [ -n "${QUILLMARK_SNAPSHOT_DIR:-}" ]; then
  mkdir -p "$QUILLMARK_SNAPSHOT_DIR"
  rm -f "$QUILLMARK_SNAPSHOT_DIR"/*.png
fi
export HOME="$tmp/home" XDG_DATA_HOME="$tmp/data" XDG_CONFIG_HOME="$tmp/config" XDG_CACHE_HOME="$tmp/cache"
export XDG_RUNTIME_DIR="$tmp/run" NO_AT_BRIDGE=1 GTK_A11Y=none
# GTK's settings in memory: the private bus has no settings service.
export GSETTINGS_BACKEND=memory
# No GL shader cache on disk: nothing for a late process to write there.
export MESA_SHADER_CACHE_DISABLE=true
unset WEBKIT_INSPECTOR_SERVER
# xvfb-run stops its server without waiting for it, and the server removes
# its lock and socket files as it ends: a test started at that moment on the
# same number could lose its socket file to the ending server (a sandboxed
# web process reaches the display only through that file). So each run
# starts its search at a number of its own, notes the number it got, and
# returns only once that server is gone.
status=0
xvfb-run -a -n $(( 100 + RANDOM % 800 )) -s "-screen 0 1280x800x24" \
  bash -c 'echo "${DISPLAY#:}" > "$0"; exec "$@"' "$tmp/display" \
  dbus-run-session --config-file="$here/session-noact.conf" -- "$@" || status=$?
number="$(cat "$tmp/display" 2>/dev/null || true)"
if [ -n "$number" ]; then
  for _ in $(seq 1 100); do
    [ -e "/tmp/.X$number-lock" ] || break
    sleep 0.05
  done
fi
exit "$status"
