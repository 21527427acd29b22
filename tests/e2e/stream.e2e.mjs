// End to end: the quillstream scheme in the real web view. The page answers
// the back end's "quillstream-range" asks through stream_reply: fetches get
// the page's status, type and bytes (a ranged one the page's cut), an audio
// element's request reaches the page as a range ask; an ask that cannot be delivered gives 503
// (test seam test_stream_fail_events), a bad token 404; a document of the
// application that does not listen gives 503 at once, not the time-out; and,
// in a last run with
// QUILLMARK_STREAM_TIMEOUT_MS=300, an unanswered request 504.
//   node stream.e2e.mjs <executable>
import assert from 'node:assert/strict';
import { checks } from './harness.mjs';
import { Driver, PAGE_READY } from './webdriver.mjs';

const [binary] = process.argv.slice(2);
const { check, broke, finish } = checks();


// The page's media server: tokens to bytes, answering each ask with the
// range it names (206) or the whole (200). Every ask is kept in __asks.
const SERVER = `
  window.__asks = [];
  window.__replies = [];
  window.__media = new Map();
  window.__answer = true;
  await __QUILL__.listen('quillstream-range', async (e) => {
    const ask = e.payload;
    window.__asks.push(ask);
    if (!window.__answer) return;
    const media = window.__media.get(ask.token);
    const headers = { 'x-stream-id': String(ask.id) };
    if (!media) {
      window.__replies.push(await __QUILL__.invoke('stream_reply', new Uint8Array(0),
        { headers: { ...headers, 'x-stream-status': '404' } }));
      return;
    }
    const { bytes, type } = media;
    let start = 0, end = bytes.length - 1, status = '200';
    const m = /^bytes=(\\d+)-(\\d*)$/.exec(ask.range || '');
    if (m) {
      start = Number(m[1]);
      end = m[2] ? Math.min(Number(m[2]), bytes.length - 1) : bytes.length - 1;
      status = '206';
      headers['x-stream-content-range'] = 'bytes ' + start + '-' + end + '/' + bytes.length;
    }
    headers['x-stream-status'] = status;
    headers['x-stream-content-type'] = type;
    window.__replies.push(await __QUILL__.invoke('stream_reply', bytes.slice(start, end + 1), { headers }));
  });`;

async function session(env, body) {
  const driver = await Driver.start({ env });
  try {
    await driver.newSession(binary, 'Quillmark');
    await driver.setTimeouts(60000);
    await body((script) => driver.run(script), driver);
  } finally {
    await driver.stop();
  }
}

try {
  await session({}, async (page) => {
    await check('the page serves its media through the scheme', async () => {
      const r = await page(`${PAGE_READY}${SERVER}
        const pattern = new Uint8Array(1000).map((_, i) => (i * 13) & 255);
        window.__media.set('clip7', { bytes: pattern, type: 'application/octet-stream' });
        const res = await fetch('quillstream://localhost/clip7');
        const got = new Uint8Array(await res.arrayBuffer());
        return { status: res.status, type: res.headers.get('content-type'), cache: res.headers.get('cache-control'),
                 length: got.length, same: got.every((b, i) => b === pattern[i]), asks: window.__asks };`);
      assert.equal(r.value.status, 200);
      assert.equal(r.value.type, 'application/octet-stream');
      assert.equal(r.value.cache, 'no-store');
      assert.equal(r.value.length, 1000);
      assert.equal(r.value.same, true);
      assert.equal(r.value.asks.length, 1);
      assert.equal(r.value.asks[0].token, 'clip7');
      assert.equal(r.value.asks[0].range, null);
      assert.equal(typeof r.value.asks[0].id, 'number');
    });

    await check('a ranged fetch gets the range the page cut', async () => {
      const r = await page(`
        const before = window.__asks.length;
        const res = await fetch('quillstream://localhost/clip7', { headers: { Range: 'bytes=10-13' } });
        return { status: res.status, body: [...new Uint8Array(await res.arrayBuffer())],
                 asks: window.__asks.slice(before).map((a) => [a.token, a.range]) };`);
      assert.deepEqual(r.value, { status: 206, body: [130, 143, 156, 169], asks: [['clip7', 'bytes=10-13']] });
    });

    await check("an audio element's request reaches the page as a range ask and is answered", async () => {
      const r = await page(`
        // One second of a 440 Hz tone, 8 kHz, 16-bit mono PCM.
        const rate = 8000, n = rate;
        const wav = new DataView(new ArrayBuffer(44 + n * 2));
        const text = (at, s) => [...s].forEach((c, i) => wav.setUint8(at + i, c.charCodeAt(0)));
        text(0, 'RIFF'); wav.setUint32(4, 36 + n * 2, true); text(8, 'WAVE'); text(12, 'fmt ');
        wav.setUint32(16, 16, true); wav.setUint16(20, 1, true); wav.setUint16(22, 1, true);
        wav.setUint32(24, rate, true); wav.setUint32(28, rate * 2, true); wav.setUint16(32, 2, true);
        wav.setUint16(34, 16, true); text(36, 'data'); wav.setUint32(40, n * 2, true);
        for (let i = 0; i < n; i++) wav.setInt16(44 + i * 2, Math.round(8000 * Math.sin(2 * Math.PI * 440 * i / rate)), true);
        window.__media.set('tone440', { bytes: new Uint8Array(wav.buffer), type: 'audio/wav' });
        const before = window.__asks.length;
        const audio = new Audio();
        audio.muted = true;
        audio.preload = 'auto';
        audio.src = 'quillstream://localhost/tone440';
        for (let i = 0; i < 1000 && window.__replies.length <= before; i++) await new Promise((r) => setTimeout(r, 10));
        return { asks: window.__asks.slice(before), replies: window.__replies.slice(before) };`);
      assert.ok(r.value.asks.length >= 1, JSON.stringify(r.value));
      assert.equal(r.value.asks[0].token, 'tone440');
      assert.match(r.value.asks[0].range, /^bytes=0-/);
      // stream_reply found the element's request parked and answered it.
      assert.equal(r.value.replies[0], null);
    });

    await check('the page decides the status; a bad one becomes 500 with its bytes', async () => {
      const r = await page(`
        window.__answer = false;
        const seen = window.__asks.length;
        const pending = fetch('quillstream://localhost/odd1');
        for (let i = 0; i < 400 && window.__asks.length === seen; i++) await new Promise((r) => setTimeout(r, 10));
        const ask = window.__asks[seen];
        const reply = await __QUILL__.invoke('stream_reply', new Uint8Array([7, 8, 9]),
          { headers: { 'x-stream-id': '+' + ask.id, 'x-stream-status': '1000', 'x-stream-content-type': 'text/plain' } });
        const res = await pending;
        const body = [...new Uint8Array(await res.arrayBuffer())];
        const again = await __QUILL__.invoke('stream_reply', new Uint8Array([1]), { headers: { 'x-stream-id': String(ask.id) } });
        const missing = await __QUILL__.invoke('stream_reply', new Uint8Array([1]), { headers: {} }).catch((e) => e);
        window.__answer = true;
        return { reply, status: res.status, type: res.headers.get('content-type'), body, again, missing };`);
      assert.deepEqual(r.value, { reply: null, status: 500, type: 'text/plain', body: [7, 8, 9], again: null,
        missing: 'missing x-stream-id' });
    });

    await check('an ask that cannot be delivered answers 503, a bad token 404', async () => {
      const r = await page(`
        const seen = window.__asks.length;
        await __QUILL__.invoke('test_stream_fail_events', { count: 1 });
        const failed = await fetch('quillstream://localhost/clip7');
        const bad = await fetch('quillstream://localhost/no-such-token');
        const inner = await fetch('quillstream://localhost/abc/123');
        const after = await fetch('quillstream://localhost/clip7');
        return { failed: failed.status, failedBody: (await failed.arrayBuffer()).byteLength, bad: bad.status,
                 inner: inner.status, after: after.status, asks: window.__asks.length - seen };`);
      assert.deepEqual(r.value, { failed: 503, failedBody: 0, bad: 404, inner: 404, after: 200, asks: 1 });
    });
  });

  // Far below the scheme's own two-minute wait for the page.
  const CLIENT_LIMIT_MS = 20000;
  const fetchWithin = (token) => `
    const res = await fetch('quillstream://localhost/${token}', { signal: AbortSignal.timeout(${CLIENT_LIMIT_MS}) })
      .catch((e) => ({ status: String(e.name), arrayBuffer: async () => new ArrayBuffer(0) }));
    return { status: res.status, body: (await res.arrayBuffer()).byteLength };`;

  await session({}, async (page, driver) => {
    await check('a page of the application that does not listen answers 503 at once', async () => {
      // A document of the application's own origin that listens to nothing,
      // as the next document of a navigation is before its script ran.
      await driver.request('POST', `/session/${driver.session}/url`, { url: 'quill://localhost/404.html' });
      const r = await page(`
        const ask = await (async () => { ${fetchWithin('clip7')} })();
        return { origin: location.origin, bridge: typeof window.__QUILL__, ...ask };`);
      assert.equal(r.value.origin, 'quill://localhost');
      assert.equal(r.value.bridge, 'object');
      assert.equal(r.value.status, 503, JSON.stringify(r.value));
      assert.equal(r.value.body, 0);
    });
  });

  await session({ QUILLMARK_STREAM_TIMEOUT_MS: '300' }, async (page) => {
    await check('a request the page never answers ends with 504', async () => {
      const r = await page(`${PAGE_READY}${SERVER}
        window.__answer = false;
        const res = await fetch('quillstream://localhost/slow1');
        const ask = window.__asks[0];
        const late = await __QUILL__.invoke('stream_reply', new Uint8Array([1]), { headers: { 'x-stream-id': String(ask.id) } });
        return { status: res.status, body: (await res.arrayBuffer()).byteLength, late, ids: window.__asks.map((a) => a.id) };`);
      assert.deepEqual(r.value, { status: 504, body: 0, late: null, ids: [0] });
    });
  });
} catch (e) {
  broke(e);
}

finish();
