"""The lines every benchmark prints for scripts/bench_summary.py to read
(bench/report.hpp has the same for the C++ benchmarks):

  <figure> ratio: R (above 1: ours is faster; ours V unit, baseline B unit)
  <figure> ratio: R (ours / baseline memory; ours V unit, baseline B unit)
  baseline command: <the program and arguments the baseline ran with>
"""
import shlex

FASTER = "above 1: ours is faster"


def figure_text(v):
    a = abs(v)
    decimals = 0 if a >= 1000 else 1 if a >= 100 else 2 if a >= 10 else 3 if a >= 1 else 4
    return f"{v:.{decimals}f}"


def ratio_line(figure, ratio, direction, ours, baseline, unit):
    r = figure_text(ratio) if ours > 0 and baseline > 0 else "n/a"
    return (f"{figure} ratio: {r} ({direction}; ours {figure_text(ours)} {unit}, "
            f"baseline {figure_text(baseline)} {unit})")


def rate_ratio(figure, ours, baseline, unit):
    """A rate: more is faster."""
    return ratio_line(figure, ours / baseline if baseline > 0 else 0, FASTER, ours, baseline, unit)


def time_ratio(figure, ours, baseline, unit):
    """A time: less is faster."""
    return ratio_line(figure, baseline / ours if ours > 0 else 0, FASTER, ours, baseline, unit)


def share_ratio(figure, ours, baseline, unit, quantity):
    """Anything else, ours over the baseline's."""
    return ratio_line(figure, ours / baseline if baseline > 0 else 0, f"ours / baseline {quantity}", ours, baseline,
                      unit)


def baseline_command(argv):
    return "baseline command: " + " ".join(shlex.quote(str(a)) for a in argv)
