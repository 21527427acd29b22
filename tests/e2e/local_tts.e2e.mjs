// End to end: speech synthesis from the real page on a tiny random
// Parler-TTS model, which make-tiny-parler writes into the application's
// local-models/tts folder of the temporary data home. The application runs
// pinned to one core (taskset), so ggml computes on one thread. The page
// asks whether the model is ready, speaks a line twice with one seed and
// once with another, reads the WAV bytes it gets back, and unloads.
//   node local_tts.e2e.mjs <executable> <make-tiny-parler> <tokenizer.json>
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { chmodSync, mkdirSync, mkdtempSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { checks } from './harness.mjs';
import { Driver } from './webdriver.mjs';

const [binary, makeModel, tokenizer] = process.argv.slice(2);
const models = join(process.env.XDG_DATA_HOME, 'com.quillmark.screenapp', 'local-models', 'tts');
mkdirSync(models, { recursive: true });
const made = spawnSync(makeModel, [join(models, 'tiny'), tokenizer], { encoding: 'utf8' });
if (made.status !== 0) throw new Error(`make-tiny-parler: ${made.stderr}`);
const wrapper = join(mkdtempSync(join(tmpdir(), 'quill-tts-e2e-')), 'quillmark-one-core');
writeFileSync(wrapper, `#!/bin/sh\nexec taskset -c 0 '${binary}' "$@"\n`);
chmodSync(wrapper, 0o755);

// The page's side of one synthesis: the reply's bytes as a plain array
// (the driver's transport carries JSON), or the rejection.
const speak = (request) => `
  try {
    const reply = await __QUILL__.invoke('local_tts_speak', { request: ${JSON.stringify(request)} });
    return { raw: reply instanceof ArrayBuffer, bytes: Array.from(new Uint8Array(reply)) };
  } catch (e) { return { error: e }; }`;

const u32 = (b, at) => (b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (b[at + 3] << 24)) >>> 0;

const { check, broke, finish } = checks();
const driver = await Driver.start();
try {
  await driver.newSession(wrapper, 'Quillmark');
  await driver.setTimeouts(120000);
  const page = (body) => driver.run(body, 120000);

  await check('the page becomes ready', async () => {
    assert.equal(await driver.pageReady(), 'true');
  });

  await check('the installed model is ready and an unknown one is not', async () => {
    const r = await page(`return [await __QUILL__.invoke('local_tts_model_ready', { model: 'tiny' }),
      await __QUILL__.invoke('local_tts_model_ready', { model: 'absent' })];`);
    assert.deepEqual(r.value, [true, false]);
  });

  await check('a line comes back as a WAV, the same for the same seed', async () => {
    const request = { model: 'tiny', text: 'Fade in on the harbour.', maxSteps: 64, seed: 11 };
    const a = (await page(speak(request))).value;
    assert.equal(a.error, undefined, a.error);
    assert.equal(a.raw, true);
    const b = a.bytes;
    assert.equal(String.fromCharCode(...b.slice(0, 4)), 'RIFF');
    assert.equal(u32(b, 4), b.length - 8);
    assert.equal(u32(b, 24), 44100);
    assert.equal(u32(b, 64), b.length - 68);
    assert.ok(b.length > 68);
    const again = (await page(speak(request))).value;
    assert.deepEqual(again.bytes, b);
    const other = (await page(speak({ ...request, seed: 12 }))).value;
    assert.notDeepEqual(other.bytes, b);
  });

  await check('a request without text is refused by the argument decoding', async () => {
    const r = (await page(speak({ model: 'tiny' }))).value;
    assert.match(String(r.error), /text/);
    const bad = (await page(speak({ model: 'a..b', text: 'x' }))).value;
    assert.equal(bad.error, 'invalid tts model id: a..b');
  });

  await check('unload answers null', async () => {
    const r = await page(`return await __QUILL__.invoke('local_tts_unload');`);
    assert.equal(r.value, null);
  });
} catch (e) {
  broke(e);
} finally {
  await driver.stop();
}
finish();
