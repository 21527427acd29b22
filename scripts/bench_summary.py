#!/usr/bin/env python3
"""Writes bench/results/SUMMARY.md from the results files beside it: one
row per ratio line (bench/report.hpp gives their form), with ours, the
baseline, the ratio, the goal and whether it is met, and whether the
file's run was noisy (bench_record.py's first line) or has no header, and
the same figure's ratio in the run before ("# before:" lines) where the
file keeps one.

    bench_summary.py [results folder]   (default: bench/results)"""
import re
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]

RATIO = re.compile(r"^(?P<figure>.+?) ratio(?: \((?P<legacy>[^)]*)\))?(?P<threads> threads \d+)?: (?P<ratio>[0-9.]+|n/a)"
                   r"(?: \((?P<direction>above 1: ours is faster|ours / baseline [a-z ]+)"
                   r"; ours (?P<ours>-?[0-9.]+) (?P<ours_unit>[^,]*), baseline (?P<base>-?[0-9.]+) (?P<base_unit>[^)]*)\))?"
                   r"(?P<rest>.*)$")

ENGINES = ("stt", "tts", "image", "mesh", "ocr")
TRANSFERS = {
    "download": r".",
    "updater": r"^updater download",
    "folder-sync": r"^folder_sync_(copy|move)_",
    "round-trip": r"^round_trip_",
    "media": r"^lora_save",
    "python-job": r"^job_1gib",
    "shell-plugins": r"^http plugin fetch",
    "decision": r"^split",
    "ml-support": r"^F16 to F32",
    "ipc": r"(raw body|raw reply|^stream)",
    "job-output": r".",
}


def goal(bench, figure):
    """(the least ratio, what it is) for a figure, or None; a least ratio of
    None sets a figure beside its baseline without a goal, and says why."""
    if bench == "stt" and "whisper-cli -fa " in figure:
        # Our engine leaves flash attention off for its precision: the CPU
        # kernel sums float16 values in float16. The -nfa run is the like one.
        return None, "none: the baseline's attention sums in float16"
    if bench == "generation" and re.search(r"\b(pp512|tg128)\b", figure):
        return 0.97, "0.97 of llama-bench"
    if bench == "pool" and re.search(r"\b(pp512|tg128)\b", figure):
        return 0.9, "0.9 of llama-bench --rpc"
    if bench == "pool" and figure.startswith("pool round trip"):
        return 1 / 1.5, "at most 1.5x direct tcp"
    if bench == "shell-plugins" and figure.startswith("websocket plugin echoes"):
        # The page's bridge to the plugin and back against a client in the
        # same process as its socket: half of its rate is the goal.
        return 0.5, "0.5 of node ws"
    if bench in ENGINES and not figure.startswith("paddle load"):
        return 1.0, "as fast as the reference"
    if bench in TRANSFERS and re.search(TRANSFERS[bench], figure):
        return 0.9, "0.9 of the plain tool"
    return None


def state(lines):
    if not lines or not re.match(r"^# (busy|quiet) machine:", lines[0]):
        return "no header"
    return "noisy" if lines[0].startswith("# busy") else "quiet"


def figure_of(m):
    return m["figure"] + (m["threads"] or "")


def ratios_before(lines):
    """figure -> ratio of the run before, from the "# before:" lines."""
    out = {}
    for line in lines:
        if line.startswith("# before: "):
            m = RATIO.match(line[len("# before: "):])
            if m:
                out[figure_of(m)] = m["ratio"]
    return out


def rows(folder):
    for path in sorted(Path(folder).glob("*.txt")):
        bench = path.stem
        lines = path.read_text().splitlines()
        run = state(lines)
        earlier = ratios_before(lines)
        for line in lines:
            if line.startswith("#"):
                continue
            m = RATIO.match(line)
            if not m:
                continue
            figure = figure_of(m)
            g = goal(bench, figure)
            ratio = m["ratio"]
            # Files from before the one form: "x ratio (a / b) threads N: r".
            direction = m["direction"] or (f"not given ({m['legacy']})" if m["legacy"] else "not given")
            if g is None or g[0] is None:
                met = ""
            elif ratio == "n/a":
                met = "no figure"
            elif not m["direction"]:
                met = "cannot tell"
            elif m["direction"] != "above 1: ours is faster":
                met = "not a speed"
            else:
                met = "met" if float(ratio) >= g[0] else "not met"
            yield dict(bench=bench, figure=figure,
                       ours=f"{m['ours']} {m['ours_unit']}" if m["ours"] else "",
                       base=f"{m['base']} {m['base_unit']}" if m["base"] else "",
                       ratio=ratio, before=earlier.get(figure, ""), direction=direction, goal=g[1] if g else "",
                       met=met, run=run)


def main():
    folder = Path(sys.argv[1]) if len(sys.argv) > 1 else ROOT / "bench" / "results"
    table = list(rows(folder))
    out = ["# Benchmark summary", "",
           "Written by scripts/bench_summary.py from the results files beside it. Ratios read as their",
           "direction says (\"above 1: ours is faster\"); a goal is the least ratio. Run: \"quiet\" when the",
           "machine's load average at the start was within a quarter of its cores, \"noisy\" when above,",
           "\"no header\" for a file written before results carried one (its build and load are unknown).",
           "\"before\": the same figure's ratio in the file's run before, where it keeps one.", "",
           "| benchmark | figure | ours | baseline | ratio | before | direction | goal | met | run |",
           "|---|---|---|---|---|---|---|---|---|---|"]
    for r in table:
        out.append(f"| {r['bench']} | {r['figure']} | {r['ours']} | {r['base']} | {r['ratio']} | {r['before']} |"
                   f" {r['direction']} |"
                   f" {r['goal']} | {r['met']} | {r['run']} |")
    counted = [r for r in table if r["goal"] and not r["goal"].startswith("none:")]
    met = sum(r["met"] == "met" for r in counted)
    out += ["", f"{len(table)} figures, {len(counted)} with a goal: {met} met"
                f" ({sum(r['met'] == 'met' and r['run'] == 'quiet' for r in counted)} of them on a quiet machine)."]
    below = [r for r in counted if r["met"] == "not met"]
    if below:
        out += ["", "Below their goal:", ""]
        out += [f"- {r['bench']}: {r['figure']}: {r['ratio']} (goal {r['goal']}{', noisy' if r['run'] != 'quiet' else ''})"
                for r in below]
    (folder / "SUMMARY.md").write_text("\n".join(out) + "\n")


if __name__ == "__main__":
    main()
