// The official MCP client against Quillmark's MCP server. It finds the
// server through mcp.json in the configuration folder given as the first
// argument and prints one JSON line with what it saw.
//
//   node sdk_client.mjs session <config dir>
//       initialize, list the tools, call one, end the session
//   node sdk_client.mjs stale <config dir> <old session id> <old token>
//       after a restart: the old token and the old session must be refused
//   node sdk_client.mjs reconnect <config dir>
//       cut the event stream under the client (through a local relay) and
//       see whether it reconnects and whether its session still works
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import net from 'node:net';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StreamableHTTPClientTransport } from '@modelcontextprotocol/sdk/client/streamableHttp.js';

const [mode, configDir, ...rest] = process.argv.slice(2);
const discovery = JSON.parse(readFileSync(join(configDir, 'mcp.json'), 'utf8'));
const out = { mode, port: discovery.port };

function transportFor(url, token, extra = {}) {
  return new StreamableHTTPClientTransport(new URL(url), {
    requestInit: { headers: { Authorization: `Bearer ${token}` } },
    ...extra,
  });
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const errorText = (e) => (e && e.message) || String(e);
const statusOf = (e) => (e && typeof e.code === 'number' ? e.code : null);

async function session() {
  const transport = transportFor(`http://127.0.0.1:${discovery.port}/`, discovery.token);
  const errors = [];
  transport.onerror = (e) => errors.push(errorText(e));
  const client = new Client({ name: 'quillmark-peer-test', version: '1.0.0' });
  await client.connect(transport);
  out.sessionId = transport.sessionId;
  out.server = client.getServerVersion();
  out.protocolVersion = transport.protocolVersion;
  const tools = await client.listTools();
  out.tools = tools.tools.map((t) => t.name);
  const result = await client.callTool({ name: 'echo', arguments: { text: 'hello from the peer' } });
  out.callText = result.content[0].text;
  await sleep(300); // let the event stream open
  await transport.terminateSession();
  out.sessionAfterDelete = transport.sessionId ?? null;
  await client.close();
  out.errors = errors;
}

async function stale() {
  const [oldSession, oldToken] = rest;
  // The old token against the new run.
  const withOldToken = transportFor(`http://127.0.0.1:${discovery.port}/`, oldToken);
  const c1 = new Client({ name: 'stale-token', version: '1.0.0' });
  try {
    await c1.connect(withOldToken);
    out.oldToken = 'accepted';
  } catch (e) {
    out.oldToken = { status: statusOf(e), message: errorText(e) };
  }
  // The new token with the session of the old run.
  const withOldSession = transportFor(`http://127.0.0.1:${discovery.port}/`, discovery.token, {
    sessionId: oldSession,
  });
  const c2 = new Client({ name: 'stale-session', version: '1.0.0' });
  // Skip initialize: a client that resumes its session sends requests at once.
  await withOldSession.start();
  try {
    await withOldSession.send({ jsonrpc: '2.0', id: 1, method: 'tools/list', params: {} });
    out.oldSession = 'accepted';
  } catch (e) {
    out.oldSession = { status: statusOf(e), message: errorText(e) };
  }
  await withOldSession.close();
  void c2;
}

// A relay between the client and the server that can cut the connection
// carrying the event stream (a GET), as a network fault would. Like any
// proxy in front of the server it names the server's own address in Host
// (the server refuses requests meant for another one).
function startRelay(target) {
  const gets = [];
  const counts = { get: 0, post: 0, delete: 0 };
  const server = net.createServer((client) => {
    const upstream = net.connect(target, '127.0.0.1');
    // Connections are kept alive and reused, so look at every request.
    client.on('data', (chunk) => {
      const line = chunk.toString('latin1', 0, 8);
      if (line.startsWith('GET ')) {
        counts.get++;
        gets.push(client);
      } else if (line.startsWith('POST ')) counts.post++;
      else if (line.startsWith('DELETE ')) counts.delete++;
      upstream.write(Buffer.from(
        chunk.toString('latin1').replace(/^host: 127\.0\.0\.1:\d+\r$/gim, `host: 127.0.0.1:${target}\r`),
        'latin1'));
    });
    upstream.on('data', (chunk) => client.write(chunk));
    const end = () => {
      client.destroy();
      upstream.destroy();
    };
    client.on('error', end);
    upstream.on('error', end);
    client.on('close', end);
    upstream.on('close', end);
  });
  return new Promise((resolve) =>
    server.listen(0, '127.0.0.1', () => resolve({ server, port: server.address().port, gets, counts })),
  );
}

async function reconnect() {
  const relay = await startRelay(discovery.port);
  const transport = transportFor(`http://127.0.0.1:${relay.port}/`, discovery.token, {
    reconnectionOptions: {
      initialReconnectionDelay: 200,
      maxReconnectionDelay: 1000,
      reconnectionDelayGrowFactor: 1.5,
      maxRetries: 2,
    },
  });
  const errors = [];
  transport.onerror = (e) => errors.push(errorText(e));
  const client = new Client({ name: 'quillmark-reconnect-test', version: '1.0.0' });
  await client.connect(transport);
  out.sessionId = transport.sessionId;
  for (let i = 0; i < 100 && relay.gets.length === 0; i++) await sleep(20);
  out.streamsOpened = relay.counts.get;
  await sleep(200);
  // The fault: reset the connection that carries the event stream.
  relay.gets[0].resetAndDestroy ? relay.gets[0].resetAndDestroy() : relay.gets[0].destroy();
  await sleep(2500); // time for the client's reconnection attempts
  out.streamsOpenedAfterCut = relay.counts.get;
  try {
    const result = await client.callTool({ name: 'echo', arguments: { text: 'after the cut' } });
    out.callAfterCut = result.content[0].text;
  } catch (e) {
    out.callAfterCut = { status: statusOf(e), message: errorText(e) };
  }
  out.errors = errors;
  await client.close().catch(() => {});
  relay.server.close();
}

try {
  if (mode === 'session') await session();
  else if (mode === 'stale') await stale();
  else if (mode === 'reconnect') await reconnect();
  else throw new Error(`unknown mode ${mode}`);
  console.log(JSON.stringify(out));
  process.exit(0);
} catch (e) {
  out.failure = errorText(e);
  console.log(JSON.stringify(out));
  process.exit(1);
}
