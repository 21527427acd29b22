#!/usr/bin/env python3
"""Every benchmark's output goes through here on its way to
bench/results/<name>.txt (scripts/bench.sh pipes it in):

    <benchmark> | bench_record.py <name> <build folder> <results folder>

The output is shown as it comes and then written under a header: whether
the machine was busy (its first line), the commit, the build type, the
cores, the load average before and after, and each baseline's exact
command ("baseline command:" lines of the output, moved up), the
versions of the programs it ran, and what the two sides of a comparison do
("comparison:" lines, moved up). A machine is busy when its one-minute
load average at the start is above a quarter of its cores; the summary
marks such a file's figures as noisy. The ratio lines of the run before, if
the file had one, are kept at the end as comments ("# before: ..."), so a
change's figures stand beside the ones it changed."""
import datetime
import os
import re
import shlex
import subprocess
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]


def load_average():
    return [float(x) for x in Path("/proc/loadavg").read_text().split()[:3]]


def run(argv):
    try:
        return subprocess.run(argv, capture_output=True, text=True, timeout=30).stdout.strip()
    except (OSError, subprocess.SubprocessError):
        return ""


def commit():
    head = run(["git", "-C", str(ROOT), "rev-parse", "--short=12", "HEAD"]) or "unknown"
    branch = run(["git", "-C", str(ROOT), "rev-parse", "--abbrev-ref", "HEAD"])
    dirty = run(["git", "-C", str(ROOT), "status", "--porcelain", "--untracked-files=no"])
    return f"{head} ({branch}{', with local changes' if dirty else ''})"


def cache_value(build, key):
    try:
        for line in (Path(build) / "CMakeCache.txt").read_text().splitlines():
            if line.startswith(key + ":"):
                return line.split("=", 1)[1]
    except OSError:
        pass
    return ""


def tree_version(build, key, kind):
    tree = cache_value(build, key)
    if not tree:
        return f"{kind}: unknown tree"
    head = run(["git", "-C", tree, "log", "-1", "--format=%h"])
    pin = re.search(r"-([0-9a-f]{12})[0-9a-f]*/", tree + "/")
    return f"{kind}: {Path(tree).name} tree{' ' + head if head else ''} (pinned source {pin.group(1) if pin else tree})"


def package(name):
    v = run(["dpkg-query", "-W", "-f=${Version}", name])
    return f"{name} {v}" if v else f"{name} not installed"


def first_line(argv):
    return (run(argv).splitlines() or ["unknown"])[0]


def program_versions(build, program):
    """The versions that matter for a baseline run with `program`."""
    name = Path(program).name
    if name in ("llama-bench", "llama-mtmd-cli", "rpc-server", "ggml-rpc-server"):
        return [tree_version(build, "QUILLMARK_LLAMA_DIR", "llama.cpp")]
    if name == "whisper-cli":
        return [tree_version(build, "QUILLMARK_WHISPER_DIR", "whisper.cpp"),
                tree_version(build, "QUILLMARK_LLAMA_DIR", "its ggml from llama.cpp")]
    if name in ("cp", "cat", "sha256sum", "b2sum", "find"):
        return [first_line([name, "--version"])]
    if name in ("curl", "wrk"):
        return [first_line([name, "--version"])]
    if name == "node":
        return [f"node {first_line(['node', '--version'])}"]
    if name.startswith("python3"):
        return [f"python3 {first_line([program, '--version'])}"]
    return []


def baseline_program(command):
    """The program a "baseline command:" runs, past env and its settings."""
    try:
        words = shlex.split(command)
    except ValueError:
        words = command.split()
    i = 0
    if words and Path(words[0]).name == "env":
        i = 1
        while i < len(words) and ("=" in words[i] or words[i].startswith("-")):
            i += 1
    return words[i] if i < len(words) else ""


RATIO_LINE = re.compile(r"^[^#].* ratio(?: \([^)]*\))?(?: threads \d+)?: ")


def run_before(path):
    """The previous run's header facts and ratio lines, as comment lines."""
    try:
        lines = path.read_text().splitlines()
    except OSError:
        return []
    facts = {}
    for line in lines:
        m = re.match(r"^# (started|commit|build): (.*)$", line)
        if m and m.group(1) not in facts:
            facts[m.group(1)] = m.group(2)
    ratios = [line for line in lines if RATIO_LINE.match(line)]
    if not ratios:
        return []
    state = "no header"
    if lines and re.match(r"^# (busy|quiet) machine:", lines[0]):
        state = "busy" if lines[0].startswith("# busy") else "quiet"
    out = ["", f"# the run before: started {facts.get('started', 'unknown')}, commit {facts.get('commit', 'unknown')},"
               f" {facts.get('build', 'unknown build')}, {state}"]
    return out + ["# before: " + line for line in ratios]


def main():
    if len(sys.argv) != 4:
        sys.exit("usage: bench_record.py <name> <build folder> <results folder>")
    name, build, results = sys.argv[1:]
    cores = os.cpu_count() or 1
    affinity = sorted(os.sched_getaffinity(0))
    before = load_average()
    started = datetime.datetime.now().astimezone()
    body, commands, versions, comparisons = [], [], [], []
    for line in sys.stdin:
        sys.stdout.write(line)
        sys.stdout.flush()
        line = line.rstrip("\n")
        if line.startswith("baseline command: "):
            if line not in commands:
                commands.append(line)
        elif line.startswith("baseline version: "):
            if line not in versions:
                versions.append(line)
        elif line.startswith("comparison: "):
            if line not in comparisons:
                comparisons.append(line)
        else:
            body.append(line)
    after = load_average()
    limit = cores / 4
    busy = before[0] > limit
    head = [f"# {'busy' if busy else 'quiet'} machine: load average {before[0]:.2f} at the start"
            f" {'is above' if busy else 'within'} {limit:.2f} (a quarter of {cores} cores)"
            f"{': noisy figures' if busy else ''}",
            f"# benchmark: {name}",
            f"# started: {started.isoformat(timespec='seconds')}",
            f"# commit: {commit()}",
            f"# build: {cache_value(build, 'CMAKE_BUILD_TYPE') or 'unknown'} ({build})",
            f"# cores: {cores} online, {len(affinity)} this run may use"
            f" ({affinity[0]}-{affinity[-1]})" if affinity else f"# cores: {cores}",
            f"# load average before: {' '.join(f'{x:.2f}' for x in before)}",
            f"# load average after: {' '.join(f'{x:.2f}' for x in after)}"]
    seen = set()
    for c in commands:
        head.append("# " + c)
        program = baseline_program(c[len("baseline command: "):])
        for v in program_versions(build, program):
            if v not in seen:
                seen.add(v)
                versions.append("baseline version: " + v)
    head += ["# " + v for v in versions]
    head += ["# " + c for c in comparisons]
    if not commands:
        head.append("# baseline command: none (the benchmark compares two ways of its own)")
    out = Path(results) / f"{name}.txt"
    previous = run_before(out)
    out.write_text("\n".join(head + body + previous) + "\n")


if __name__ == "__main__":
    main()
