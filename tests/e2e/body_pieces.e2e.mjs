// End to end: raw bodies above 1 MiB travel from the real page in the
// bridge's pieces. The bytes arrive whole and in order for a command that
// reads them as they come, one that gets them whole on the blocking pool
// and a sync one, into a Python job's inputs through python_job_run, and
// through stream_reply to the page's own fetch; pieces out of turn within
// the room are put in place, a repeated piece, one past the end, one of the
// wrong length and an unknown body are refused with their message, a body
// that stops midway fails its call after the patience
// (QUILLMARK_BODY_PATIENCE_MS) and leaves no open body behind, a slow
// reader holds the page back, and the sizes at the edges go whole or are
// refused.
//   node body_pieces.e2e.mjs <executable>
import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import { checks } from './harness.mjs';
import { Driver, PAGE_READY } from './webdriver.mjs';

const [binary] = process.argv.slice(2);
const { check, broke, finish } = checks();
const MIB = 1 << 20;
const PATIENCE_MS = 2000;

// The page's body: byte i is (i * 31 + 7) & 255, made by `pattern(n)`; the
// same bytes here, for their digest.
const PATTERN = 'const pattern = (n) => { const b = new Uint8Array(n); for (let i = 0; i < n; i++) b[i] = (i * 31 + 7) & 255; return b; };';
function digest(n) {
  const b = Buffer.alloc(n);
  for (let i = 0; i < n; i++) b[i] = (i * 31 + 7) & 255;
  return { bytes: n, sha256: createHash('sha256').update(b).digest('hex') };
}

const driver = await Driver.start({ env: { QUILLMARK_BODY_PATIENCE_MS: String(PATIENCE_MS) } });
try {
  await driver.newSession(binary, 'Quillmark');
  await driver.setTimeouts(120000);
  const page = (body) => driver.run(`${PATTERN}\n${body}`, 120000);
  const ready = await driver.run(PAGE_READY);
  assert.equal(ready.error, undefined);

  await check('bodies above one piece arrive whole and in order, however the command reads them', async () => {
    const sizes = [MIB + 1, 5 * MIB + 3, 9 * MIB];
    const r = await page(`
      const out = [];
      for (const n of ${JSON.stringify(sizes)}) {
        const body = pattern(n);
        out.push(await Promise.all([__QUILL__.invoke('test_digest', body), __QUILL__.invoke('test_digest_whole', body),
                                    __QUILL__.invoke('test_sink', body.buffer)]));
      }
      return out;`);
    assert.equal(r.error, undefined, JSON.stringify(r.error));
    sizes.forEach((n, i) => {
      const [arriving, whole, sunk] = r.value[i];
      assert.deepEqual(arriving, digest(n), `read as it arrives, ${n} bytes`);
      assert.deepEqual(whole, digest(n), `whole, sync, ${n} bytes`);
      assert.deepEqual(sunk, { bytes: n }, `whole, async, ${n} bytes`);
    });
  });

  await check('a view into a larger buffer sends only its own bytes', async () => {
    const r = await page(`
      const all = pattern(4 * ${MIB} + 10);
      return await __QUILL__.invoke('test_digest', all.subarray(5, 5 + 3 * ${MIB}));`);
    const b = Buffer.alloc(4 * MIB + 10);
    for (let i = 0; i < b.length; i++) b[i] = (i * 31 + 7) & 255;
    assert.deepEqual(r.value, { bytes: 3 * MIB, sha256: createHash('sha256').update(b.subarray(5, 5 + 3 * MIB)).digest('hex') });
  });

  await check('pieces out of turn within the room are put in their place', async () => {
    const r = await page(`return await __QUILL__._invokePlanned('test_digest', pattern(6 * ${MIB} + 5), [1, 0, 3, 2, 5, 4, 6]);`);
    assert.deepEqual(r.value, { value: digest(6 * MIB + 5), taken: [true, true, true, true, true, true, true] });
  });

  await check('a repeated piece, one past the end or of the wrong length, and a body that is not open are refused with their message', async () => {
    const r = await page(`
      const body = pattern(3 * ${MIB} + 1);
      return {
        twice: await __QUILL__._invokePlanned('test_digest', body, [0, 1, 1, 2, 3]),
        past: await __QUILL__._invokePlanned('test_digest', body, [0, 4]),
        short: await __QUILL__._invokePlanned('test_digest', body, [0, [1, 5]]),
        long: await __QUILL__._invokePlanned('test_digest', body, [[0, 4 * ${MIB}]]),
        last: await __QUILL__._invokePlanned('test_digest', body, [0, 1, 2, [3, 2]]),
        unknown: await __QUILL__.invoke('test_digest', new Uint8Array(3), { headers: { 'Quill-Body': '99999' } }).catch((e) => e),
        wrong: await __QUILL__.invoke('test_digest', new Uint8Array(3), { headers: { 'Quill-Body': 'x' } }).catch((e) => e),
      };`);
    assert.deepEqual(r.value.twice, { error: "the body's piece 1 came twice", taken: [true, true, false, false, false] });
    assert.deepEqual(r.value.past, { error: "the body's piece 4 is past its end", taken: [true, false] });
    assert.deepEqual(r.value.short, { error: "the body's piece 1 has 5 bytes, not 1048576", taken: [true, false] });
    // A piece too long is read only a byte past its length.
    assert.deepEqual(r.value.long, { error: "the body's piece 0 has 1048577 bytes, not 1048576", taken: [false] });
    assert.deepEqual(r.value.last, { error: "the body's piece 3 has 2 bytes, not 1", taken: [true, true, true, false] });
    assert.equal(r.value.unknown, "the call's body 99999 is not open");
    assert.equal(r.value.wrong, "the call's body x is not open");
  });

  await check('a piece for a body that is not open, or no longer, is refused with its message', async () => {
    const r = await page(`
      const id = await __QUILL__._openBody(2 * ${MIB});
      const pieces = [await __QUILL__._postPiece(id, 1, ${MIB}), await __QUILL__._postPiece(id, 0, ${MIB})];
      const read = await __QUILL__.invoke('test_digest', new Uint8Array(0), { headers: { 'Quill-Body': String(id) } });
      return { id, pieces, read, after: await __QUILL__._postPiece(id, 0, ${MIB}),
               unknown: await __QUILL__._postPiece(99999, 0, ${MIB}) };`);
    assert.equal(r.error, undefined, JSON.stringify(r.error));
    const zeros = { bytes: 2 * MIB, sha256: createHash('sha256').update(Buffer.alloc(2 * MIB)).digest('hex') };
    assert.deepEqual(r.value.pieces, [true, true]);
    assert.deepEqual(r.value.read, zeros);
    assert.equal(r.value.after, `the call's body ${r.value.id} is not open`);
    assert.equal(r.value.unknown, "the call's body 99999 is not open");
  });

  await check('a body that stops midway fails its call after the patience and leaves nothing open', async () => {
    const r = await page(`
      const body = pattern(6 * ${MIB});
      const missing = await __QUILL__._invokePlanned('test_digest', body, [0, 2, 3]);
      const stopped = await __QUILL__._invokePlanned('test_digest', body, [0, 1]);
      // Bodies that no call claims go after the patience too: the page may
      // open sixteen at once, and sixteen again once they have gone.
      const opened = [];
      for (let i = 0; i < 17; i++) opened.push(await __QUILL__._openBody(2 * ${MIB}).catch((e) => e));
      await new Promise((r) => setTimeout(r, ${PATIENCE_MS} * 2));
      const again = [];
      for (let i = 0; i < 16; i++) again.push(typeof await __QUILL__._openBody(2 * ${MIB}).catch((e) => e));
      await new Promise((r) => setTimeout(r, ${PATIENCE_MS} * 2));
      return { missing, stopped, opened, again, after: await __QUILL__.invoke('test_digest', pattern(2 * ${MIB})) };`);
    assert.deepEqual(r.value.missing, { error: "the call's body stopped arriving", taken: [true, true, true] });
    assert.deepEqual(r.value.stopped, { error: "the call's body stopped arriving", taken: [true, true] });
    assert.equal(r.value.opened.slice(0, 16).every((id) => typeof id === 'number'), true, JSON.stringify(r.value.opened));
    assert.equal(new Set(r.value.opened.slice(0, 16)).size, 16);
    assert.equal(r.value.opened[16], 'the page has too many bodies open');
    assert.deepEqual(r.value.again, Array(16).fill('number'));
    assert.deepEqual(r.value.after, digest(2 * MIB));
  });

  await check('a slow reader holds the pieces back and still gets every byte', async () => {
    const r = await page(`return await __QUILL__.invoke('test_digest', pattern(12 * ${MIB} + 7),
      { headers: { 'x-test-pause-ms': '40' } });`);
    assert.deepEqual(r.value, digest(12 * MIB + 7));
  });

  await check('sizes at the edges go whole, and a body past the limit is refused', async () => {
    const r = await page(`
      return {
        one: await __QUILL__.invoke('test_digest', pattern(${MIB})),
        empty: await __QUILL__.invoke('test_digest', new Uint8Array(0)),
        small: await __QUILL__._openBody(${MIB}).catch((e) => e),
        large: await __QUILL__._openBody(4 * 1024 * ${MIB} + 1).catch((e) => e),
        limit: typeof await __QUILL__._openBody(4 * 1024 * ${MIB}),
      };`);
    assert.deepEqual(r.value.one, digest(MIB));
    assert.deepEqual(r.value.empty, digest(0));
    assert.equal(r.value.small, 'a body of 1048576 bytes goes whole, not in pieces');
    assert.equal(r.value.large, 'a body of 4294967297 bytes is larger than calls take');
    assert.equal(r.value.limit, 'number');
  });

  await check("a command that ignores its body answers, and the page's sending ends", async () => {
    const r = await page(`return [await __QUILL__.invoke('round_trip_available', pattern(8 * ${MIB})),
                                  await __QUILL__.invoke('test_digest', pattern(2 * ${MIB} + 1))];`);
    assert.deepEqual(r.value, [true, digest(2 * MIB + 1)]);
  });

  await check('python_job_run copies a body in pieces into the job\'s inputs, every byte and no more', async () => {
    // The job's model is not available here, which the job finds only once
    // its inputs are in: a body that came short or long fails before that.
    const r = await page(`
      const job = (token, glb, extra) => {
        const request = new TextEncoder().encode('{}');
        const header = new TextEncoder().encode(JSON.stringify({ token, interpreter: '/usr/bin/python3', runner: 'unimate',
          inputs: [{ name: 'model.glb', bytes: glb }, { name: 'request.json', bytes: request.length }] }));
        const model = pattern(glb);
        const whole = 4 + header.length + model.length + request.length;
        const body = new Uint8Array(whole + 1);
        new DataView(body.buffer).setUint32(0, header.length);
        body.set(header, 4);
        body.set(model, 4 + header.length);
        body.set(request, 4 + header.length + model.length);
        return __QUILL__.invoke('python_job_run', body.subarray(0, whole + extra))
          .then(() => 'ran', (e) => e);
      };
      return { whole: await job(1, 5 * ${MIB} + 3, 0), short: await job(2, 5 * ${MIB} + 3, -1),
               long: await job(3, 5 * ${MIB} + 3, 1) };`);
    assert.equal(r.error, undefined, JSON.stringify(r.error));
    assert.deepEqual(r.value, { whole: 'not-available', short: "the job's inputs are shorter than the request says",
                                long: 'the job request has bytes no input claims' });
  });

  await check("stream_reply sends a body in pieces on to the page's fetch as it arrives", async () => {
    const r = await page(`
      const clip = pattern(7 * ${MIB} + 11);
      const off = await __QUILL__.listen('quillstream-range', (e) => __QUILL__.invoke('stream_reply', clip,
        { headers: { 'x-stream-id': String(e.payload.id), 'x-stream-status': '200',
                     'x-stream-content-type': 'application/octet-stream' } }));
      const res = await fetch('quillstream://localhost/clip');
      const got = new Uint8Array(await res.arrayBuffer());
      off();
      let same = got.length === clip.length;
      for (let i = 0; same && i < got.length; i++) same = got[i] === clip[i];
      return { status: res.status, length: res.headers.get('content-length'), size: got.length, same };`);
    assert.deepEqual(r.value, { status: 200, length: String(7 * MIB + 11), size: 7 * MIB + 11, same: true });
  });
} catch (e) {
  broke(e);
} finally {
  await driver.stop();
}
finish();
