// End to end: the http plugin's page script in the real web view. The page
// fetches 64 MiB from a local server through window.quill.http
// and reads it as a stream; a URL of another scheme is refused with the
// scope's message; a reload while a large body streams ends the transfer
// (the server sees its connection close before the body is out).
//   node http_page.e2e.mjs <executable>
import assert from 'node:assert/strict';
import { createServer } from 'node:http';
import { checks } from '../../../e2e/harness.mjs';
import { Driver, PAGE_READY } from '../../../e2e/webdriver.mjs';

const [binary] = process.argv.slice(2);
const { check, broke, finish } = checks();

// Byte i of every body: the lab's block pattern.
const BLOCK = Buffer.alloc(65536);
for (let i = 0; i < BLOCK.length; i++) BLOCK[i] = (i * 7 + (i >> 8)) & 255;

const closed = [];
const server = createServer((req, res) => {
  const m = /^\/bytes\/(\d+)$/.exec(req.url);
  if (!m) { res.writeHead(404); res.end(); return; }
  const size = Number(m[1]);
  res.writeHead(200, { 'Content-Type': 'application/octet-stream', 'Content-Length': size, 'X-Scene': '12A' });
  let sent = 0;
  const pump = () => {
    while (sent < size) {
      const n = Math.min(BLOCK.length, size - sent);
      sent += n;
      if (!res.write(n === BLOCK.length ? BLOCK : BLOCK.subarray(0, n))) { res.once('drain', pump); return; }
    }
    res.end();
  };
  res.on('close', () => closed.push({ url: req.url, sent, complete: res.writableFinished }));
  pump();
});
await new Promise((r) => server.listen(0, '127.0.0.1', r));
const base = `http://127.0.0.1:${server.address().port}`;

const driver = await Driver.start();
try {
  await driver.newSession(binary, 'Quillmark');
  await driver.setTimeouts(120000);
  const page = (body) => driver.run(body, 120000);

  await check('the page becomes ready with the plugin script', async () => {
    assert.equal(await driver.pageReady(), 'true');
    const r = await page(`return typeof window.quill.http.fetch;`);
    assert.equal(r.value, 'function');
  });

  await check('a 64 MiB fetch streams to the page whole and intact', async () => {
    const size = 64 << 20;
    const r = await page(`
      const response = await window.quill.http.fetch(${JSON.stringify(base)} + '/bytes/' + ${size});
      const reader = response.body.getReader();
      let total = 0, pieces = 0, intact = true, largest = 0;
      for (;;) {
        const { done, value } = await reader.read();
        if (done) break;
        for (let i = 0; i < value.length && intact; i += 4093) {
          const j = (total + i) % 65536;
          intact = value[i] === ((j * 7 + (j >> 8)) & 255);
        }
        total += value.length;
        largest = Math.max(largest, value.length);
        pieces++;
      }
      return { status: response.status, ok: response.ok, url: response.url, scene: response.headers.get('x-scene'),
               total, pieces, intact, largest };`);
    assert.equal(r.error, undefined, String(r.error));
    const v = r.value;
    assert.equal(v.status, 200);
    assert.equal(v.ok, true);
    assert.equal(v.url, `${base}/bytes/${size}`);
    assert.equal(v.scene, '12A');
    assert.equal(v.total, size);
    assert.equal(v.intact, true);
    // Streamed: many pieces, none larger than the plugin hands out at once.
    assert.ok(v.pieces >= 16, `only ${v.pieces} pieces`);
    assert.ok(v.largest <= 4 << 20, `a piece of ${v.largest} bytes`);
  });

  await check('a URL of another scheme is refused with the scope message', async () => {
    const r = await page(`
      try { await window.quill.http.fetch('ftp://127.0.0.1/x'); return 'fetched'; }
      catch (e) { return String(e); }`);
    assert.equal(r.value, 'url not allowed on the configured scope: ftp://127.0.0.1/x');
  });

  await check('a reload ends a body the page was still reading', async () => {
    const size = 1 << 30;
    closed.length = 0;
    const r = await page(`
      const response = await window.quill.http.fetch(${JSON.stringify(base)} + '/bytes/' + ${size});
      const reader = response.body.getReader();
      await reader.read();
      return response.status;`);
    assert.equal(r.value, 200);
    await page(`setTimeout(() => location.reload(), 0); return true;`);
    for (let i = 0; i < 200 && closed.length === 0; i++) await new Promise((res) => setTimeout(res, 50));
    assert.equal(closed.length, 1, 'the transfer went on after the page went away');
    assert.equal(closed[0].complete, false);
    assert.ok(closed[0].sent < size / 4, `sent ${closed[0].sent} bytes`);
    await page(PAGE_READY + ' return true;');
  });
} catch (e) {
  broke(e);
} finally {
  await driver.stop();
  server.close();
  server.closeAllConnections();
}
finish();
