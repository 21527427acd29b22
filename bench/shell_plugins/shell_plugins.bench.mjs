// The page's HTTP and WebSocket plugins from the real page and executable.
//   - HTTP: a 64 MiB fetch through window.quill.http.fetch (read as a
//     stream) against the page's own fetch of the same file from the same
//     loopback server, in MB/s, alternating rounds.
//   - WebSocket: echo round trips per second through
//     window.quill.websocket (a window of 64 messages in flight) against a
//     Node `ws` client in this process doing the same to the same server.
// Prints "name: value unit" lines and bench/report.mjs's ratio lines.
//   node shell_plugins.bench.mjs <executable> <ws module path>
import { createServer } from 'node:http';
import { pathToFileURL } from 'node:url';
import { Driver, PAGE_READY } from '../../tests/e2e/webdriver.mjs';
import { rateRatio } from '../report.mjs';

const [binary, wsModule] = process.argv.slice(2);
const { WebSocketServer, WebSocket } = await import(pathToFileURL(wsModule).href);
const MIB = 1 << 20;
const SIZE = 64 * MIB;
const ROUNDS = 3;
const ECHOES = 20000;
const WINDOW = 64;

const body = Buffer.alloc(SIZE, 7);
const server = createServer((req, res) => {
  const cors = { 'Access-Control-Allow-Origin': req.headers.origin || '*' };
  if (req.url !== '/file') { res.writeHead(404, cors); res.end(); return; }
  res.writeHead(200, { ...cors, 'Content-Type': 'application/octet-stream', 'Content-Length': SIZE });
  res.end(body);
});
await new Promise((r) => server.listen(0, '127.0.0.1', r));
const fileUrl = `http://127.0.0.1:${server.address().port}/file`;

const echo = new WebSocketServer({ host: '127.0.0.1', port: 0 });
await new Promise((r) => echo.on('listening', r));
echo.on('connection', (s) => s.on('message', (data, isBinary) => s.send(data, { binary: isBinary })));
const wsUrl = `ws://127.0.0.1:${echo.address().port}/echo`;

// The baseline client: ECHOES round trips with WINDOW in flight.
async function nodeEchoes() {
  const socket = new WebSocket(wsUrl);
  await new Promise((r, j) => { socket.on('open', r); socket.on('error', j); });
  const start = performance.now();
  await new Promise((resolve) => {
    let sent = 0, got = 0;
    socket.on('message', () => {
      got++;
      if (got === ECHOES) resolve();
      else if (sent < ECHOES) socket.send('line ' + sent++);
    });
    while (sent < Math.min(WINDOW, ECHOES)) socket.send('line ' + sent++);
  });
  const seconds = (performance.now() - start) / 1000;
  socket.close();
  return ECHOES / seconds;
}

const line = (name, value, unit) => console.log(`${name}: ${value.toFixed(1)} ${unit}`);
const driver = await Driver.start();
try {
  await driver.newSession(binary, 'Quillmark');
  await driver.setTimeouts(1800000);
  const page = async (script) => {
    const r = await driver.run(script, 1800000);
    if (r.error) throw new Error(String(r.error));
    return r.value;
  };
  await page(PAGE_READY + ' return true;');

  // One fetch of the file, read to its end: MB/s.
  const fetchScript = (through) => `
    const start = performance.now();
    const response = await ${through}(${JSON.stringify(fileUrl)});
    const reader = response.body.getReader();
    let total = 0;
    for (;;) { const { done, value } = await reader.read(); if (done) break; total += value.length; }
    if (total !== ${SIZE}) throw new Error('short body: ' + total);
    return ${SIZE} / 1e6 / ((performance.now() - start) / 1000);`;
  const plugin = [], own = [];
  for (let i = 0; i < ROUNDS; i++) {
    plugin.push(await page(fetchScript('window.quill.http.fetch')));
    own.push(await page(fetchScript('fetch')));
  }
  const best = (xs) => Math.max(...xs);
  line('http plugin fetch 64 MiB', best(plugin), 'MB/s');
  line('page fetch 64 MiB', best(own), 'MB/s');
  console.log('baseline command: the page\'s own fetch() of the same 64 MiB from the same loopback server');
  console.log(rateRatio('http plugin fetch 64 MiB vs the page\'s fetch', best(plugin), best(own), 'MB/s'));

  const pluginEchoes = await page(`
    const ws = await window.quill.websocket.connect(${JSON.stringify(wsUrl)});
    const start = performance.now();
    await new Promise((resolve) => {
      let sent = 0, got = 0;
      ws.addListener((m) => {
        if (m.type !== 'Text') return;
        got++;
        if (got === ${ECHOES}) resolve();
        else if (sent < ${ECHOES}) ws.send('line ' + sent++);
      });
      while (sent < ${Math.min(WINDOW, ECHOES)}) ws.send('line ' + sent++);
    });
    const rate = ${ECHOES} / ((performance.now() - start) / 1000);
    await ws.disconnect();
    return rate;`);
  const nodeRate = await nodeEchoes();
  line('websocket plugin echoes', pluginEchoes, 'messages/s');
  line('node ws client echoes', nodeRate, 'messages/s');
  console.log(`baseline command: ${process.execPath} with the ws client (this script's nodeEchoes), the same echo server`);
  console.log(rateRatio('websocket plugin echoes vs node ws', pluginEchoes, nodeRate, 'messages/s'));
} finally {
  await driver.stop();
  server.close();
  echo.close();
}
