// The lines every benchmark prints for scripts/bench_summary.py to read
// (bench/report.hpp has the same for the C++ benchmarks):
//   <figure> ratio: R (above 1: ours is faster; ours V unit, baseline B unit)
//   <figure> ratio: R (ours / baseline memory; ours V unit, baseline B unit)
//   baseline command: <the program and arguments the baseline ran with>

export const FASTER = 'above 1: ours is faster';

export function figureText(v) {
  const a = Math.abs(v);
  return v.toFixed(a >= 1000 ? 0 : a >= 100 ? 1 : a >= 10 ? 2 : a >= 1 ? 3 : 4);
}

export function ratioLine(figure, ratio, direction, ours, baseline, unit) {
  const r = ours > 0 && baseline > 0 ? figureText(ratio) : 'n/a';
  return `${figure} ratio: ${r} (${direction}; ours ${figureText(ours)} ${unit}, baseline ${figureText(baseline)} ${unit})`;
}

// A rate: more is faster.
export const rateRatio = (figure, ours, baseline, unit) =>
  ratioLine(figure, baseline > 0 ? ours / baseline : 0, FASTER, ours, baseline, unit);
// A time: less is faster.
export const timeRatio = (figure, ours, baseline, unit) =>
  ratioLine(figure, ours > 0 ? baseline / ours : 0, FASTER, ours, baseline, unit);
// Anything else, ours over the baseline's.
export const shareRatio = (figure, ours, baseline, unit, quantity) =>
  ratioLine(figure, baseline > 0 ? ours / baseline : 0, `ours / baseline ${quantity}`, ours, baseline, unit);

const word = (a) => (/^[A-Za-z0-9_./=:,+@%-]+$/.test(a) ? a : `'${String(a).replace(/'/g, "'\\''")}'`);
export const baselineCommand = (argv) => `baseline command: ${argv.map(word).join(' ')}`;
