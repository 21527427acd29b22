#!/usr/bin/env bash
# Runs a command on a private session bus of its own, with a temporary HOME:
#   with_secret_service.sh unlocked|locked|absent <command> [args...]
# "unlocked" and "locked" start gnome-keyring-daemon's Secret Service on the
# bus with an unlocked login keyring (the locked case locks it from the
# test); "absent" leaves the bus without one. The bus activates nothing, so
# no unlock prompt or other service can appear. The command sees the mode in
# QUILL_KEYRING_MODE.
set -euo pipefail

if [ "${1:-}" = "--inside" ]; then
  shift
  mode="$1"; shift
  daemon_pid=""
  cleanup() { [ -n "$daemon_pid" ] && kill "$daemon_pid" 2>/dev/null || true; }
  trap cleanup EXIT
  if [ "$mode" != absent ]; then
    printf '%s' "keyring-test-password" | gnome-keyring-daemon --unlock --components=secrets >/dev/null
    for _ in $(seq 1 100); do
      if dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
           org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null | grep -q 'boolean true'; then
        break
      fi
      sleep 0.1
    done
    daemon_pid="$(dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
      org.freedesktop.DBus.GetConnectionUnixProcessID string:org.freedesktop.secrets 2>/dev/null |
      awk '/uint32/ {print $2}')"
    if [ -z "$daemon_pid" ]; then
      echo "with_secret_service.sh: the Secret Service did not appear on the bus" >&2
      exit 1
    fi
  fi
  export QUILL_KEYRING_MODE="$mode"
  status=0
  "$@" || status=$?
  exit "$status"
fi

mode="${1:?usage: with_secret_service.sh unlocked|locked|absent <command> [args...]}"
shift
case "$mode" in unlocked|locked|absent) ;; *) echo "with_secret_service.sh: unknown mode $mode" >&2; exit 2 ;; esac

tmp="$(mktemp -d "${TMPDIR:-/tmp}/quill-keyring.XXXXXX")"
trap 'rm -rf "$tmp"' EXIT
export HOME="$tmp/home"
export XDG_DATA_HOME="$HOME/.local/share" XDG_CONFIG_HOME="$HOME/.config" XDG_CACHE_HOME="$HOME/.cache"
export XDG_RUNTIME_DIR="$tmp/run"
mkdir -p "$XDG_DATA_HOME" "$XDG_CONFIG_HOME" "$XDG_CACHE_HOME" "$XDG_RUNTIME_DIR"
chmod 700 "$XDG_RUNTIME_DIR"
unset DISPLAY WAYLAND_DISPLAY GNOME_KEYRING_CONTROL

cat > "$tmp/session.conf" <<CONF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-BUS Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:dir=$tmp</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
CONF

status=0
dbus-run-session --config-file="$tmp/session.conf" -- bash "${BASH_SOURCE[0]}" --inside "$mode" "$@" 2> >(grep -v 'Failed to set fd limit' >&2) || status=$?
exit "$status"
