// End to end: the websocket plugin's page script in the real web view,
// against a Node `ws` echo server: texts and bytes echoed in order (also
// when the page does not wait for its sends), a close
// with its code, and a reload that ends the page's connection ("going
// away", 1001).
//   node websocket_page.e2e.mjs <executable> <ws module path>
import assert from 'node:assert/strict';
import { pathToFileURL } from 'node:url';
import { checks } from '../../../e2e/harness.mjs';
import { Driver, PAGE_READY } from '../../../e2e/webdriver.mjs';

const [binary, wsModule] = process.argv.slice(2);
const { WebSocketServer } = await import(pathToFileURL(wsModule).href);
const { check, broke, finish } = checks();

const closes = [];
const server = new WebSocketServer({ host: '127.0.0.1', port: 0 });
await new Promise((r) => server.on('listening', r));
server.on('connection', (socket, request) => {
  socket.on('close', (code) => closes.push([request.url, code]));
  socket.on('message', (data, isBinary) => {
    const text = isBinary ? null : data.toString();
    if (text && text.startsWith('close:')) socket.close(Number(text.slice(6)), 'as asked');
    else socket.send(data, { binary: isBinary });
  });
});
const url = (path) => `ws://127.0.0.1:${server.address().port}${path}`;

const driver = await Driver.start();
try {
  await driver.newSession(binary, 'Quillmark');
  await driver.setTimeouts(60000);
  const page = (body) => driver.run(body);

  await check('the page becomes ready with the plugin script', async () => {
    assert.equal(await driver.pageReady(), 'true');
    const r = await page(`return typeof window.quill.websocket.connect;`);
    assert.equal(r.value, 'function');
  });

  await check('texts and bytes come back in order', async () => {
    const r = await page(`
      const got = [];
      const ws = await window.quill.websocket.connect(${JSON.stringify(url('/echo'))});
      ws.addListener((m) => got.push(m.type === 'Binary' ? 'bytes:' + Array.from(m.data).join(',')
        : m.type === 'Close' ? 'Close:' + JSON.stringify(m.data) : m.type + ':' + m.data));
      for (let i = 0; i < 100; i++) await ws.send('line ' + i);
      await ws.send(new Uint8Array([0, 1, 254, 255]));
      for (let i = 0; i < 400 && got.length < 101; i++) await new Promise((r) => setTimeout(r, 25));
      await ws.disconnect(4000, 'done');
      for (let i = 0; i < 400 && got.length < 102; i++) await new Promise((r) => setTimeout(r, 25));
      return got;`);
    assert.equal(r.error, undefined, String(r.error));
    const expected = [];
    for (let i = 0; i < 100; i++) expected.push(`Text:line ${i}`);
    expected.push('bytes:0,1,254,255');
    assert.deepEqual(r.value.slice(0, 101), expected);
    assert.equal(r.value[101], 'Close:{"code":4000,"reason":"done"}');
    assert.equal(r.value.length, 102);
  });

  await check('sends that do not wait are written in the order made, and each settles', async () => {
    const r = await page(`
      const got = [];
      const ws = await window.quill.websocket.connect(${JSON.stringify(url('/unawaited'))});
      ws.addListener((m) => { if (m.type === 'Text') got.push(m.data); });
      const sends = [];
      for (let i = 0; i < 500; i++) {
        sends.push(ws.send('n' + i));
        if (i % 97 === 0) await new Promise((r) => setTimeout(r, 0));
      }
      const settled = await Promise.all(sends);
      for (let i = 0; i < 400 && got.length < 500; i++) await new Promise((r) => setTimeout(r, 25));
      await ws.disconnect();
      return { settled: settled.filter((v) => v !== null).length, got };`);
    assert.equal(r.error, undefined, String(r.error));
    assert.equal(r.value.settled, 0);
    assert.deepEqual(r.value.got, Array.from({ length: 500 }, (_, i) => 'n' + i));
  });

  await check('a close from the server reaches the page with its code', async () => {
    const r = await page(`
      let closed = null;
      const ws = await window.quill.websocket.connect(${JSON.stringify(url('/closing'))});
      ws.addListener((m) => { if (m.type === 'Close') closed = m.data; });
      await ws.send('close:4003');
      for (let i = 0; i < 400 && !closed; i++) await new Promise((r) => setTimeout(r, 25));
      let late;
      try { await ws.send('late'); late = 'sent'; } catch (e) { late = String(e); }
      return { closed, late };`);
    assert.deepEqual(r.value, { closed: { code: 4003, reason: 'as asked' }, late: 'the connection is closed' });
  });

  await check('a reload ends the page\'s connection', async () => {
    const r = await page(`
      window.__kept = await window.quill.websocket.connect(${JSON.stringify(url('/reloaded'))});
      return true;`);
    assert.equal(r.value, true);
    await page(`setTimeout(() => location.reload(), 0); return true;`);
    for (let i = 0; i < 200 && !closes.some(([p]) => p === '/reloaded'); i++)
      await new Promise((res) => setTimeout(res, 50));
    assert.deepEqual(closes.filter(([p]) => p === '/reloaded'), [['/reloaded', 1001]]);
    await page(PAGE_READY + ' return true;');
  });
} catch (e) {
  broke(e);
} finally {
  await driver.stop();
  server.close();
}
finish();
