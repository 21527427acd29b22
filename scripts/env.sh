# Shared settings of the build scripts (sourced, not run).
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
jobs="${QUILLMARK_JOBS:-$(nproc)}"
# One compiler cache for every build folder and every run on this machine.
export CCACHE_DIR="${CCACHE_DIR:-${XDG_CACHE_HOME:-$HOME/.cache}/ccache}"
export CCACHE_NOHASHDIR=true
# Paths under the checkout are hashed relative to it, so two checkouts of the
# tree share their cached objects.
export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$root}"
export CCACHE_MAXSIZE="${CCACHE_MAXSIZE:-5G}"

# ensure_setup [setup.sh options...]
ensure_setup() {
  [ "${QUILLMARK_SKIP_SETUP:-0}" = 1 ] && return 0
  if [ "$(id -u)" -eq 0 ]; then
    "$root/scripts/setup.sh" "$@"
  else
    sudo "$root/scripts/setup.sh" "$@"
  fi
}

# configure_build <folder> [cmake options...]
configure_build() {
  local dir="$1"; shift
  cmake -S "$root" -B "$dir" -G Ninja "$@" >/dev/null
}
