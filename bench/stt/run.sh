#!/usr/bin/env bash
# run.sh <stt_bench> <whisper.cpp tree> <jobs> <llama.cpp tree>
# Times the speech engine against whisper.cpp's own greedy path: whisper-cli
# (-bs 1 -bo 1, no temperature fallback) built here from the same tree on
# llama.cpp's ggml, the ggml our engine links (whisper.cpp's bundled ggml is
# an older release, and a cli built on it measures ggml versions, not the
# two front ends), on the model file our loader streams and the same 30 s of
# audio, at 4 threads and at all cores (at most 8). Our engine runs without
# flash attention, so the cli is timed with -nfa beside it and with -fa for
# reference. Prints figures and ratios (baseline / ours: above 1 means ours
# is faster). Model files live in a temporary folder removed at the end.
set -euo pipefail
bench="$1"; tree="$2"; jobs="${3:-3}"; llama="$4"
work="$(mktemp -d /tmp/quill-stt-bench.XXXXXX)"
trap 'rm -rf "$work"' EXIT
all=$(nproc); [ "$all" -gt 8 ] && all=8

# WHISPER_CLI: a whisper-cli already built this way from the same trees.
if [ -n "${WHISPER_CLI:-}" ]; then cli="$WHISPER_CLI"; else
mkdir "$work/src"
for entry in "$tree"/* "$tree"/.[!.]*; do
  [ -e "$entry" ] && [ "$(basename "$entry")" != ggml ] && cp -r "$entry" "$work/src/"
done
ln -s "$llama/ggml" "$work/src/ggml"
cmake -S "$work/src" -B "$work/cli" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_SHARED_LIBS=OFF \
  -DWHISPER_BUILD_EXAMPLES=ON -DWHISPER_BUILD_TESTS=OFF -DWHISPER_BUILD_SERVER=OFF -DWHISPER_SDL2=OFF \
  -DGGML_OPENMP=OFF -DGGML_NATIVE=ON >/dev/null
cmake --build "$work/cli" --target whisper-cli -j "$jobs" >/dev/null
cli="$work/cli/bin/whisper-cli"
fi

"$bench" "$work" 4 "$all" | tee "$work/ours.txt" | grep -v '^ours_t'
for t in 4 "$all"; do
  for fa in -nfa -fa; do
    # A first run warms the file cache; the second is timed.
    "$cli" -m "$work/model.bin" -f "$work/audio.wav" -bs 1 -bo 1 -nf -l en -t "$t" "$fa" -np >/dev/null 2>&1 || true
    "$cli" -m "$work/model.bin" -f "$work/audio.wav" -bs 1 -bo 1 -nf -l en -t "$t" "$fa" >/dev/null 2>"$work/cli.txt"
    /usr/bin/python3 - "$work/cli.txt" "$work/ours.txt" "$t" "$fa" <<'PY'
import re, sys
cli, ours, t, fa = open(sys.argv[1]).read(), open(sys.argv[2]).read(), sys.argv[3], sys.argv[4]
def grab(pat, text):
    m = re.search(pat, text)
    return float(m.group(1)) if m else None
enc = grab(r"encode time =\s*([\d.]+) ms", cli)
mel = grab(r"mel time =\s*([\d.]+) ms", cli)
dec = grab(r"decode time =\s*[\d.]+ ms /\s*\d+ runs \(\s*([\d.]+) ms per run\)", cli)
o_enc = grab(rf"ours_t{t}_encoder_ms ([\d.]+)", ours)
o_dec = grab(rf"ours_t{t}_decode_ms_per_token ([\d.]+)", ours)
o_mel = grab(rf"ours_t{t}_mel_ms ([\d.]+)", ours)
print(f"whisper-cli {fa} threads {t}: mel {mel} ms, encoder {enc} ms, decoder {dec} ms/token")
if enc and o_enc: print(f"encoder ratio (whisper-cli {fa} / ours) threads {t}: {enc / o_enc:.2f}")
if dec and o_dec: print(f"decode per token ratio (whisper-cli {fa} / ours) threads {t}: {dec / o_dec:.2f}")
if mel and o_mel: print(f"mel ratio (whisper-cli {fa} / ours) threads {t}: {mel / o_mel:.2f}")
PY
  done
done
