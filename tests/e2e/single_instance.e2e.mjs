// End to end: two launches of the real executable on one session bus. The
// first, driven through WebKitWebDriver, claims the single-instance name
// (QUILLMARK_AUTOMATION_SINGLE_INSTANCE=1: automation mode claims none
// otherwise); the second, started in another folder with a relative file
// name and a deep link, hands them over and exits with code 0. The page of
// the first receives both as "deep-link://new-url" events, and the file
// joins the launch files it has not taken yet.
//   node single_instance.e2e.mjs <executable>
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { checks } from './harness.mjs';
import { Driver, PAGE_READY } from './webdriver.mjs';

const [binary] = process.argv.slice(2);
const { check, broke, finish } = checks();

// A later launch: its exit code and what it printed.
function launch(args, cwd) {
  return new Promise((resolve, reject) => {
    const child = spawn(binary, args, { cwd, stdio: ['ignore', 'pipe', 'pipe'] });
    let output = '';
    child.stdout.on('data', (d) => { output += d; });
    child.stderr.on('data', (d) => { output += d; });
    const limit = setTimeout(() => { child.kill('SIGKILL'); reject(new Error(`the later launch hung:\n${output}`)); }, 60000);
    child.on('error', reject);
    child.on('exit', (code, signal) => { clearTimeout(limit); resolve({ code, signal, output }); });
  });
}

const folder = mkdtempSync(join(tmpdir(), 'quill-second-'));
writeFileSync(join(folder, 'Act One.fountain'), 'INT. HOUSE - DAY\n');
const driver = await Driver.start({ env: { QUILLMARK_AUTOMATION_SINGLE_INSTANCE: '1' } });
try {
  await driver.newSession(binary, 'Quillmark');
  await driver.setTimeouts(60000);
  const page = (body) => driver.run(body);

  await check('the first instance is ready and listens', async () => {
    const r = await page(`${PAGE_READY}
      window.__handedOver = [];
      await __QUILL__.listen('deep-link://new-url', (e) => window.__handedOver.push(e.payload));
      return document.documentElement.dataset.ready;`);
    assert.equal(r.value, 'true');
  });

  await check('a later launch hands over a relative file and a deep link, and exits with 0', async () => {
    const second = await launch(['Act One.fountain', '--new-window', 'quillmark://open?scene=3'], folder);
    assert.equal(second.code, 0, second.output);
    const r = await page(`
      for (let i = 0; i < 400 && window.__handedOver.length < 2; i++) await new Promise((r) => setTimeout(r, 25));
      return window.__handedOver;`);
    const file = 'file://' + folder.split('/').map(encodeURIComponent).join('/') + '/Act%20One.fountain';
    assert.deepEqual(r.value, [['quillmark://open?scene=3'], [file]]);
    // Not taken yet by the page: the file joined the launch files.
    const taken = await page(`return await __QUILL__.invoke('take_opened_files');`);
    assert.deepEqual(taken.value, [file]);
  });

  await check('a later launch without files or links only exits', async () => {
    const second = await launch([], folder);
    assert.equal(second.code, 0, second.output);
    // A launch with a link afterwards: the events keep their order, nothing
    // came from the bare launch.
    const third = await launch(['quillmark://after'], folder);
    assert.equal(third.code, 0, third.output);
    const r = await page(`
      for (let i = 0; i < 400 && window.__handedOver.length < 3; i++) await new Promise((r) => setTimeout(r, 25));
      return window.__handedOver.slice(2);`);
    assert.deepEqual(r.value, [['quillmark://after']]);
  });
} catch (e) {
  broke(e);
} finally {
  await driver.stop();
  rmSync(folder, { recursive: true, force: true });
}

finish();
