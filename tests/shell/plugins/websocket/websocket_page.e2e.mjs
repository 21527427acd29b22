// End to end: the websocket plugin's page script in the real web view,
// against a Node `ws` echo server: texts and bytes echoed in order (also
// when the page does not wait for its sends, and across the batches its
// sends go in), a close with its code (after what was sent before it, and
// before what is refused after it), and a reload that ends the page's
// connection ("going away", 1001).
//   node websocket_page.e2e.mjs <executable> <ws module path>
import assert from 'node:assert/strict';
import { pathToFileURL } from 'node:url';
import { checks } from '../../../e2e/harness.mjs';
import { Driver, PAGE_READY } from '../../../e2e/webdriver.mjs';

const [binary, wsModule] = process.argv.slice(2);
const { WebSocketServer } = await import(pathToFileURL(wsModule).href);
const { check, broke, finish } = checks();

const closes = [];
const received = new Map();  // path -> texts in the order the server read them
const server = new WebSocketServer({ host: '127.0.0.1', port: 0 });
await new Promise((r) => server.on('listening', r));
server.on('connection', (socket, request) => {
  const seen = [];
  received.set(request.url, seen);
  socket.on('close', (code) => closes.push([request.url, code]));
  socket.on('message', (data, isBinary) => {
    const text = isBinary ? null : data.toString();
    seen.push(text);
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

  await check('texts and bytes sent faster than the calls go keep their order across batches', async () => {
    // About 6 MiB of mixed messages: several batches of about 1 MiB each,
    // a few calls under way at once, each boundary somewhere in the mix.
    const r = await page(`
      const got = [];
      const ws = await window.quill.websocket.connect(${JSON.stringify(url('/batches'))});
      ws.addListener((m) => { if (m.type === 'Text' || m.type === 'Binary') got.push(m); });
      const sent = [];
      const sends = [];
      for (let i = 0; i < 600; i++) {
        if (i % 5 === 4) {
          const bytes = new Uint8Array(i % 7 === 0 ? 40000 : 1 + i % 13);
          for (let j = 0; j < bytes.length; j++) bytes[j] = (i + j) & 255;
          sent.push('b' + bytes.length + ':' + bytes.reduce((a, b) => (a * 31 + b) >>> 0, 0));
          sends.push(ws.send(bytes));
        } else {
          const text = 'm' + i + ':' + 'x'.repeat(i % 11 === 0 ? 70000 : i % 17);
          sent.push('t' + text);
          sends.push(ws.send(text));
        }
      }
      const settled = await Promise.all(sends);
      for (let i = 0; i < 800 && got.length < sent.length; i++) await new Promise((r) => setTimeout(r, 25));
      await ws.disconnect();
      const seen = got.map((m) => m.type === 'Binary'
        ? 'b' + m.data.length + ':' + m.data.reduce((a, b) => (a * 31 + b) >>> 0, 0) : 't' + m.data);
      return { settled: settled.filter((v) => v !== null).length, same: JSON.stringify(seen) === JSON.stringify(sent),
               got: got.length, sent: sent.length, firstDiff: seen.findIndex((v, i) => v !== sent[i]) };`);
    assert.equal(r.error, undefined, String(r.error));
    assert.deepEqual(r.value, { settled: 0, same: true, got: 600, sent: 600, firstDiff: -1 });
  });

  await check('a close made while batches wait is written after them, and what follows it is refused', async () => {
    const r = await page(`
      const got = [];
      const ws = await window.quill.websocket.connect(${JSON.stringify(url('/closing-batches'))});
      ws.addListener((m) => got.push(m.type === 'Close' ? 'Close:' + m.data.code : m.data));
      // Three calls under way (a turn of the loop between them), then the
      // close in a fourth and five more sends in a fifth.
      const before = [];
      for (let i = 0; i < 300; i++) {
        before.push(ws.send('b' + i));
        if (i % 100 === 99) await new Promise((r) => setTimeout(r, 0));
      }
      const closed = ws.disconnect(4100, 'enough');
      await new Promise((r) => setTimeout(r, 0));
      const after = [];
      for (let i = 0; i < 5; i++) after.push(ws.send('a' + i).then(() => 'sent', (e) => String(e)));
      const outcomes = await Promise.all([Promise.all(before), closed, Promise.all(after)]);
      for (let i = 0; i < 400 && got[got.length - 1] !== 'Close:4100'; i++) await new Promise((r) => setTimeout(r, 25));
      return { before: outcomes[0].filter((v) => v !== null).length, closed: outcomes[1], after: outcomes[2], got };`);
    assert.equal(r.error, undefined, String(r.error));
    assert.equal(r.value.before, 0);
    assert.equal(r.value.closed, null);
    assert.deepEqual(r.value.after, Array(5).fill('the connection is closed'));
    // The server read every message before the close, in order, and
    // nothing after it; the page's last message is the close. (Echoes
    // that cross the page's own close are dropped, as a browser's
    // WebSocket drops them.)
    const expected = Array.from({ length: 300 }, (_, i) => 'b' + i);
    assert.equal(JSON.stringify(received.get('/closing-batches')), JSON.stringify(expected));
    // The server's socket ends after the page has its answer to the close.
    for (let i = 0; i < 200 && !closes.some(([p]) => p === '/closing-batches'); i++)
      await new Promise((r) => setTimeout(r, 25));
    assert.deepEqual(closes.filter(([p]) => p === '/closing-batches'), [['/closing-batches', 4100]]);
    const got = r.value.got;
    assert.equal(got[got.length - 1], 'Close:4100');
    assert.equal(JSON.stringify(got.slice(0, -1)), JSON.stringify(expected.slice(0, got.length - 1)));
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
