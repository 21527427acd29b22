// A plugin that sends a file through the bridge's chunked upload, using only
// Node's own fetch. Prints one JSON line: the end request's status and body.
//   node upload_client.mjs <port> <token> <file> [chunkSize]
import { readFileSync } from 'node:fs';
import { basename } from 'node:path';

const [port, token, file, chunkSize] = process.argv.slice(2);
const url = (path) => `http://127.0.0.1:${port}${path}`;
let session = null;

async function rpc(body) {
  const headers = { Authorization: `Bearer ${token}`, 'Content-Type': 'application/json' };
  if (session) headers['x-quillmark-session'] = session;
  const r = await fetch(url('/v1/rpc'), { method: 'POST', headers, body: JSON.stringify(body) });
  const text = await r.text();
  if (!session) session = r.headers.get('x-quillmark-session');
  return { status: r.status, text, json: (() => { try { return JSON.parse(text); } catch { return null; } })() };
}

const bytes = readFileSync(file);
const hello = await rpc({ type: 'hello', plugin: { name: 'upload-test' }, document: { title: 'scene' } });
if (hello.status !== 200) throw new Error(`hello: ${hello.status} ${hello.text}`);
const begin = await rpc({
  type: 'asset.put.begin',
  hash: 'sha-of-the-file',
  size: bytes.length,
  name: basename(file),
  mime: 'application/octet-stream',
  ...(chunkSize ? { chunkSize: Number(chunkSize) } : {}),
});
if (begin.status !== 200) throw new Error(`begin: ${begin.status} ${begin.text}`);
const { uploadId, chunkSize: size, chunks } = begin.json;
// Every other chunk first, then the rest: order does not matter.
const order = [...Array(chunks).keys()].sort((a, b) => (a % 2) - (b % 2) || a - b);
for (const index of order) {
  const data = bytes.subarray(index * size, Math.min(bytes.length, (index + 1) * size)).toString('base64');
  const r = await rpc({ type: 'asset.put.chunk', uploadId, index, data });
  if (r.status !== 200) throw new Error(`chunk ${index}: ${r.status} ${r.text}`);
}
const status = await rpc({ type: 'asset.put.status', uploadId });
const end = await rpc({ type: 'asset.put.end', uploadId });
console.log(JSON.stringify({ session, chunks, missing: status.json.missing, status: end.status, body: end.text }));
