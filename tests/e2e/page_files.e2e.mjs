// End to end: the page's plugin calls through the real IPC bridge and the
// permission tables, on real files. The executable is launched with a file
// to open; a folder reaches the page the way a drop does (test_drop_files
// hands the shell's window-event listeners a drop, which a WebDriver session
// cannot make). Checks reads inside and outside what was granted, the
// one-run grant notes, the configured deny list winning over a grant, a
// media file granted from the page's store (and the asset scheme, which the
// configuration switches off, serving nothing), commands the tables never
// grant, calls from the splash window (the driver's second window, opened
// once the page has closed the splash), and the review, attribution,
// window, app, event and resources plugins.
//   node page_files.e2e.mjs <executable>
import assert from 'node:assert/strict';
import { mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { checks } from './harness.mjs';
import { Driver } from './webdriver.mjs';

const [binary] = process.argv.slice(2);
const identifier = 'com.quillmark.screenapp';
const home = process.env.HOME;
const dataDir = join(process.env.XDG_DATA_HOME, identifier);
const configDir = join(process.env.XDG_CONFIG_HOME, identifier);

// The user's files, in the temporary home that with-display.sh made.
const scripts = join(home, 'Scripts');
const opened = join(home, 'Opened');
const elsewhere = join(home, 'Elsewhere');
const syncRoot = join(home, 'Sync');
for (const dir of [join(scripts, 'sub'), opened, elsewhere, configDir, dataDir, join(syncRoot, 'media')])
  mkdirSync(dir, { recursive: true });
writeFileSync(join(syncRoot, 'media', 'clip.mp4'), 'not really a film');
writeFileSync(join(scripts, 'act one.fountain'), 'INT. KITCHEN - NIGHT\n');
writeFileSync(join(scripts, 'sub', 'notes.txt'), 'below the dropped folder');
writeFileSync(join(opened, 'pilot.fountain'), 'EXT. HARBOUR - DAY\n');
writeFileSync(join(opened, 'beside.txt'), 'next to the opened file');
writeFileSync(join(elsewhere, 'private.txt'), 'never granted');
writeFileSync(join(configDir, 'mcp.json'), '{"token":"secret"}');
writeFileSync(join(configDir, 'layout.json'), '{"panes":2}');

const { check, broke, finish } = checks();
const driver = await Driver.start();
try {
  await driver.newSession(binary, 'Quillmark', [join(opened, 'pilot.fountain')]);
  await driver.setTimeouts(60000);
  const page = (body) => driver.run(body);
  // plugin:fs|read_file from the page: the text of the bytes, or {error}.
  const read = async (path) => {
    const r = await page(`
      try {
        const bytes = await __QUILL__.invoke('plugin:fs|read_file', { path: ${JSON.stringify(path)} });
        return { text: new TextDecoder().decode(bytes), raw: bytes instanceof ArrayBuffer };
      } catch (e) { return { error: e }; }`);
    return r.value;
  };
  const notes = () => JSON.parse(readFileSync(join(dataDir, 'session-grants.json'), 'utf8'));

  await check('the page becomes ready', async () => {
    assert.equal(await driver.pageReady(), 'true');
  });

  await check('nothing of the user is readable before a grant', async () => {
    assert.deepEqual(await read(join(opened, 'pilot.fountain')),
      { error: `forbidden path: ${join(opened, 'pilot.fountain')}` });
  });

  await check('the opened file is granted once taken, and noted for this run only', async () => {
    const r = await page(`return await __QUILL__.invoke('take_opened_files');`);
    assert.deepEqual(r.value, [`file://${join(opened, 'pilot.fountain')}`]);
    assert.deepEqual(await read(join(opened, 'pilot.fountain')), { text: 'EXT. HARBOUR - DAY\n', raw: true });
    assert.deepEqual(await read(join(opened, 'beside.txt')), { error: `forbidden path: ${join(opened, 'beside.txt')}` });
    assert.deepEqual(notes(), [join(opened, 'pilot.fountain')]);
  });

  await check('a dropped folder grants its direct entries, not what lies below or beside it', async () => {
    const r = await page(`return await __QUILL__.invoke('test_drop_files', { window: 'main', paths: [${JSON.stringify(scripts)}] });`);
    assert.equal(r.value, null);
    assert.deepEqual(await read(join(scripts, 'act one.fountain')), { text: 'INT. KITCHEN - NIGHT\n', raw: true });
    const listed = await page(`return (await __QUILL__.invoke('plugin:fs|read_dir', { path: ${JSON.stringify(scripts)} }))
      .map((e) => e.name + (e.isDirectory ? '/' : '')).sort();`);
    assert.deepEqual(listed.value, ['act one.fountain', 'sub/']);
    assert.deepEqual(await read(join(scripts, 'sub', 'notes.txt')),
      { error: `forbidden path: ${join(scripts, 'sub', 'notes.txt')}` });
    assert.deepEqual(await read(join(elsewhere, 'private.txt')),
      { error: `forbidden path: ${join(elsewhere, 'private.txt')}` });
    // ".." out of the granted folder is resolved before the test.
    const up = join(scripts, '..', 'Elsewhere', 'private.txt');
    assert.deepEqual(await read(up), { error: `forbidden path: ${up}` });
    assert.deepEqual(notes(), [join(opened, 'pilot.fountain'), scripts]);
  });

  await check('the configured deny list wins over a grant of the whole folder', async () => {
    await page(`return await __QUILL__.invoke('test_drop_files', { window: 'main', paths: [${JSON.stringify(configDir)}, ${JSON.stringify(dataDir)}] });`);
    assert.deepEqual(await read(join(configDir, 'layout.json')), { text: '{"panes":2}', raw: true });
    assert.deepEqual(await read(join(configDir, 'mcp.json')), { error: `forbidden path: ${join(configDir, 'mcp.json')}` });
    // The application's own grant notes stay out of the page's reach.
    assert.deepEqual(await read(join(dataDir, 'session-grants.json')),
      { error: `forbidden path: ${join(dataDir, 'session-grants.json')}` });
    const w = await page(`return await __QUILL__.invoke('plugin:fs|write_text_file',
      { path: ${JSON.stringify(join(dataDir, 'session-grants.json'))}, data: [91, 93] }).catch((e) => e);`);
    assert.equal(w.value, `forbidden path: ${join(dataDir, 'session-grants.json')}`);
    assert.ok(notes().includes(configDir));
  });

  await check('a media file in the Folder Sync folder of the page\'s store is granted, yet no asset scheme serves it', async () => {
    const r = await page(`
      const root = ${JSON.stringify(syncRoot)};
      const rid = await __QUILL__.invoke('plugin:store|load', { path: 'quillmark-settings.bin' });
      await __QUILL__.invoke('plugin:store|set', { rid, key: 'filesDestinationPath', value: { path: root } });
      const before = await __QUILL__.invoke('allow_media_file', { path: root + '/media/clip.mp4' }).catch((e) => e);
      await __QUILL__.invoke('test_drop_files', { window: 'main', paths: [root] });
      const granted = await __QUILL__.invoke('folder_sync_granted', { path: root });
      const media = await __QUILL__.invoke('allow_media_file', { path: root + '/media/clip.mp4' }).catch((e) => e);
      const outside = await __QUILL__.invoke('allow_media_file', { path: ${JSON.stringify(join(elsewhere, 'private.txt'))} })
        .catch((e) => e);
      // The policy lets asset: through; the engine has no such scheme.
      const violations = [];
      document.addEventListener('securitypolicyviolation', (e) => violations.push(e.blockedURI));
      const served = await fetch('asset://localhost/' + encodeURIComponent(root + '/media/clip.mp4'))
        .then((res) => 'status ' + res.status, () => 'no such scheme');
      return { before, granted, media, outside, served, violations };`);
    assert.deepEqual(r.value, { before: 'that folder was not chosen in this app; choose it again', granted: true,
      media: null, outside: 'file is outside the sync folder', served: 'no such scheme', violations: [] });
  });

  await check('files opened by id are closed through the resources plugin', async () => {
    const r = await page(`
      const path = ${JSON.stringify(join(scripts, 'act one.fountain'))};
      const rid = await __QUILL__.invoke('plugin:fs|open', { path, options: { read: true } });
      const head = new TextDecoder().decode(await __QUILL__.invoke('plugin:fs|read', { rid, len: 4 }));
      const closed = await __QUILL__.invoke('plugin:resources|close', { rid });
      const after = await __QUILL__.invoke('plugin:fs|read', { rid, len: 4 }).catch((e) => e);
      return { head, closed, after, rid };`);
    assert.equal(r.value.head, 'INT.');
    assert.equal(r.value.closed, null);
    assert.equal(r.value.after, `resource id ${r.value.rid} is invalid`);
  });

  await check('commands the tables never grant are refused before any plugin', async () => {
    const r = await page(`return await Promise.all([
      ['plugin:fs|copy_file', { fromPath: 'a', toPath: 'b' }], ['plugin:fs|lstat', { path: '/' }],
      ['plugin:window|close', {}], ['plugin:os|hostname', {}], ['plugin:clipboard-manager|read_text', {}],
      ['plugin:stronghold|destroy', {}], ['plugin:review|request_rating', {}],
    ].map(([c, a]) => __QUILL__.invoke(c, a).catch((e) => e)));`);
    assert.deepEqual(r.value, ['plugin:fs|copy_file', 'plugin:fs|lstat', 'plugin:window|close', 'plugin:os|hostname',
      'plugin:clipboard-manager|read_text', 'plugin:stronghold|destroy', 'plugin:review|request_rating']
      .map((c) => `Command ${c} not allowed by ACL`));
  });

  await check('a granted plugin command reaches its plugin, which reads its arguments', async () => {
    const r = await page(`return await __QUILL__.invoke('plugin:notification|notify', { options: {} }).catch((e) => e);`);
    assert.equal(r.value, 'invalid args `options` for command `notify`: the notification needs a text `title`');
  });

  await check('the review and attribution plugins answer through the bridge', async () => {
    const r = await page(`return await Promise.all(['plugin:review|request_review',
      'plugin:attribution|get_apple_attribution_token', 'plugin:attribution|get_install_referrer']
      .map((c) => __QUILL__.invoke(c).then((v) => JSON.stringify(v), (e) => 'error: ' + e)));`);
    assert.deepEqual(r.value, ['{"requested":false,"reason":"unsupported"}',
      'error: get_apple_attribution_token is only available on iOS',
      'error: get_install_referrer is only available on Android']);
  });

  await check('the app plugin reports the application', async () => {
    const r = await page(`return await Promise.all(['name', 'version', 'identifier', 'shell_version', 'bundle_type',
      'supports_multiple_windows', 'register_listener']
      .map((c) => __QUILL__.invoke('plugin:app|' + c, { event: 'backButton' }).catch((e) => 'error: ' + e)));`);
    const [name, version, id, shellVersion, bundle, multiple, listener] = r.value;
    assert.equal(name, 'Quillmark');
    assert.match(version, /^\d+\.\d+\.\d+$/);
    assert.equal(id, identifier);
    assert.match(shellVersion, /^\d+\.\d+\.\d+$/);
    assert.equal(bundle, null);
    assert.equal(multiple, true);
    assert.equal(listener, 'error: register_listener is only available on Android');
  });

  await check('the window plugin answers the granted queries about real windows', async () => {
    const r = await page(`
      const w = (c, a = {}) => __QUILL__.invoke('plugin:window|' + c, a).catch((e) => 'error: ' + e);
      const before = await w('title');
      await w('set_title', { value: 'Act One — Quillmark' });
      return { before, after: await w('title'), all: await w('get_all_windows'), visible: await w('is_visible'),
        size: await w('inner_size'), scale: await w('scale_factor'), monitor: await w('current_monitor'),
        monitors: await w('available_monitors'), decorated: await w('is_decorated'),
        splash: await w('title', { label: 'splashscreen' }), theme: await w('theme'),
        point: await w('monitor_from_point', { x: 10, y: 10 }), far: await w('monitor_from_point', { x: -5, y: -5 }),
        activity: await w('activity_name'), scene: await w('scene_identifier'),
        cursor: await w('cursor_position'), innerWidth: window.innerWidth };`);
    const v = r.value;
    assert.equal(v.before, 'Quillmark');
    assert.equal(v.after, 'Act One — Quillmark');
    assert.deepEqual(v.all, ['main']);  // the splash closed when the page was ready
    assert.equal(v.visible, true);
    assert.equal(v.decorated, true);
    assert.equal(v.scale, 1);
    assert.equal(v.size.width, v.innerWidth, JSON.stringify(v.size));
    assert.deepEqual(v.monitor.size, { width: 1280, height: 800 });  // the Xvfb screen
    assert.deepEqual(v.monitors, [v.monitor]);
    assert.deepEqual(v.point, v.monitor);
    assert.equal(v.far, null);
    assert.ok(v.theme === 'light' || v.theme === 'dark');
    assert.equal(v.splash, 'error: window not found: splashscreen');
    assert.equal(v.activity, 'error: activity_name is only available on Android');
    assert.equal(v.scene, 'error: scene_identifier is only available on iOS');
    assert.equal(typeof v.cursor.x, 'number');
  });

  await check('events from the page reach the listeners of the page', async () => {
    const r = await page(`
      const got = [];
      const stop = await __QUILL__.listen('scene-saved', (e) => got.push(e.payload));
      await __QUILL__.invoke('plugin:event|emit', { event: 'scene-saved', payload: { scene: 1 } });
      await __QUILL__.invoke('plugin:event|emit_to', { target: 'main', event: 'scene-saved', payload: { scene: 2 } });
      await __QUILL__.invoke('plugin:event|emit_to', { target: { label: 'main' }, event: 'scene-saved', payload: { scene: 3 } });
      for (let i = 0; i < 200 && got.length < 3; i++) await new Promise((r) => setTimeout(r, 10));
      stop();
      const bad = await __QUILL__.listen('scene saved', () => {}).catch((e) => e);
      return { got, bad };`);
    assert.deepEqual(r.value.got, [{ scene: 1 }, { scene: 2 }, { scene: 3 }]);
    assert.equal(r.value.bad, 'invalid event name `scene saved`: use letters, digits, `-`, `/`, `:` and `_` only');
  });

  await check('the splash window gets no plugin command, only the application commands', async () => {
    const main = await driver.windowHandle();
    const splash = await driver.newWindow();
    await driver.switchTo(splash);
    try {
      const r = await page(`
        for (let i = 0; i < 400 && document.readyState !== 'complete'; i++) await new Promise((r) => setTimeout(r, 25));
        const path = ${JSON.stringify(join(scripts, 'act one.fountain'))};
        return { page: location.pathname,
          read: await __QUILL__.invoke('plugin:fs|read_file', { path }).catch((e) => e),
          review: await __QUILL__.invoke('plugin:review|request_review').catch((e) => e),
          listen: await __QUILL__.listen('scene-saved', () => {}).then(() => 'listening', (e) => e),
          app: await __QUILL__.invoke('round_trip_available') };`);
      assert.equal(r.value.page, '/app/splashscreen.html');
      assert.equal(r.value.read, 'Command plugin:fs|read_file not allowed by ACL');
      assert.equal(r.value.review, 'Command plugin:review|request_review not allowed by ACL');
      assert.equal(r.value.listen, 'Command plugin:event|listen not allowed by ACL');
      assert.equal(r.value.app, true);
    } finally {
      await driver.switchTo(main);
    }
    const all = await page(`return await __QUILL__.invoke('plugin:window|get_all_windows');`);
    assert.deepEqual(all.value, ['main', 'splashscreen']);
  });
} catch (e) {
  broke(e);
} finally {
  await driver.stop();
}
finish();
