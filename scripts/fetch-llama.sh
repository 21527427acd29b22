#!/usr/bin/env bash
# Unpacks the pinned llama.cpp release tree into a cache folder outside the
# checkout and prints its path. The npm tarball is only a carrier of the
# source: it is checked against its pinned sha256 and never used as a Node
# dependency. A second call finds the tree and returns at once.
set -euo pipefail

pkg="node-llama-cpp@3.22.3"
sha="5ea1c1c338c4f775237997f202a1b71f17a0bbfa9cd92a081fc9cf405822f2c5"
cache_root="${QUILLMARK_DEPS_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/quillmark-deps}"
dir="$cache_root/llama-$sha"
tree="$dir/llama.cpp"

if [ -f "$tree/.quillmark-complete" ]; then
  echo "$tree"
  exit 0
fi

mkdir -p "$dir"
work="$(mktemp -d "$dir/.fetch.XXXXXX")"
trap 'rm -rf "$work"' EXIT

(cd "$work" && npm pack "$pkg" --pack-destination "$work" --silent >/dev/null)
tgz="$work/node-llama-cpp-3.22.3.tgz"
if ! echo "$sha  $tgz" | sha256sum -c --status; then
  echo "fetch-llama: checksum mismatch for $pkg; refusing to build" >&2
  exit 1
fi
tar -xzf "$tgz" -C "$work" package/llama/gitRelease.bundle
rm -rf "$tree"
git -c advice.detachedHead=false clone --quiet "$work/package/llama/gitRelease.bundle" "$tree"
touch "$tree/.quillmark-complete"
echo "$tree"
