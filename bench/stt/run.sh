#!/usr/bin/env bash
# run.sh <stt_bench> <whisper.cpp tree> <jobs> <llama.cpp tree> [threads...]
# Times the speech engine against whisper.cpp's own greedy path: whisper-cli
# (-bs 1 -bo 1 -nf: no temperature fallback; -nt: no timestamps, so the
# 30 s of audio is one window and one encode) built here from the same tree
# on llama.cpp's ggml, the ggml our engine links (whisper.cpp's bundled ggml
# is an older release, and a cli built on it measures ggml versions, not the
# two front ends), on the model file our loader streams and the same audio,
# at 2 and 4 threads and at every core unless threads are given.
#
# Both sides are timed the same way: the first window of a fresh process
# after an untimed run that warms the file cache, per-run figures from
# whisper.cpp's own counters (mel, one encode, the decoder per single-token
# run), and our decoder runs exactly as many single-token steps at the same
# positions as whisper-cli did. Five rounds alternate the sides; each keeps
# its best. Our engine runs without flash attention: the cli's -nfa run is
# the like-for-like one, its -fa run (whisper-cli's default) is set beside
# it too. Model files live in a temporary folder removed at the end.
#
# What the figures time is whisper.cpp's own code on both sides: the engine
# streams its model into whisper.cpp, and the mel, the encoder and each
# decoder step are whisper.cpp's functions on the same ggml, built with the
# same flags (the hot ggml kernels disassemble the same in both programs).
# Our own code runs only between the timed calls (the argmax, as the cli's
# sampling does), so these rows show how the engine drives whisper.cpp and
# the machine's spread between runs: on this machine's virtual cores that
# spread is several percent within one run.
#
# The cli's ggml is configured as ours is: llama.cpp's build turns on
# GGML_LLAMAFILE (tinyBLAS matrix products), whisper.cpp's leaves ggml's own
# default, off, and without it the cli's encoder ran 1.2x to 2.1x slower on
# the same graph. Both sides print ggml's CPU backend features and the run
# stops if they differ, so no other build option can split them unseen.
set -euo pipefail
bench="$1"; tree="$2"; jobs="${3:-3}"; llama="$4"; shift 4
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
threads=("$@"); [ ${#threads[@]} -eq 0 ] && threads=(2 4 "$(nproc)")
rounds="${QUILLMARK_STT_ROUNDS:-5}"
work="$(mktemp -d /tmp/quill-stt-bench.XXXXXX)"
trap 'rm -rf "$work"' EXIT

# WHISPER_CLI: a whisper-cli already built this way from the same trees.
if [ -n "${WHISPER_CLI:-}" ]; then cli="$WHISPER_CLI"; else
mkdir "$work/src"
for entry in "$tree"/* "$tree"/.[!.]*; do
  [ -e "$entry" ] && [ "$(basename "$entry")" != ggml ] && cp -r "$entry" "$work/src/"
done
ln -s "$llama/ggml" "$work/src/ggml"
cmake -S "$work/src" -B "$work/cli" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_SHARED_LIBS=OFF \
  -DWHISPER_BUILD_EXAMPLES=ON -DWHISPER_BUILD_TESTS=OFF -DWHISPER_BUILD_SERVER=OFF -DWHISPER_SDL2=OFF \
  -DGGML_OPENMP=OFF -DGGML_NATIVE=ON -DGGML_LLAMAFILE=ON >/dev/null
cmake --build "$work/cli" --target whisper-cli -j "$jobs" >/dev/null
cli="$work/cli/bin/whisper-cli"
fi

"$bench" write "$work"
cli_args=(-m "$work/model.bin" -f "$work/audio.wav" -bs 1 -bo 1 -nf -nt -l en)
# Prints the single-token decode count of a whisper-cli log.
steps_of() { sed -n 's/.*decode time = *[0-9.]* ms \/ *\([0-9]*\) runs.*/\1/p' "$1"; }
# Prints the CPU backend's features from the whisper system-info line on its
# input, up to the next backend's ("| NAME : ").
cpu_features() { { grep -o 'CPU : .*' || true; } | head -n 1 | sed -E 's/ \| [^|=]+ : .*//; s/ *\|? *$//'; }
ours_info="$("$bench" features)" || { echo "stt: $bench features failed" >&2; exit 1; }
ours_features="$(cpu_features <<<"$ours_info")"
# -d 100: too short a window to encode; the cli loads and prints its system info.
"$cli" "${cli_args[@]}" -t 1 -d 100 >/dev/null 2>"$work/cli-features.txt" || true
cli_features="$(cpu_features <"$work/cli-features.txt")"
if [ -z "$ours_features" ] || [ "$ours_features" != "$cli_features" ]; then
  echo "stt: whisper-cli's ggml is not built as ours:" >&2
  echo "  ours:        ${ours_features:-none}" >&2
  echo "  whisper-cli: ${cli_features:-none}" >&2
  exit 1
fi
echo "baseline version: ggml CPU backend of both sides: $ours_features"
for t in "${threads[@]}"; do
  for fa in -nfa -fa; do
    echo "baseline command: $cli ${cli_args[*]} -t $t $fa"
    "$cli" "${cli_args[@]}" -t "$t" "$fa" -np >/dev/null 2>&1 || true
  done
  "$bench" time "$work" "$t" 8 >/dev/null
  for r in $(seq "$rounds"); do
    for fa in -nfa -fa; do
      "$cli" "${cli_args[@]}" -t "$t" "$fa" >/dev/null 2>"$work/cli-t$t$fa-$r.txt"
      steps=$(steps_of "$work/cli-t$t$fa-$r.txt")
      [ -n "$steps" ] || { echo "stt: whisper-cli gave no decode figure:" >&2; cat "$work/cli-t$t$fa-$r.txt" >&2; exit 1; }
      "$bench" time "$work" "$t" "$steps" >"$work/ours-t$t$fa-$r.txt"
    done
  done
  /usr/bin/python3 - "$here/.." "$work" "$t" "$rounds" <<'PY'
import re, sys
sys.path.insert(0, sys.argv[1])
from report import time_ratio
work, t, rounds = sys.argv[2], sys.argv[3], int(sys.argv[4])
def grab(pat, text):
    m = re.search(pat, text)
    return float(m.group(1)) if m else None
for fa in ("-nfa", "-fa"):
    cli, ours = [], []
    for r in range(1, rounds + 1):
        c = open(f"{work}/cli-t{t}{fa}-{r}.txt").read()
        o = open(f"{work}/ours-t{t}{fa}-{r}.txt").read()
        encodes = grab(r"encode time =\s*[\d.]+ ms /\s*(\d+) runs", c)
        if encodes != 1:
            sys.exit(f"stt: whisper-cli {fa} encoded {encodes} windows, not one")
        cli.append(dict(mel=grab(r"mel time =\s*([\d.]+) ms", c),
                        enc=grab(r"encode time =\s*[\d.]+ ms /\s*\d+ runs \(\s*([\d.]+) ms per run\)", c),
                        dec=grab(r"decode time =\s*[\d.]+ ms /\s*\d+ runs \(\s*([\d.]+) ms per run\)", c),
                        steps=grab(r"decode time =\s*[\d.]+ ms /\s*(\d+) runs", c)))
        ours.append(dict(mel=grab(rf"ours_t{t}_mel_ms ([\d.]+)", o), enc=grab(rf"ours_t{t}_encode_ms ([\d.]+)", o),
                         dec=grab(rf"ours_t{t}_decode_ms ([\d.]+)", o), steps=grab(rf"ours_t{t}_steps (\d+)", o)))
    for side in (cli, ours):
        for x in side:
            x["window"] = x["mel"] + x["enc"] + x["dec"] * x["steps"]
    best = lambda side, k: min(x[k] for x in side)
    steps = int(cli[0]["steps"])
    print(f"whisper-cli {fa} threads {t}: mel {best(cli, 'mel'):.1f} ms, encoder {best(cli, 'enc'):.1f} ms, "
          f"decoder {best(cli, 'dec'):.2f} ms/token over {steps} steps, window {best(cli, 'window'):.0f} ms "
          f"(best of {rounds})")
    print(f"ours beside whisper-cli {fa} threads {t}: mel {best(ours, 'mel'):.1f} ms, encoder {best(ours, 'enc'):.1f} ms, "
          f"decoder {best(ours, 'dec'):.2f} ms/token over the same steps, window {best(ours, 'window'):.0f} ms")
    for key, what, unit in (("mel", "mel", "ms"), ("enc", "encoder", "ms"), ("dec", "decoder per token", "ms"),
                            ("window", "30 s window", "ms")):
        print(time_ratio(f"stt {what} vs whisper-cli {fa} t{t}", best(ours, key), best(cli, key), unit))
PY
done
