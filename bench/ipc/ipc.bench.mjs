// IPC round trip of the real page and executable: an empty command, raw
// bodies of 1 and 64 MiB, raw replies of 1, 16 and 64 MiB and a 64 MiB body
// streamed through the quillstream scheme (the page answers the range ask
// with stream_reply, so the body goes into the back end and back out), in
// calls/s and MB/s. The baseline, run side by side in the same page, is the
// same traffic over WebKit's own HTTP stack to a loopback server in this
// process (for the streamed body: the page posts it and the server sends
// it back).
//   node ipc.bench.mjs <executable>
import { createServer } from 'node:http';
import { Driver } from '../../tests/e2e/webdriver.mjs';
import { rateRatio } from '../report.mjs';

const [binary] = process.argv.slice(2);
const MIB = 1 << 20;

const replies = new Map([1, 16, 64].map((n) => [n, Buffer.alloc(n * MIB, 7)]));
const server = createServer((req, res) => {
  const cors = {
    'Access-Control-Allow-Origin': req.headers.origin || '*',
    'Access-Control-Allow-Headers': req.headers['access-control-request-headers'] || '*',
    'Access-Control-Allow-Methods': 'GET, POST',
    'Access-Control-Max-Age': '600',
  };
  if (req.method === 'OPTIONS') { res.writeHead(204, cors); res.end(); return; }
  let n = 0;
  const echo = req.url === '/echo' ? [] : null;
  req.on('data', (c) => { n += c.length; if (echo) echo.push(c); });
  req.on('end', () => {
    const bytes = /^\/bytes\/(\d+)$/.exec(req.url);
    if (echo) {
      // Read whole, then sent back: WebKit reads no reply before it has sent the body.
      const back = Buffer.concat(echo);
      res.writeHead(200, { ...cors, 'Content-Type': 'application/octet-stream', 'Content-Length': back.length });
      res.end(back);
    } else if (bytes && replies.has(Number(bytes[1]))) {
      const reply = replies.get(Number(bytes[1]));
      res.writeHead(200, { ...cors, 'Content-Type': 'application/octet-stream', 'Content-Length': reply.length });
      res.end(reply);
    } else {
      const body = JSON.stringify(req.url === '/sink' ? { bytes: n } : true);
      res.writeHead(200, { ...cors, 'Content-Type': 'application/json' });
      res.end(body);
    }
  });
});
await new Promise((r) => server.listen(0, '127.0.0.1', r));
const base = `http://127.0.0.1:${server.address().port}`;

const driver = await Driver.start();
try {
  await driver.newSession(binary, 'Quillmark');
  await driver.setTimeouts(1800000);
  // The page's helpers stay on window; each figure is its own script run,
  // so that no single driver request outlasts the HTTP client's limit.
  const setup = await driver.run(`
    for (let i = 0; i < 400 && document.documentElement.dataset.ready !== 'true'; i++)
      await new Promise((r) => setTimeout(r, 25));
    const q = window.__QUILL__;
    const base = ${JSON.stringify(base)};
    const body = new Uint8Array(${MIB}).fill(3);
    const body64 = new Uint8Array(64 * ${MIB}).fill(3);
    const time = async (n, fn) => {
      for (let i = 0; i < Math.min(20, n); i++) await fn();  // warm up
      const t0 = performance.now();
      for (let i = 0; i < n; i++) await fn();
      return (performance.now() - t0) / 1000;
    };
    const json = { 'Content-Type': 'application/json' };
    const reply = (mib) => q.invoke('test_bytes', { size: mib * ${MIB} }).then((b) => {
      if (b.byteLength !== mib * ${MIB}) throw new Error('short reply');
    });
    const http = (mib) => fetch(base + '/bytes/' + mib).then((r) => r.arrayBuffer());
    // The page serves a 64 MiB clip to its own fetch through the scheme.
    const clip = new Uint8Array(64 * ${MIB}).fill(5);
    await q.listen('quillstream-range', (e) => q.invoke('stream_reply', clip,
      { headers: { 'x-stream-id': String(e.payload.id), 'x-stream-status': '200',
                   'x-stream-content-type': 'application/octet-stream' } }));
    window.__bench = {
      ipc_empty: () => time(3000, () => q.invoke('round_trip_available')),
      http_empty: () => time(3000, () => fetch(base + '/empty', { method: 'POST', body: '{}', headers: json })
        .then((r) => r.json())),
      ipc_body: () => time(150, () => q.invoke('test_sink', body)),
      http_body: () => time(150, () => fetch(base + '/sink', { method: 'POST', body,
        headers: { 'Content-Type': 'application/octet-stream' } }).then((r) => r.json())),
      ipc_body64: () => time(4, () => q.invoke('test_sink', body64)),
      http_body64: () => time(4, () => fetch(base + '/sink', { method: 'POST', body: body64,
        headers: { 'Content-Type': 'application/octet-stream' } }).then((r) => r.json())),
      ipc_reply: () => time(150, () => reply(1)),
      http_reply: () => time(150, () => http(1)),
      ipc_reply16: () => time(12, () => reply(16)),
      http_reply16: () => time(12, () => http(16)),
      ipc_reply64: () => time(4, () => reply(64)),
      http_reply64: () => time(4, () => http(64)),
      stream64: () => time(4, () => fetch('quillstream://localhost/clip64').then((r) => r.arrayBuffer())
        .then((b) => { if (b.byteLength !== clip.length) throw new Error('short stream'); })),
      http_echo64: () => time(4, () => fetch(base + '/echo', { method: 'POST', body: clip,
        headers: { 'Content-Type': 'application/octet-stream' } }).then((r) => r.arrayBuffer())
        .then((b) => { if (b.byteLength !== clip.length) throw new Error('short echo'); })),
    };
    return true;`);
  if (setup.error) throw new Error(String(setup.error));
  const s = {};
  for (const name of ['ipc_empty', 'http_empty', 'ipc_body', 'http_body', 'ipc_body64', 'http_body64', 'ipc_reply',
    'http_reply', 'ipc_reply16', 'http_reply16', 'ipc_reply64', 'http_reply64', 'stream64', 'http_echo64']) {
    const r = await driver.run(`return await window.__bench.${name}();`, 290000);
    if (r.error) throw new Error(`${name}: ${r.error}`);
    s[name] = r.value;
  }
  const calls = (n, secs) => n / secs;
  const mbs = (n, secs) => (n * MIB) / secs / 1e6;
  const fmt = (x) => x.toFixed(1);
  const lines = [
    'baseline command: the page\'s own fetch() of the same traffic from a loopback HTTP server in this script '
      + '(the streamed body: posted to it and sent back whole)',
    `ipc empty command: ${fmt(calls(3000, s.ipc_empty))} calls/s`,
    `http empty request (baseline): ${fmt(calls(3000, s.http_empty))} calls/s`,
    rateRatio('ipc empty command vs the page\'s fetch', calls(3000, s.ipc_empty), calls(3000, s.http_empty), 'calls/s'),
    `ipc 1 MiB raw body: ${fmt(calls(150, s.ipc_body))} calls/s`,
    `ipc 1 MiB raw body: ${fmt(mbs(150, s.ipc_body))} MB/s`,
    `http 1 MiB body (baseline): ${fmt(mbs(150, s.http_body))} MB/s`,
    rateRatio('ipc 1 MiB raw body vs the page\'s fetch', mbs(150, s.ipc_body), mbs(150, s.http_body), 'MB/s'),
    `ipc 64 MiB raw body: ${fmt(mbs(4 * 64, s.ipc_body64))} MB/s`,
    `http 64 MiB body (baseline): ${fmt(mbs(4 * 64, s.http_body64))} MB/s`,
    rateRatio('ipc 64 MiB raw body vs the page\'s fetch', mbs(4 * 64, s.ipc_body64), mbs(4 * 64, s.http_body64), 'MB/s'),
    `ipc 1 MiB raw reply: ${fmt(calls(150, s.ipc_reply))} calls/s`,
    `ipc 1 MiB raw reply: ${fmt(mbs(150, s.ipc_reply))} MB/s`,
    `http 1 MiB reply (baseline): ${fmt(mbs(150, s.http_reply))} MB/s`,
    rateRatio('ipc 1 MiB raw reply vs the page\'s fetch', mbs(150, s.ipc_reply), mbs(150, s.http_reply), 'MB/s'),
    `ipc 16 MiB raw reply: ${fmt(mbs(12 * 16, s.ipc_reply16))} MB/s`,
    `http 16 MiB reply (baseline): ${fmt(mbs(12 * 16, s.http_reply16))} MB/s`,
    rateRatio('ipc 16 MiB raw reply vs the page\'s fetch', mbs(12 * 16, s.ipc_reply16), mbs(12 * 16, s.http_reply16), 'MB/s'),
    `ipc 64 MiB raw reply: ${fmt(mbs(4 * 64, s.ipc_reply64))} MB/s`,
    `http 64 MiB reply (baseline): ${fmt(mbs(4 * 64, s.http_reply64))} MB/s`,
    rateRatio('ipc 64 MiB raw reply vs the page\'s fetch', mbs(4 * 64, s.ipc_reply64), mbs(4 * 64, s.http_reply64), 'MB/s'),
    `stream 64 MiB body: ${fmt(mbs(4 * 64, s.stream64))} MB/s`,
    `http 64 MiB body posted and sent back (baseline): ${fmt(mbs(4 * 64, s.http_echo64))} MB/s`,
    rateRatio('stream 64 MiB body vs the page\'s fetch', mbs(4 * 64, s.stream64), mbs(4 * 64, s.http_echo64), 'MB/s'),
  ];
  console.log(lines.join('\n'));
} finally {
  await driver.stop();
  server.close();
}
