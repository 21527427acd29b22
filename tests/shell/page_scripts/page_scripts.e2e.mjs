// End to end: the plugins' page scripts in the real page, through the IPC
// bridge and the permission tables, on real programs and services:
//   - window.quill carries every plugin's object, in a page that has the
//     shell's bridge;
//   - quill.opener and quill.shell hand addresses to a recording program
//     that stands in for xdg-open on PATH, one argument each, and refuse what
//     their scopes refuse;
//   - os and clipboard-manager are refused by the tables, the share sheet
//     answers that it cannot share, running programs is refused;
//   - a notification shown from the page reaches a fake notification service
//     on the session bus, and the user's action on it comes back to the
//     page's handler.
//   node page_scripts.e2e.mjs <executable> <argv-recorder> <fake-services.py>
import assert from 'node:assert/strict';
import { spawn, execFileSync } from 'node:child_process';
import { existsSync, mkdirSync, readFileSync, symlinkSync } from 'node:fs';
import { join } from 'node:path';
import { checks } from '../../e2e/harness.mjs';
import { Driver } from '../../e2e/webdriver.mjs';

const [binary, recorder, fakeServices] = process.argv.slice(2);
const work = join(process.env.HOME, 'page-scripts-e2e');
const bin = join(work, 'bin');
mkdirSync(bin, { recursive: true });
symlinkSync(recorder, join(bin, 'xdg-open'));
const record = join(work, 'record');
const calls = join(work, 'calls');

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
async function until(what, fn, limit = 20000) {
  const end = Date.now() + limit;
  for (;;) {
    const v = await fn();
    if (v) return v;
    if (Date.now() > end) throw new Error('timed out waiting for ' + what);
    await sleep(50);
  }
}
// The recorder's records: argv[0], the program, the folder, then each argument.
const starts = () => {
  if (!existsSync(record)) return [];
  return readFileSync(record, 'utf8').split('\n\n').filter(Boolean).map((r) => r.split('\n').slice(3));
};

const { check, broke, finish } = checks();
const driver = await Driver.start({ env: { PATH: `${bin}:${process.env.PATH}`, QUILL_RECORD_FILE: record } });
let fake = null;
try {
  await driver.newSession(binary, 'Quillmark');
  await driver.setTimeouts(60000);
  assert.equal(await driver.pageReady(), 'true');
  // Runs `body` in the page; a rejected call comes back as {error}.
  const page = async (body) => (await driver.run(`try { ${body} } catch (e) { return { error: e }; }`)).value;

  await check('window.quill carries every plugin object', async () => {
    const keys = await page(`return Object.keys(window.quill);`);
    assert.deepEqual(keys, ['core', 'event', 'menu', 'tray', 'webview', 'clipboard-manager', 'deep-link', 'dialog', 'fs', 'global-shortcut',
      'http', 'log', 'notification', 'opener', 'os', 'process', 'shell', 'store', 'stronghold', 'updater',
      'sharesheet', 'websocket']);
    const fixed = await page(`window.quill = 1; window.quill.opener = 2; return typeof window.quill.opener.openUrl;`);
    assert.equal(fixed, 'function');
  });

  await check('opener and shell hand addresses over as one argument', async () => {
    const marker = join(work, 'ran');
    const mail = `mailto:ann@example.com?subject=a;$(touch$IFS${marker})'"`;
    assert.equal(await page(`return await quill.opener.openUrl(${JSON.stringify(mail)});`), null);
    assert.equal(await page(`return await quill.shell.open('tel:+441234567');`), null);
    const got = await until('two starts', () => starts().length >= 2 && starts());
    const args = got.map((a) => a.join('|')).sort();
    // The quotes are percent-encoded by the standard's reading of the URL.
    assert.deepEqual(args, [`mailto:ann@example.com?subject=a;$(touch$IFS${marker})'%22`, 'tel:+441234567'].sort());
    assert.equal(existsSync(marker), false);
  });

  await check('what the scopes and the tables refuse', async () => {
    assert.deepEqual(await page(`return await quill.opener.openUrl('file:///etc/passwd');`),
      { error: 'Not allowed to open url file:///etc/passwd' });
    assert.deepEqual(await page(`return await quill.shell.open('file:///etc/passwd');`),
      { error: 'shell open only opens mailto:, tel:, http: and https: addresses: file:///etc/passwd' });
    assert.deepEqual(await page(`return await quill.shell.execute('sh', ['-c', 'id']);`),
      { error: 'Command plugin:shell|execute not allowed by ACL' });
    for (const [call, key] of [['quill.os.platform()', 'os|platform'], ['quill.os.hostname()', 'os|hostname'],
      ['quill.os.locale()', 'os|locale'], ["quill['clipboard-manager'].readText()", 'clipboard-manager|read_text'],
      ["quill['clipboard-manager'].writeText('x')", 'clipboard-manager|write_text'],
      ["quill['global-shortcut'].register({shortcut: 'Ctrl+K'})", 'global-shortcut|register'],
      ["quill.log.log({level: 1, message: 'x'})", 'log|log']])
      assert.deepEqual(await page(`return await ${call};`), { error: `Command plugin:${key} not allowed by ACL` }, call);
    assert.equal(await page(`return quill.os.eol;`), '\n');
    assert.equal(await page(`return await quill.sharesheet.canShare();`), false);
    assert.deepEqual(await page(`return await quill.sharesheet.share({ text: 'x' });`),
      { error: 'sharing is not supported on this platform' });
    assert.equal(starts().length, 2);
  });

  await check('without a notification service the permission is denied', async () => {
    assert.equal(await page(`return await quill.notification.isPermissionGranted();`), false);
    assert.deepEqual(await page(`return await quill.notification.sendNotification('x');`),
      { error: 'notifications are not allowed: the desktop has no notification service' });
  });

  await check('a notification from the page and the action the user takes on it', async () => {
    fake = spawn('/usr/bin/python3', [fakeServices, calls, 'notifications'], { stdio: ['ignore', 'pipe', 'inherit'] });
    await new Promise((resolve, reject) => {
      fake.stdout.on('data', (d) => { if (String(d).includes('ready')) resolve(); });
      fake.on('exit', () => reject(new Error('the fake notification service ended')));
    });
    assert.equal(await page(`return await quill.notification.requestPermission();`), 'granted');
    const id = await page(`
      window.__actions = [];
      await quill.notification.registerActionTypes([{ id: 'render', actions: [{ id: 'open', title: 'Open' }] }]);
      window.__stop = await quill.notification.onAction((e) => window.__actions.push(e));
      return await quill.notification.sendNotification({ title: 'Render done', body: 'Scene 4', actionTypeId: 'render' });`);
    assert.equal(id, 1);
    const shown = readFileSync(calls, 'utf8').trim().split('\n').map((l) => JSON.parse(l));
    assert.equal(shown.length, 1);
    assert.equal(shown[0].summary, 'Render done');
    assert.deepEqual(shown[0].actions, ['default', '', 'open', 'Open']);
    execFileSync('/usr/bin/python3', ['-c', `import dbus; dbus.Interface(dbus.SessionBus().get_object(
      'org.freedesktop.Notifications', '/org/freedesktop/Notifications'), 'org.quillmark.TestDesktop').Invoke(
      dbus.UInt32(${shown[0].id}), 'open')`]);
    const actions = await until('the action in the page', async () => {
      const a = await page(`return window.__actions;`);
      return a.length ? a : null;
    });
    assert.deepEqual(actions, [{ id: 1, actionId: 'open',
      notification: { id: 1, title: 'Render done', body: 'Scene 4', actionTypeId: 'render' } }]);
    assert.deepEqual(await page(`return await quill.notification.active();`),
      [{ id: 1, title: 'Render done', body: 'Scene 4', actionTypeId: 'render' }]);
  });
} catch (e) {
  broke(e);
} finally {
  if (fake) fake.kill('SIGTERM');
  await driver.stop();
}
finish();
