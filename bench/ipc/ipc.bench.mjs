// IPC round trip of the real page and executable: an empty command, a
// 1 MiB raw body and a 1 MiB raw reply, in calls/s and MB/s. The baseline,
// run side by side in the same page, is the same traffic over WebKit's own
// HTTP stack to a loopback server in this process.
//   node ipc.bench.mjs <executable>
import { createServer } from 'node:http';
import { Driver } from '../../tests/e2e/webdriver.mjs';

const [binary] = process.argv.slice(2);
const MIB = 1 << 20;

const reply = Buffer.alloc(MIB, 7);
const server = createServer((req, res) => {
  const cors = {
    'Access-Control-Allow-Origin': req.headers.origin || '*',
    'Access-Control-Allow-Headers': req.headers['access-control-request-headers'] || '*',
    'Access-Control-Allow-Methods': 'GET, POST',
    'Access-Control-Max-Age': '600',
  };
  if (req.method === 'OPTIONS') { res.writeHead(204, cors); res.end(); return; }
  let n = 0;
  req.on('data', (c) => { n += c.length; });
  req.on('end', () => {
    if (req.url === '/bytes') {
      res.writeHead(200, { ...cors, 'Content-Type': 'application/octet-stream', 'Content-Length': MIB });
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
  await driver.setTimeouts(600000);
  const r = await driver.run(`
    for (let i = 0; i < 400 && document.documentElement.dataset.ready !== 'true'; i++)
      await new Promise((r) => setTimeout(r, 25));
    const q = window.__QUILL__;
    const base = ${JSON.stringify(base)};
    const body = new Uint8Array(${MIB}).fill(3);
    const time = async (n, fn) => {
      for (let i = 0; i < Math.min(20, n); i++) await fn();  // warm up
      const t0 = performance.now();
      for (let i = 0; i < n; i++) await fn();
      return (performance.now() - t0) / 1000;
    };
    const json = { 'Content-Type': 'application/json' };
    const out = {};
    out.ipc_empty = await time(3000, () => q.invoke('round_trip_available'));
    out.http_empty = await time(3000, () => fetch(base + '/empty', { method: 'POST', body: '{}', headers: json }).then((r) => r.json()));
    out.ipc_body = await time(150, () => q.invoke('test_sink', body));
    out.http_body = await time(150, () => fetch(base + '/sink', { method: 'POST', body,
      headers: { 'Content-Type': 'application/octet-stream' } }).then((r) => r.json()));
    out.ipc_reply = await time(150, () => q.invoke('test_bytes', { size: ${MIB} }));
    out.http_reply = await time(150, () => fetch(base + '/bytes').then((r) => r.arrayBuffer()));
    return out;`, 600000);
  if (r.error) throw new Error(String(r.error));
  const s = r.value;
  const calls = (n, secs) => n / secs;
  const mbs = (n, secs) => (n * MIB) / secs / 1e6;
  const fmt = (x) => x.toFixed(1);
  const lines = [
    `ipc empty command: ${fmt(calls(3000, s.ipc_empty))} calls/s`,
    `http empty request (baseline): ${fmt(calls(3000, s.http_empty))} calls/s`,
    `ipc empty command ratio: ${(s.http_empty / s.ipc_empty).toFixed(2)}`,
    `ipc 1 MiB raw body: ${fmt(calls(150, s.ipc_body))} calls/s`,
    `ipc 1 MiB raw body: ${fmt(mbs(150, s.ipc_body))} MB/s`,
    `http 1 MiB body (baseline): ${fmt(mbs(150, s.http_body))} MB/s`,
    `ipc 1 MiB raw body ratio: ${(s.http_body / s.ipc_body).toFixed(2)}`,
    `ipc 1 MiB raw reply: ${fmt(calls(150, s.ipc_reply))} calls/s`,
    `ipc 1 MiB raw reply: ${fmt(mbs(150, s.ipc_reply))} MB/s`,
    `http 1 MiB reply (baseline): ${fmt(mbs(150, s.http_reply))} MB/s`,
    `ipc 1 MiB raw reply ratio: ${(s.http_reply / s.ipc_reply).toFixed(2)}`,
  ];
  console.log(lines.join('\n'));
} finally {
  await driver.stop();
  server.close();
}
