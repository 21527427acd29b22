// Fan-out of the home server against a minimal `ws` broadcast server
// (broadcast.mjs), with one load program for both: one publisher and the
// room's other members spread over worker processes. For each room (16
// members from one address; 64 from four addresses) and text size (1 KiB,
// 200 KiB) it prints messages delivered per second, p50/p99 latency from
// publish to receipt, and the CPU use of the server and of the load.
//
//   node fanout.mjs <home_host executable> [rounds, 5 by default] [cases]
//
// `cases` picks some of the cases by name, comma-separated ("room16 1KiB"),
// for profiling one of them.
//
// The publisher keeps a window of messages in flight against the slowest
// member (workers report their progress), so that neither server is run
// into its backlog limit. Time stamps are CLOCK_MONOTONIC nanoseconds
// (process.hrtime), the same clock in every process of the machine.
import { fork, spawn } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import os from 'node:os';
import readline from 'node:readline';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import WebSocket from '../../tests/peer/home/node_modules/ws/wrapper.mjs';
import { baselineCommand, rateRatio, timeRatio } from '../report.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const topic = 'bench';
const workersCount = 4;

function proofQuery(token) {
  const ts = String(Date.now());
  const nonce = crypto.randomBytes(16).toString('hex');
  const proof = crypto.createHmac('sha256', token).update(`quillmark-home-device\n${ts}\n${nonce}`).digest('hex');
  return `ts=${ts}&nonce=${nonce}&proof=${proof}`;
}

// Opens one member: connected, subscribed and confirmed by a pong.
function openMember(port, addr, token, onText) {
  return new Promise((resolve, reject) => {
    const query = token ? '?' + proofQuery(token) : '';
    const ws = new WebSocket(`ws://127.0.0.1:${port}/${query}`, { localAddress: addr, perMessageDeflate: false });
    let ready = false;
    ws.on('open', () => {
      ws.send(JSON.stringify({ type: 'subscribe', topics: [topic] }));
      ws.send('{"type":"ping"}');
    });
    ws.on('message', (data) => {
      if (!ready) {
        if (data.length === 15) { ready = true; resolve(ws); }
        return;
      }
      onText(data);
    });
    ws.on('error', reject);
    // A member cut off during a run would leave it waiting forever.
    ws.on('close', () => {
      if (ready && !ws.finished) {
        process.stderr.write(`fanout: a member from ${addr} was disconnected\n`);
        process.exit(1);
      }
    });
  });
}

const stampOf = (data) => BigInt(/"t":"(\d+)"/.exec(data.toString('latin1', 0, 96))[1]);

// ----- worker: some members of the room -----
if (process.argv[2] === '--worker') {
  let members = [];
  let counts = [];
  let latencies = [];
  let expected = 0, step = 1, reported = 0, last = 0n, cpu0;
  process.on('message', async (m) => {
    if (m.op === 'open') {
      members = []; counts = []; latencies = []; reported = 0;
      for (const [i, addr] of m.addrs.entries()) {
        counts.push(0);
        members.push(await openMember(m.port, addr, m.token, (data) => {
          const now = process.hrtime.bigint();
          latencies.push(Number(now - stampOf(data)) / 1e6);
          last = now;
          counts[i]++;
          const low = Math.min(...counts);
          if (low >= reported + step || low === expected) {
            reported = low;
            process.send({ op: 'progress', low });
          }
        }));
      }
      process.send({ op: 'opened' });
    } else if (m.op === 'run') {
      expected = m.expected; step = m.step; cpu0 = process.cpuUsage();
    } else if (m.op === 'finish') {
      const cpu = process.cpuUsage(cpu0);
      process.send({ op: 'stats', latencies, last: String(last), cpuUs: cpu.user + cpu.system });
      for (const ws of members) { ws.finished = true; ws.terminate(); }
    }
  });
}

function request(worker, message, reply) {
  return new Promise((resolve) => {
    const on = (m) => { if (m.op === reply) { worker.off('message', on); resolve(m); } };
    worker.on('message', on);
    worker.send(message);
  });
}

const cpuTicks = (pid) => {
  const fields = fs.readFileSync(`/proc/${pid}/stat`, 'latin1').split(') ')[1].split(' ');
  return Number(fields[11]) + Number(fields[12]); // utime + stime, clock ticks (100 per second)
};

function percentile(sorted, p) {
  return sorted[Math.min(sorted.length - 1, Math.floor(sorted.length * p))];
}

async function runRoom({ port, token, pid }, room, textBytes, messages, workers) {
  // Members after the publisher, over the room's addresses (16 per address).
  const addrOf = (i) => `127.0.0.${2 + Math.floor(i / 16)}`;
  // The publisher is a member too: its own texts come back, and it must
  // keep up as well as the others.
  let echoes = 0;
  let wake = null;
  const publisher = await openMember(port, addrOf(0), token, () => { echoes++; wake?.(); });
  const share = workers.map(() => []);
  for (let i = 1; i < room; i++) share[i % workers.length].push(addrOf(i));
  await Promise.all(workers.map((w, k) => request(w, { op: 'open', port, token, addrs: share[k] }, 'opened')));

  const window = textBytes > 64 * 1024 ? 6 : 64;
  const step = Math.max(1, window >> 2);
  const low = workers.map(() => 0);
  const active = workers.filter((_, k) => share[k].length > 0);
  for (const [k, w] of workers.entries())
    w.on('message', (m) => { if (m.op === 'progress') { low[k] = m.low; wake?.(); } });
  for (const w of active) w.send({ op: 'run', expected: messages, step });
  const slowest = () => Math.min(echoes, ...active.map((w) => low[workers.indexOf(w)]));

  const pad = 'x'.repeat(textBytes - 80);
  const cpu0 = process.cpuUsage();
  const server0 = cpuTicks(pid);
  const start = process.hrtime.bigint();
  for (let n = 0; n < messages; n++) {
    while (n - slowest() >= window) await new Promise((r) => { wake = r; });
    const stamp = String(process.hrtime.bigint());
    publisher.send(`{"type":"publish","topic":"${topic}","data":{"t":"${stamp}","n":${n},"p":"${pad}"}}`);
  }
  while (slowest() < messages) await new Promise((r) => { wake = r; });
  const stats = await Promise.all(active.map((w) => request(w, { op: 'finish' }, 'stats')));
  const end = stats.reduce((a, s) => (BigInt(s.last) > a ? BigInt(s.last) : a), 0n);
  const seconds = Number(end - start) / 1e9;
  const serverCpu = (cpuTicks(pid) - server0) / 100 / seconds;
  const own = process.cpuUsage(cpu0);
  const loadCpu = (stats.reduce((a, s) => a + s.cpuUs, 0) + own.user + own.system) / 1e6 / seconds;
  publisher.finished = true;
  publisher.terminate();
  for (const w of workers) w.removeAllListeners('message');
  const latencies = stats.flatMap((s) => s.latencies).sort((a, b) => a - b);
  return {
    rate: latencies.length / seconds,
    p50: percentile(latencies, 0.5),
    p99: percentile(latencies, 0.99),
    serverCpu: serverCpu * 100,
    loadCpu: loadCpu * 100,
    delivered: latencies.length,
    expected: messages * (room - 1),
  };
}

// The median of each figure over the rounds; deliveries lost in any round
// are summed.
function medianOf(runs) {
  const median = (key) => {
    const v = runs.map((r) => r[key]).sort((x, y) => x - y);
    return v.length % 2 ? v[v.length >> 1] : (v[v.length / 2 - 1] + v[v.length / 2]) / 2;
  };
  return {
    rate: median('rate'), p50: median('p50'), p99: median('p99'),
    serverCpu: median('serverCpu'), loadCpu: median('loadCpu'),
    lost: runs.reduce((n, r) => n + r.expected - r.delivered, 0),
  };
}

async function startProcess(cmd, args) {
  const child = spawn(cmd, args, { stdio: ['pipe', 'pipe', 'inherit'] });
  const line = await new Promise((resolve, reject) => {
    // The first JSON line; the server's log lines may come before it.
    const lines = readline.createInterface({ input: child.stdout });
    lines.on('line', (l) => { if (l.startsWith('{')) { lines.removeAllListeners('line'); resolve(l); } });
    child.once('exit', (code) => reject(new Error(`${cmd} exited ${code}`)));
  });
  return { child, pid: child.pid, ...JSON.parse(line) };
}

async function main() {
  const hostExe = process.argv[2];
  if (!hostExe) throw new Error('usage: node fanout.mjs <home_host executable>');
  const ours = await startProcess(hostExe, []);
  const baseline = await startProcess(process.execPath, [path.join(here, 'broadcast.mjs')]);
  console.log(baselineCommand([process.execPath, path.join(here, 'broadcast.mjs')]));
  console.log(`baseline version: node ${process.version}, ws ${JSON.parse(fs.readFileSync(path.join(here, '../../tests/peer/home/node_modules/ws/package.json'))).version}`);
  const workers = Array.from({ length: workersCount }, () => fork(fileURLToPath(import.meta.url), ['--worker']));
  for (const w of workers) w.on('exit', (code) => { if (code) process.exit(1); });
  // A failed run must not leave its servers and workers behind.
  process.on('exit', () => { for (const c of [ours.child, baseline.child, ...workers]) c.kill('SIGKILL'); });
  const cases = [
    { room: 16, bytes: 1024, messages: 20000, name: 'room16 1KiB' },
    { room: 64, bytes: 1024, messages: 5000, name: 'room64 1KiB' },
    // Rounds of a few seconds each: in a round of one second the start
    // (the first window, a busy neighbour) weighs as much as the rest.
    { room: 16, bytes: 200 * 1024, messages: 600, name: 'room16 200KiB' },
    { room: 64, bytes: 200 * 1024, messages: 300, name: 'room64 200KiB' },
  ];
  const rounds = Number(process.argv[3] ?? 5);
  const picked = process.argv[4]?.split(',');
  const load = () => os.loadavg().map((x) => x.toFixed(1)).join(' ');
  console.log(`home-fanout load: 1 publisher + ${workersCount} worker processes; rooms of 16 (one address) and 64 (four)`);
  console.log(`home-fanout rounds: ${rounds} per case, ours and the baseline in turn; medians below`);
  console.log(`home-fanout machine: ${os.cpus().length} cores, load average ${load()} at the start`);
  for (const c of cases.filter((k) => !picked || picked.includes(k.name))) {
    const ourRuns = [], baseRuns = [];
    for (let r = 0; r < rounds; r++) {
      // Alternate which goes first, so that a change in the machine's other
      // load falls on both alike.
      const pair = r % 2 === 0 ? [ours, baseline] : [baseline, ours];
      for (const server of pair) {
        const result = await runRoom(server === ours ? ours : { ...baseline, token: null }, c.room, c.bytes, c.messages, workers);
        (server === ours ? ourRuns : baseRuns).push(result);
      }
    }
    const a = medianOf(ourRuns), b = medianOf(baseRuns);
    for (const [who, r] of [['home-fanout', a], ['ws-broadcast', b]]) {
      if (r.lost) console.log(`${who} ${c.name} lost: ${r.lost} deliveries`);
      console.log(`${who} ${c.name} delivered: ${r.rate.toFixed(0)} msg/s`);
      console.log(`${who} ${c.name} p50: ${r.p50.toFixed(2)} ms`);
      console.log(`${who} ${c.name} p99: ${r.p99.toFixed(2)} ms`);
      console.log(`${who} ${c.name} server cpu: ${r.serverCpu.toFixed(0)} %`);
      console.log(`${who} ${c.name} load cpu: ${r.loadCpu.toFixed(0)} %`);
    }
    console.log(rateRatio(`home-fanout ${c.name} delivered`, a.rate, b.rate, 'msg/s'));
    console.log(timeRatio(`home-fanout ${c.name} p99`, a.p99, b.p99, 'ms'));
  }
  console.log(`home-fanout machine: load average ${load()} at the end`);
  for (const w of workers) w.kill();
  ours.child.stdin.end();
  baseline.child.kill();
  await new Promise((r) => ours.child.once('exit', r));
}

if (process.argv[2] !== '--worker') await main();
