// End to end: the real executable under Xvfb, its real page driven through
// WebKitWebDriver. Checks the IPC bridge (sync, async, raw-byte and channel
// commands, plugin calls the tables never grant, unknown commands), the page's content
// security policy, events, that every catalogue name dispatches, and that
// links out of the application leave the page in place; saves pictures of
// the splash and main windows.
//   node bridge.e2e.mjs <executable> <artefact-folder>
import assert from 'node:assert/strict';
import { existsSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:http';
import { join } from 'node:path';
import { checks } from './harness.mjs';
import { Driver } from './webdriver.mjs';

const [binary, artefacts] = process.argv.slice(2);
mkdirSync(artefacts, { recursive: true });

const { check, broke, finish } = checks();
const driver = await Driver.start();
try {
  await driver.newSession(binary, 'Quillmark');
  await driver.setTimeouts(60000);
  const page = (body) => driver.run(body);

  await check('the console page becomes ready and closes the splash', async () => {
    const r = await page(`
      for (let i = 0; i < 400 && document.documentElement.dataset.ready !== 'true'; i++)
        await new Promise((r) => setTimeout(r, 25));
      return { ready: document.documentElement.dataset.ready, origin: location.origin, boot: document.documentElement.dataset.boot };`);
    assert.equal(r.value.ready, 'true');
    assert.equal(r.value.origin, 'quill://localhost');
    assert.ok(Number(r.value.boot) > 0, 'the inline bootstrap script ran under its hash');
  });

  await check('a synchronous command answers JSON', async () => {
    const r = await page(`return [await __QUILL__.invoke('disk_free_bytes', { path: '/' }),
                                  await __QUILL__.invoke('round_trip_available'),
                                  await __QUILL__.invoke('local_mesh_supported', {})];`);
    assert.equal(typeof r.value[0], 'number');
    assert.ok(r.value[0] > 0);
    assert.deepEqual(r.value.slice(1), [true, false]);
  });

  await check('argument errors carry the dispatcher text', async () => {
    const a = await page(`return await __QUILL__.invoke('set_native_theme', {});`);
    assert.equal(a.error, 'invalid args `dark` for command `set_native_theme`: command set_native_theme missing required key dark');
    const b = await page(`return await __QUILL__.invoke('disk_free_bytes', new Uint8Array([1, 2, 3]));`);
    assert.equal(b.error, 'invalid args `path` for command `disk_free_bytes`: command disk_free_bytes expected a value for key path but the IPC call used a bytes payload');
    const c = await page(`return await __QUILL__.invoke('disk_free_bytes', { path: 7 });`);
    assert.match(c.error, /^invalid args `path` for command `disk_free_bytes`: invalid type: integer `7`, expected a string$/);
  });

  await check('asynchronous commands answer from their task', async () => {
    const r = await page(`return await __QUILL__.invoke('local_ai_hardware');`);
    assert.equal(r.value.os, 'linux');
    assert.ok(r.value.totalMemory > 0 && r.value.devices.some((d) => d.kind === 'cpu'), JSON.stringify(r.value));
    const image = await page(`return await __QUILL__.invoke('local_image_generate', { prompt: 'x' });`);
    assert.match(image.error, /^invalid args `request` for command `local_image_generate`: /);
    const decide = await page(`return await __QUILL__.invoke('local_ai_decide', { prompt: 'x' });`);
    assert.match(decide.error, /^invalid args `request` for command `local_ai_decide`: /);
    const many = await page(`
      const calls = [];
      for (let i = 0; i < 20; i++) calls.push(__QUILL__.invoke('test_bytes', { size: i }));
      return (await Promise.all(calls)).map((b) => b.byteLength);`);
    assert.deepEqual(many.value, Array.from({ length: 20 }, (_, i) => i));
  });

  await check('raw bodies and raw replies travel as bytes', async () => {
    const r = await page(`
      const body = new Uint8Array(256 * 1024).map((_, i) => i * 7);
      const sunk = await __QUILL__.invoke('test_sink', body);
      const reply = new Uint8Array(await __QUILL__.invoke('test_bytes', { size: 300001 }));
      let pattern = true;
      for (let i = 0; i < reply.length; i++) if (reply[i] !== (i & 255)) { pattern = false; break; }
      const json = await __QUILL__.invoke('test_sink', { not: 'bytes' }).catch((e) => e);
      return { sunk, length: reply.length, pattern, json };`);
    assert.deepEqual(r.value.sunk, { bytes: 256 * 1024 });
    assert.equal(r.value.length, 300001);
    assert.equal(r.value.pattern, true);
    assert.equal(r.value.json, "expected the test's bytes");
  });

  await check('large raw replies arrive whole, fetched in pieces', async () => {
    const r = await page(`
      const MIB = 1 << 20;
      const sizes = [MIB, MIB + 1, 5 * MIB + 3, 3 * MIB];
      // All at once: the pieces of different replies must not mix.
      const replies = await Promise.all(sizes.map((size) => __QUILL__.invoke('test_bytes', { size })));
      return replies.map((b) => {
        const bytes = new Uint8Array(b);
        let pattern = b instanceof ArrayBuffer;
        for (let i = 0; i < bytes.length && pattern; i++) if (bytes[i] !== (i & 255)) pattern = false;
        return [bytes.length, pattern];
      });`);
    const MIB = 1 << 20;
    assert.deepEqual(r.value, [[MIB, true], [MIB + 1, true], [5 * MIB + 3, true], [3 * MIB, true]]);
  });

  await check('a burst of channel messages comes in few evaluations, in order, before the reply', async () => {
    const r = await page(`
      // Messages that one evaluation delivers run before its microtasks.
      let batches = 0, open = false;
      const mark = () => { if (!open) { open = true; batches += 1; queueMicrotask(() => { open = false; }); } };
      const a = [], b = [];
      const one = new __QUILL__.Channel((m) => { mark(); a.push(m.n); });
      const two = new __QUILL__.Channel((m) => { mark(); b.push(m.n); });
      const [ra, rb] = await Promise.all([
        __QUILL__.invoke('test_channel', { count: 5000, onEvent: one }).then((n) => [n, a.length]),
        __QUILL__.invoke('test_channel', { count: 3000, onEvent: two }).then((n) => [n, b.length]),
      ]);
      return { ra, rb, batches, ordered: a.every((n, i) => n === i) && b.every((n, i) => n === i) };`);
    console.log(`  (8000 channel messages in ${r.value.batches} evaluations)`);
    assert.deepEqual(r.value.ra, [5000, 5000]);
    assert.deepEqual(r.value.rb, [3000, 3000]);
    assert.equal(r.value.ordered, true);
    assert.ok(r.value.batches < 4000, `8000 messages came in ${r.value.batches} evaluations`);
  });

  await check('channel messages arrive in order before the reply', async () => {
    const r = await page(`
      const seen = [];
      const channel = new __QUILL__.Channel((m) => seen.push(m.n));
      const reply = await __QUILL__.invoke('test_channel', { count: 200, onEvent: channel });
      const atReply = seen.length;
      const bad = await __QUILL__.invoke('test_channel', { count: 1, onEvent: 'nope' }).catch((e) => e);
      // Messages that arrive out of turn wait for the ones before them.
      const late = [];
      const other = new __QUILL__.Channel((m) => late.push(m));
      const id = Number(JSON.stringify(other).split(':')[1].replace('"', ''));
      for (const seq of [2, 0, 3, 1]) __QUILL__._c(id, seq, seq);
      return { reply, atReply, ordered: seen.every((n, i) => n === i), bad, late };`);
    assert.equal(r.value.reply, 200);
    assert.equal(r.value.atReply, 200);
    assert.equal(r.value.ordered, true);
    assert.equal(r.value.bad, 'invalid channel value `nope`, expected a string in the `__CHANNEL__:ID` format');
    assert.deepEqual(r.value.late, [0, 1, 2, 3]);
  });

  await check('plugin commands the tables never grant are refused by the permission checker', async () => {
    const r = await page(`return await Promise.all(['plugin:os|hostname', 'plugin:fs|copy_file']
      .map((c) => __QUILL__.invoke(c, { path: '/etc/hostname' }).catch((e) => e)));`);
    assert.deepEqual(r.value, ['Command plugin:os|hostname not allowed by ACL',
      'Command plugin:fs|copy_file not allowed by ACL']);
  });

  await check('unknown and differently cased names are not found', async () => {
    const r = await page(`return [await __QUILL__.invoke('no_such_command').catch((e) => e),
                                  await __QUILL__.invoke('Disk_Free_Bytes', { path: '/' }).catch((e) => e)];`);
    assert.deepEqual(r.value, ['Command no_such_command not found', 'Command Disk_Free_Bytes not found']);
  });

  await check('the console lists the catalogue, and bodies answer from their own checks', async () => {
    const r = await page(`
      const table = await __QUILL__.invoke('test_catalogue');
      const listed = window.quillConsole.COMMANDS.map((c) => [c[0], c[1]]);
      const answers = await Promise.all([['local_image_model_ready', { model: 'm' }], ['local_media_generate', {}],
        ['local_lora_save', new Uint8Array([1])]].map(([name, args]) => __QUILL__.invoke(name, args).catch((e) => e)));
      return { table, listed, answers };`);
    assert.equal(r.value.table.length, 128);
    assert.deepEqual(r.value.listed, r.value.table);
    // An id with no model folder is not ready.
    assert.equal(r.value.answers[0], false);
    assert.match(r.value.answers[1], /^invalid args `request` for command `local_media_generate`: /);
    assert.equal(r.value.answers[2], 'empty LoRA');
  });

  await check('IPC calls without the invoke key are refused', async () => {
    const r = await page(`
      const res = await fetch('ipc://localhost/round_trip_available', { method: 'POST', body: '{}',
        headers: { 'Content-Type': 'application/json' } });
      return { status: res.status, body: await res.json() };`);
    assert.equal(r.value.status, 403);
    assert.equal(r.value.body, "IPC calls need the page's invoke key");
  });

  await check('sub-frames get no bridge', async () => {
    const r = await page(`
      const frame = document.createElement('iframe');
      frame.src = URL.createObjectURL(new Blob(['<p>frame</p>'], { type: 'text/html' }));
      document.body.append(frame);
      await new Promise((r) => frame.addEventListener('load', r, { once: true }));
      const has = Object.prototype.hasOwnProperty.call(frame.contentWindow, '__QUILL__');
      frame.remove();
      return has;`);
    assert.equal(r.value, false);
  });

  await check('the policy blocks an inline script without its hash', async () => {
    const r = await page(`
      const violations = [];
      document.addEventListener('securitypolicyviolation', (e) => violations.push(e.effectiveDirective));
      const evil = document.createElement('script');
      evil.textContent = 'window.__inlineRan = true;';
      document.head.append(evil);
      const before = document.documentElement.dataset.boot;
      await new Promise((r) => setTimeout(r, 5));
      const copy = document.createElement('script');
      copy.textContent = document.querySelector('head script:not([src])').textContent;
      document.head.append(copy);
      await new Promise((r) => setTimeout(r, 50));
      return { ran: window.__inlineRan === true, violations, hashedRan: document.documentElement.dataset.boot !== before };`);
    assert.equal(r.value.ran, false);
    assert.ok(r.value.violations.includes('script-src') || r.value.violations.includes('script-src-elem'),
      JSON.stringify(r.value.violations));
    assert.equal(r.value.hashedRan, true, 'the same text as the hashed bootstrap script runs');
  });

  await check('the page is served with its policy header', async () => {
    const r = await page(`
      const res = await fetch('/app/index.html');
      const missing = await fetch('/no/such/page');
      return { csp: res.headers.get('Content-Security-Policy'), status: missing.status,
               splash: (await fetch('/app/splashscreen')).status };`);
    const csp = r.value.csp;
    assert.match(csp, /default-src 'self'(;|$)/);
    assert.match(csp, /style-src 'self' 'unsafe-inline'(;|$)/);
    assert.match(csp, /script-src 'self' 'wasm-unsafe-eval' quill:\/\/localhost 'nonce-[0-9a-f]{32}' 'sha256-/);
    assert.equal(r.value.status, 404);
    assert.equal(r.value.splash, 200);
  });

  await check('events reach every window or one web view', async () => {
    const r = await page(`
      const got = [];
      const stop = await __QUILL__.listen('e2e-ping', (e) => got.push(e.payload));
      const all = await __QUILL__.invoke('test_emit', { event: 'e2e-ping', payload: { n: 1 } });
      const one = await __QUILL__.invoke('test_emit', { event: 'e2e-ping', payload: { n: 2 }, target: 'main' });
      const none = await __QUILL__.invoke('test_emit', { event: 'e2e-ping', payload: {}, target: 'nowhere' });
      for (let i = 0; i < 100 && got.length < 2; i++) await new Promise((r) => setTimeout(r, 10));
      stop();
      await __QUILL__.invoke('test_emit', { event: 'e2e-ping', payload: { n: 3 } });
      await new Promise((r) => setTimeout(r, 50));
      return { all, one, none, got };`);
    assert.deepEqual(r.value, { all: true, one: true, none: false, got: [{ n: 1 }, { n: 2 }] });
  });

  await check('links to another origin and to file:// leave the page in place', async () => {
    const server = createServer((req, res) => {
      res.writeHead(200, { 'Content-Type': 'text/html' });
      res.end('<!doctype html><title>elsewhere</title><p>another origin</p>');
    });
    await new Promise((r) => server.listen(0, '127.0.0.1', r));
    const away = `http://127.0.0.1:${server.address().port}`;
    const settle = () => new Promise((r) => setTimeout(r, 1500));
    try {
      const start = await page(`window.__stay = 'here'; return location.href;`);
      for (const [how, target] of [['link', away + '/link'], ['script', away + '/script'],
        ['link', 'file:///etc/hostname']]) {
        await page(`
          if (${JSON.stringify(how)} === 'link') {
            const a = document.createElement('a');
            a.href = ${JSON.stringify(target)};
            a.textContent = 'away';
            document.body.append(a);
            a.click();
            a.remove();
          } else {
            location.href = ${JSON.stringify(target)};
          }
          return true;`);
        await settle();
        const now = await page(`return { stay: window.__stay, href: location.href, title: document.title };`);
        assert.deepEqual(now.value && [now.value.stay, now.value.href], ['here', start.value],
          `${how} to ${target}: ${JSON.stringify(now)}`);
      }
      assert.equal((await page(`return await __QUILL__.invoke('round_trip_available');`)).value, true);
    } finally {
      server.close();
    }
  });

  await check('pictures of the splash and main windows', async () => {
    writeFileSync(join(artefacts, 'main.png'), await driver.screenshot());
    const splash = join(artefacts, 'splashscreen.png');
    assert.ok(existsSync(splash), 'the splash window saved its picture');
    assert.deepEqual([...readFileSync(splash).subarray(0, 4)], [0x89, 0x50, 0x4e, 0x47]);
    assert.deepEqual([...readFileSync(join(artefacts, 'main.png')).subarray(0, 4)], [0x89, 0x50, 0x4e, 0x47]);
  });
} catch (e) {
  broke(e);
} finally {
  await driver.stop();
}
finish();
