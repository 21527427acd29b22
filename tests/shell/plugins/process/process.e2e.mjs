// End to end: the page ends the real application through the process
// plugin, and restarts it. The driver launches a small wrapper that starts
// the executable, notes its process id and, when it ends, its exit code.
//   - process.exit(3) from the page ends the application with code 3 after
//     the exit sequence (mcp.json removed);
//   - process.restart() runs the exit sequence and the same process comes
//     back as a new run of the executable with the same arguments (its
//     command line unchanged, a new web process of its own).
//   node process.e2e.mjs <executable>
import assert from 'node:assert/strict';
import { chmodSync, existsSync, mkdirSync, readFileSync, readdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { checks } from '../../../e2e/harness.mjs';
import { Driver } from '../../../e2e/webdriver.mjs';

const [binary] = process.argv.slice(2);
const identifier = 'com.quillmark.screenapp';
const configDir = join(process.env.XDG_CONFIG_HOME, identifier);
const work = join(process.env.HOME, 'process-e2e');
mkdirSync(work, { recursive: true });
mkdirSync(configDir, { recursive: true });

const wrapper = join(work, 'quillmark-wrapper');
writeFileSync(wrapper, `#!/bin/sh
"${binary}" "$@" &
echo $! > "${work}/pid"
wait $!
echo $? > "${work}/code"
`);
chmodSync(wrapper, 0o755);

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
async function until(what, fn, limit = 30000) {
  const end = Date.now() + limit;
  for (;;) {
    const v = fn();
    if (v) return v;
    if (Date.now() > end) throw new Error('timed out waiting for ' + what);
    await sleep(50);
  }
}
const readOr = (file, fallback) => { try { return readFileSync(file, 'utf8'); } catch { return fallback; } };
const children = (pid) => {
  const out = new Set();
  for (const task of readdirSync(`/proc/${pid}/task`))
    for (const c of readOr(`/proc/${pid}/task/${task}/children`, '').split(' ').filter(Boolean)) out.add(c);
  return out;
};
const alive = (pid) => existsSync(`/proc/${pid}`) && !readOr(`/proc/${pid}/stat`, ') Z').includes(') Z');

// One launch through the wrapper: the session, the page ready, the app's id.
async function launch(args, env = {}) {
  for (const f of ['pid', 'code']) writeFileSync(join(work, f), '');
  const driver = await Driver.start({ env });
  await driver.newSession(wrapper, 'Quillmark', args);
  await driver.setTimeouts(60000);
  assert.equal(await driver.pageReady(), 'true');
  const pid = (await until('the process id', () => readOr(join(work, 'pid'), '').trim())) || '';
  return { driver, pid };
}

// The page calls a moment after the script returns, without waiting for an
// answer: the process ends under it. A driver that loses the page before it
// hears the script's return is no failure.
async function fireAndForget(driver, expression) {
  try {
    await driver.run(`setTimeout(() => { ${expression}.catch(() => {}); }, 300); return true;`);
  } catch (e) {
    console.log('# the page went before the script returned:', e.message);
  }
}

const { check, broke, finish } = checks();
try {
  await check('process.exit(3) ends the application with code 3 after the exit sequence', async () => {
    writeFileSync(join(configDir, 'mcp.json'), '{"port":1}');
    const { driver, pid } = await launch([]);
    try {
      const r = await driver.run(`return Boolean(window.quill && window.quill.process);`);
      assert.equal(r.value, true);
      await fireAndForget(driver, 'window.quill.process.exit(3)');
      const code = await until('the exit code', () => readOr(join(work, 'code'), '').trim());
      assert.equal(code, '3');
      assert.equal(alive(pid), false);
      assert.equal(existsSync(join(configDir, 'mcp.json')), false);
    } finally {
      await driver.stop();
    }
  });

  // With the single-instance name held too: the new run must find it free
  // (the old run's bus connection closed at the exec), not hand its
  // arguments to a run that is gone.
  for (const [title, env] of [['', {}], [' holding the single-instance name', { QUILLMARK_AUTOMATION_SINGLE_INSTANCE: '1' }]])
  await check('process.restart() comes back as a new run with the same arguments' + title, async () => {
    writeFileSync(join(configDir, 'mcp.json'), '{"port":1}');
    const launchFile = join(work, 'pilot.fountain');
    writeFileSync(launchFile, 'INT. ROOM - DAY\n');
    const { driver, pid } = await launch([launchFile], env);
    try {
      const before = readFileSync(`/proc/${pid}/cmdline`, 'utf8');
      assert.ok(before.split('\0').includes(launchFile), before);
      const oldChildren = children(pid);
      assert.ok(oldChildren.size > 0, 'the first run has its web processes');
      await fireAndForget(driver, 'window.quill.process.restart()');
      // The exit sequence ran, then the same process began the program again.
      await until('the exit sequence', () => !existsSync(join(configDir, 'mcp.json')));
      const fresh = await until('a web process of the new run', () =>
        [...children(pid)].find((c) => !oldChildren.has(c) && alive(c)), 40000);
      assert.ok(fresh);
      assert.equal(readFileSync(`/proc/${pid}/cmdline`, 'utf8'), before);
      await sleep(1500);  // a run that handed over would end by now
      assert.ok(alive(pid));
      // The first run's web processes ended with it: none is left behind.
      const left = [...oldChildren].filter((c) => existsSync(`/proc/${c}`));
      assert.deepEqual(left, []);
      assert.equal(readOr(join(work, 'code'), '').trim(), '', 'the wrapper still waits on the same process');
    } finally {
      try { process.kill(Number(pid), 'SIGKILL'); } catch {}
      // The wrapper notes the end before the next launch reuses its files.
      await until('the wrapper to see the end', () => readOr(join(work, 'code'), '').trim()).catch(() => {});
      await driver.stop();
    }
  });
} catch (e) {
  broke(e);
}
finish();
