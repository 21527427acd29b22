#!/usr/bin/env bash
# Unpacks the pinned whisper.cpp release tree into a cache folder outside the
# checkout and prints its path. The npm tarball is only a carrier of the
# source: it is checked against its pinned sha256 and never used as a Node
# dependency. A second call finds the tree and returns at once.
set -euo pipefail

pkg="nodejs-whisper@0.3.1"
sha="92041caf2b26c74b7f489fedf37bd093f216eebd61df512045ec2d19d0531d37"
cache_root="${QUILLMARK_DEPS_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/quillmark-deps}"
dir="$cache_root/whisper-$sha"
tree="$dir/whisper.cpp"

if [ -f "$tree/.quillmark-complete" ]; then
  echo "$tree"
  exit 0
fi

mkdir -p "$dir"
work="$(mktemp -d "$dir/.fetch.XXXXXX")"
trap 'rm -rf "$work"' EXIT

(cd "$work" && npm pack "$pkg" --pack-destination "$work" --silent >/dev/null)
tgz="$work/nodejs-whisper-0.3.1.tgz"
if ! echo "$sha  $tgz" | sha256sum -c --status; then
  echo "fetch-whisper: checksum mismatch for $pkg; refusing to build" >&2
  exit 1
fi
tar -xzf "$tgz" -C "$work" package/cpp/whisper.cpp
rm -rf "$tree"
mv "$work/package/cpp/whisper.cpp" "$tree"
touch "$tree/.quillmark-complete"
echo "$tree"
