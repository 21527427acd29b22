// End to end: speech to text from the real page through the bridge, the
// commands and whisper.cpp, on the tiny random Whisper model that
// make-tiny-whisper writes into the temporary data home. The page computes
// the engine tests' test signal itself and sends it as a raw body and as a
// JSON byte array; the transcript must be the one the PyTorch reference
// gave for that model and signal (the committed golden's greedy tokens).
// Then readiness, the request errors, unload and delete from the page.
//   node local_stt.e2e.mjs <executable> <make-tiny-whisper> <golden.json>
import assert from 'node:assert/strict';
import { execFileSync, spawnSync } from 'node:child_process';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { checks } from './harness.mjs';
import { Driver } from './webdriver.mjs';

const [binary, makeModel, goldenPath] = process.argv.slice(2);

// One core for this process and everything it starts: the engine takes the
// cores it may run on, and ggml's spinning workers must not crowd the
// other tests running beside this one.
const affinity = execFileSync('taskset', ['-cp', String(process.pid)], { encoding: 'utf8' });
const firstCpu = affinity.split(':').pop().trim().split(/[,-]/)[0];
execFileSync('taskset', ['-a', '-cp', firstCpu, String(process.pid)]);

const stt = join(process.env.XDG_DATA_HOME, 'com.quillmark.screenapp', 'local-models', 'stt');
const made = spawnSync(makeModel, [join(stt, 'tiny')], { encoding: 'utf8' });
if (made.status !== 0) throw new Error(`make-tiny-whisper: ${made.stderr}`);

// The golden's tokens below 256 are the fixture's byte tokens, the rest its
// special tokens, which a transcript leaves out. Random bytes are mostly not
// UTF-8: both sides drop the replacement characters, since how many stand
// for one invalid run is the decoder's choice, and the transcript is trimmed.
const golden = JSON.parse(readFileSync(goldenPath, 'utf8'));
const comparable = (text) => text.replaceAll('\uFFFD', '').trim();
const expected = comparable(new TextDecoder().decode(Uint8Array.from(golden.tokens.filter((t) => t < 256))));
assert.ok(expected.length > 0, 'the golden holds some text');

// The page's copy of the engine tests' test_signal(): two tones with a
// rising envelope for two seconds, as 32-bit floats; the rest of the 30 s
// window is silence, which the engine pads with.
const SIGNAL = `
  const samples = new Float32Array(32000);
  for (let n = 0; n < samples.length; n++) {
    const t = n / 16000;
    samples[n] = (0.5 * Math.sin(2 * Math.PI * 330 * t) + 0.25 * Math.sin(2 * Math.PI * 1870 * t + 0.3)) * Math.min(1, t);
  }
  const bytes = new Uint8Array(samples.buffer);
  const transcribe = (body, headers) => __QUILL__.invoke('local_stt_transcribe', body, { headers })
    .catch((e) => ({ error: String(e) }));`;

const { check, broke, finish } = checks();
const driver = await Driver.start();
try {
  await driver.newSession(binary, 'Quillmark');
  await driver.setTimeouts(240000);
  const page = async (body) => {
    const r = await driver.run(body, 240000);
    assert.equal(r.error, undefined, r.error);
    return r.value;
  };

  await check('the page becomes ready', async () => {
    assert.equal(await driver.pageReady(), 'true');
  });

  await check('the installed model is ready and an absent one is not', async () => {
    const r = await page(`return [await __QUILL__.invoke('local_stt_model_ready', { model: 'tiny' }),
                                  await __QUILL__.invoke('local_stt_model_ready', { model: 'absent' })];`);
    assert.deepEqual(r, [true, false]);
  });

  await check('speech sent from the page is transcribed as the reference transcribes it', async () => {
    const r = await page(`${SIGNAL}
      const raw = await transcribe(bytes, { 'x-model': 'tiny', 'x-language': 'en' });
      const asJson = await transcribe(Array.from(bytes), { 'x-model': 'tiny' });
      // The whole 30 s window, silence included, as the engine would pad it.
      const window = new Float32Array(480000);
      window.set(samples);
      const whole = await transcribe(new Uint8Array(window.buffer), { 'x-model': 'tiny' });
      const silence = await transcribe(new Uint8Array(0), { 'x-model': 'tiny' });
      return { raw, asJson, whole, silence };`);
    for (const [name, reply] of Object.entries(r)) assert.equal(typeof reply, 'string', `${name}: ${JSON.stringify(reply)}`);
    assert.equal(comparable(r.raw), expected);
    assert.equal(r.asJson, r.raw, 'the JSON byte array reads as the raw body');
    assert.equal(r.whole, r.raw, 'the padded window reads as the two seconds');
    assert.notEqual(comparable(r.silence), expected, 'the signal is heard');
  });

  await check('requests the command refuses answer the page with their messages', async () => {
    const r = await page(`${SIGNAL}
      return [await transcribe(bytes, {}),
              await transcribe(bytes, { 'x-model': '../x' }),
              await transcribe(bytes.subarray(0, 6), { 'x-model': 'tiny' }),
              await transcribe(bytes, { 'x-model': 'tiny', 'x-language': 'EN' })];`);
    assert.deepEqual(r, [{ error: 'no model given' }, { error: 'invalid stt model id: ../x' },
      { error: 'the samples are not whole 4-byte floats' }, { error: 'invalid language code: EN' }]);
  });

  await check('unload answers null and the next request loads the model again', async () => {
    const r = await page(`${SIGNAL}
      const unloaded = await __QUILL__.invoke('local_stt_unload');
      const again = await transcribe(bytes, { 'x-model': 'tiny' });
      return { unloaded, again };`);
    assert.equal(r.unloaded, null);
    assert.equal(typeof r.again, 'string', JSON.stringify(r.again));
    assert.equal(comparable(r.again), expected);
  });

  await check('delete removes the model folder; the model is then neither ready nor loadable', async () => {
    const r = await page(`${SIGNAL}
      const deleted = await __QUILL__.invoke('local_stt_delete_model', { model: 'tiny' });
      const ready = await __QUILL__.invoke('local_stt_model_ready', { model: 'tiny' });
      const after = await transcribe(bytes, { 'x-model': 'tiny' });
      return { deleted, ready, after };`);
    assert.equal(r.deleted, null);
    assert.equal(r.ready, false);
    assert.ok(r.after.error && r.after.error.startsWith('read config.json: '), JSON.stringify(r.after));
    assert.throws(() => readFileSync(join(stt, 'tiny', 'config.json')), /ENOENT/);
  });
} catch (e) {
  broke(e);
} finally {
  await driver.stop();
}
finish();
