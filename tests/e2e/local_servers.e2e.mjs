// End to end: the MCP server and the plugin bridge hand their requests to
// the real page, and learn from the page itself whether it took them. A page
// that listens and answers gives 200; a page of the application that does not
// listen (as the next document is while a navigation loads it) and a page
// whose web process is gone answer 503 at once, not a time-out after two
// minutes.
//   node local_servers.e2e.mjs <executable>
import assert from 'node:assert/strict';
import { readdirSync, readFileSync } from 'node:fs';
import { checks } from './harness.mjs';
import { Driver, PAGE_READY } from './webdriver.mjs';

const [binary] = process.argv.slice(2);
const { check, broke, finish } = checks();

// Far below the servers' own two-minute wait for the page.
const CLIENT_LIMIT_MS = 20000;

// The page answers every request it is handed, naming the request's body.
const ANSWERING = `
  if (!window.__answering) {
    window.__answering = true;
    await __QUILL__.listen('mcp://request', (e) =>
      __QUILL__.invoke('mcp_respond', { id: e.payload.id,
        body: JSON.stringify({ jsonrpc: '2.0', id: 1, result: { echoed: JSON.parse(e.payload.body).method } }) }));
    await __QUILL__.listen('plugins://request', (e) =>
      __QUILL__.invoke('plugin_bridge_respond', { id: e.payload.id, body: JSON.stringify({ ok: true, seen: 'hello' }) }));
  }`;

async function mcpInitialize(mcp) {
  const started = Date.now();
  const res = await fetch(`http://127.0.0.1:${mcp.port}/`, {
    method: 'POST',
    headers: { Authorization: `Bearer ${mcp.token}`, 'Content-Type': 'application/json',
               Accept: 'application/json, text/event-stream' },
    body: JSON.stringify({ jsonrpc: '2.0', id: 1, method: 'initialize',
      params: { protocolVersion: '2025-03-26', capabilities: {}, clientInfo: { name: 'e2e', version: '1' } } }),
    signal: AbortSignal.timeout(CLIENT_LIMIT_MS),
  });
  return { status: res.status, body: await res.text(), ms: Date.now() - started };
}

async function bridgeHello(bridge) {
  const res = await fetch(`http://127.0.0.1:${bridge.port}/v1/rpc`, {
    method: 'POST',
    headers: { Authorization: `Bearer ${bridge.token}`, 'Content-Type': 'application/json' },
    body: JSON.stringify({ type: 'hello', plugin: 'e2e', document: 'scene.fountain' }),
    signal: AbortSignal.timeout(CLIENT_LIMIT_MS),
  });
  return { status: res.status, body: await res.text() };
}

// The web processes among the descendants of `root` (their names are cut to
// fifteen characters in /proc).
function webProcesses(root) {
  const children = new Map();
  for (const name of readdirSync('/proc')) {
    if (!/^\d+$/.test(name)) continue;
    let stat;
    try {
      stat = readFileSync(`/proc/${name}/stat`, 'utf8');
    } catch {
      continue;
    }
    const close = stat.lastIndexOf(')');
    const comm = stat.slice(stat.indexOf('(') + 1, close);
    const ppid = Number(stat.slice(close + 2).split(' ')[1]);
    if (!children.has(ppid)) children.set(ppid, []);
    children.get(ppid).push({ pid: Number(name), comm });
  }
  const found = [];
  const walk = (pid) => {
    for (const child of children.get(pid) || []) {
      if (child.comm.startsWith('WebKitWebProces')) found.push(child.pid);
      walk(child.pid);
    }
  };
  walk(root);
  return found;
}

const driver = await Driver.start();
try {
  await driver.newSession(binary, 'Quillmark');
  await driver.setTimeouts(60000);
  const page = (script) => driver.run(script);
  const appUrl = await driver.request('GET', `/session/${driver.session}/url`);

  const started = await page(`${PAGE_READY}
    return { mcp: await __QUILL__.invoke('mcp_server_start'),
             bridge: await __QUILL__.invoke('plugin_bridge_start') };`);
  assert.ok(started.value, JSON.stringify(started));
  const { mcp, bridge } = started.value;

  await check('a page that listens gets the requests and its answers come back', async () => {
    await page(ANSWERING);
    const m = await mcpInitialize(mcp);
    assert.equal(m.status, 200, m.body);
    assert.deepEqual(JSON.parse(m.body).result, { echoed: 'initialize' });
    const b = await bridgeHello(bridge);
    assert.equal(b.status, 200, b.body);
    assert.deepEqual(JSON.parse(b.body), { ok: true, seen: 'hello' });
  });

  await check('a page of the application that does not listen answers 503 at once', async () => {
    // A page of the application's own origin whose document listens to
    // nothing, as the next document of a navigation is before its script ran.
    await driver.request('POST', `/session/${driver.session}/url`, { url: 'quill://localhost/404.html' });
    const here = await page(`return { origin: location.origin, bridge: typeof window.__QUILL__ };`);
    assert.deepEqual(here.value, { origin: 'quill://localhost', bridge: 'object' });
    const m = await mcpInitialize(mcp);
    assert.equal(m.status, 503, m.body);
    assert.equal(m.body, '');
    const b = await bridgeHello(bridge);
    assert.equal(b.status, 503);
    assert.equal(JSON.parse(b.body).error.message, 'Quillmark is not ready', b.body);
  });

  await check('a page whose web process is gone answers 503 at once', async () => {
    await driver.request('POST', `/session/${driver.session}/url`, { url: appUrl });
    await page(`${PAGE_READY}${ANSWERING}`);
    const before = await mcpInitialize(mcp);
    assert.equal(before.status, 200, before.body);

    const pids = webProcesses(driver.child.pid);
    assert.ok(pids.length >= 1, 'no web process found');
    for (const pid of pids) process.kill(pid, 'SIGKILL');
    for (let i = 0; i < 200 && webProcesses(driver.child.pid).some((p) => pids.includes(p)); i++)
      await new Promise((r) => setTimeout(r, 25));

    const m = await mcpInitialize(mcp);
    assert.equal(m.status, 503, m.body);
    const b = await bridgeHello(bridge);
    assert.equal(b.status, 503);
    assert.equal(JSON.parse(b.body).error.message, 'Quillmark is not ready', b.body);
  });
} catch (e) {
  broke(e);
} finally {
  await driver.stop();
}
finish();
