// Channel delivery of a long generation from the real page: 4,000 tokens on
// the random-weight fixture, streamed to the page over its channel. The
// back end's own pace is read from outside the page: a watcher thread of
// this process sees the generation thread ("local-ai-gen-<id>") appear and
// end in /proc, on the same wall clock as the page's timestamps. Prints the
// tokens made per second, the tokens the page received per second and how
// long after the last token was made the page got it.
//   node channel.bench.mjs <executable> <make-tiny-gguf>
import { spawnSync } from 'node:child_process';
import { mkdirSync, readdirSync, readFileSync, readlinkSync, realpathSync } from 'node:fs';
import { join } from 'node:path';
import { Worker } from 'node:worker_threads';
import { Driver, PAGE_READY } from '../../tests/e2e/webdriver.mjs';
import { shareRatio } from '../report.mjs';

const [binary, makeModel] = process.argv.slice(2);
// QUILL_CHANNEL_TOKENS shortens the run on a machine too busy for the full one.
const TOKENS = Number(process.env.QUILL_CHANNEL_TOKENS || 4000);
const models = join(process.env.XDG_DATA_HOME, 'com.quillmark.screenapp', 'local-models');
mkdirSync(models, { recursive: true });
const made = spawnSync(makeModel, [join(models, 'bench.gguf'), '--ctx', '32768'], { encoding: 'utf8' });
if (made.status !== 0) throw new Error(`make-tiny-gguf: ${made.stderr}`);

// The application the driver started: its child running our executable.
function appPid(driverPid) {
  const exe = realpathSync(binary);
  for (const entry of readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const stat = readFileSync(`/proc/${entry}/stat`, 'utf8');
      const ppid = Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]);
      if (ppid === driverPid && readlinkSync(`/proc/${entry}/exe`) === exe) return Number(entry);
    } catch { /* gone meanwhile */ }
  }
  throw new Error('the application process was not found');
}

// Polls the thread list every 0.2 ms; reports when the named thread was
// first and last seen (wall-clock milliseconds).
const WATCHER = `
const { parentPort, workerData } = require('node:worker_threads');
const fs = require('node:fs');
const { pid, name, limitMs } = workerData;
const nap = new Int32Array(new SharedArrayBuffer(4));
const now = () => performance.timeOrigin + performance.now();
let start = null, end = null, tid = null;
const deadline = now() + limitMs;
parentPort.postMessage({ ready: true });
// The engine's worker threads take the generation thread's name and
// outlive it: the first thread of that name is the generation thread.
while (now() < deadline) {
  if (tid === null) {
    for (const t of fs.readdirSync('/proc/' + pid + '/task')) {
      try {
        if (fs.readFileSync('/proc/' + pid + '/task/' + t + '/comm', 'utf8').trim() === name) { tid = t; break; }
      } catch { /* the thread ended while listed */ }
    }
    if (tid !== null) start = now();
  } else if (!fs.existsSync('/proc/' + pid + '/task/' + tid)) {
    end = now();
    break;
  }
  Atomics.wait(nap, 0, 0, 0.2);
}
parentPort.postMessage({ start, end });`;

function watch(pid, name) {
  const worker = new Worker(WATCHER, { eval: true, workerData: { pid, name, limitMs: 600000 } });
  const ready = new Promise((resolve) => worker.once('message', resolve));
  const result = ready.then(() => new Promise((resolve, reject) => {
    worker.once('message', resolve);
    worker.once('error', reject);
  }));
  return { ready, result };
}

// The page's side: one generation, the receipt time of every token kept.
const generation = (request) => `
  const now = () => performance.timeOrigin + performance.now();
  let first = null, last = null, tokens = 0, done = null, ended;
  const final = new Promise((r) => { ended = r; });
  const channel = new __QUILL__.Channel((m) => {
    if (m.type === 'token') {
      const t = now();
      if (first === null) first = t;
      last = t;
      tokens += 1;
    }
    if (m.type === 'done' || m.type === 'error') { done = m; ended(); }
  });
  const id = await __QUILL__.invoke('local_ai_generate', { request: ${JSON.stringify(request)}, onEvent: channel });
  await final;
  return { id, first, last, tokens, done };`;

// Runs a generation in the page and asks now and then whether it ended, so
// that no single driver request outlasts the HTTP client's limit.
async function generate(page, request) {
  const started = await page(`window.__generation = null;
    (async () => { ${generation(request)} })().then((value) => { window.__generation = { value }; },
      (e) => { window.__generation = { error: String(e && e.message || e) }; });
    return true;`);
  if (started.error) return started;
  for (;;) {
    await new Promise((r) => setTimeout(r, 1000));
    const r = await page('return window.__generation;');
    if (r.error || r.value) return r.error ? r : r.value;
  }
}

const driver = await Driver.start();
try {
  await driver.newSession(binary, 'Quillmark');
  await driver.setTimeouts(600000);
  const page = (body) => driver.run(body, 600000);
  const ready = await page(`${PAGE_READY} return true;`);
  if (ready.error) throw new Error(String(ready.error));
  const pid = appPid(driver.child.pid);
  const request = { modelFile: 'bench.gguf', prompt: 'the night scene', maxTokens: TOKENS, temperature: 0, nCtx: 8192 };

  // The model loads during a short first generation (id 1).
  const warm = await generate(page, { ...request, maxTokens: 16 });
  if (warm.error) throw new Error(String(warm.error));

  const watcher = watch(pid, 'local-ai-gen-2');
  await watcher.ready;
  const r = await generate(page, request);
  if (r.error) throw new Error(String(r.error));
  const g = r.value;
  const thread = await watcher.result;
  if (g.id !== 2 || thread.start === null || thread.end === null) throw new Error(`no measurement: ${JSON.stringify({ g, thread })}`);
  if (g.done.type !== 'done' || g.done.completionTokens !== TOKENS || g.tokens === 0)
    throw new Error(`the generation ended early: ${JSON.stringify(g)}`);

  // A token event carries the text of one token or more (a piece that
  // ends inside a UTF-8 sequence waits for the next), so both rates count
  // the generation's tokens over their own span.
  const madeRate = TOKENS / ((thread.end - thread.start) / 1000);
  const receivedRate = TOKENS / ((g.last - g.first) / 1000);
  const fmt = (x) => x.toFixed(1);
  console.log([
    `channel generation tokens: ${TOKENS}`,
    `channel token events: ${g.tokens}`,
    `channel tokens made: ${fmt(madeRate)} tokens/s`,
    `channel tokens received by the page: ${fmt(receivedRate)} tokens/s`,
    shareRatio('channel tokens received by the page vs made', receivedRate, madeRate, 'tokens/s', 'rate'),
    `channel page lag at the last token: ${fmt(Math.max(0, g.last - thread.end))} ms`,
  ].join('\n'));
} finally {
  await driver.stop();
}
