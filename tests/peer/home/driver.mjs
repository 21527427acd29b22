// Drives real `ws` clients against the home server for its tests. Reads one
// JSON command per line on stdin and writes one JSON event per line on
// stdout; every event names the connection it belongs to.
//
//   {"op":"ws","id","port","addr","query"}   open a WebSocket from source address addr
//   {"op":"send","id","text"} {"op":"binary","id","size"} {"op":"ping","id"}
//   {"op":"pause","id"}                      stop reading (the socket's buffers fill up)
//   {"op":"close","id"} {"op":"drop","id"}   close handshake / cut the TCP connection
//   {"op":"tcp","id","port","addr"}          a raw TCP connection that sends nothing
//   {"op":"tcpsend","id","text"}             write raw bytes on it
// Events: open, status (a non-101 answer, with its headers), msg, close
// (code, ms since open), error, tcp-open, tcp-data, tcp-end (bytes, ms).
import net from 'node:net';
import readline from 'node:readline';
import WebSocket from 'ws';

const conns = new Map();
const emit = (ev) => process.stdout.write(JSON.stringify(ev) + '\n');

function openWs(c) {
  const url = `ws://127.0.0.1:${c.port}/${c.query !== undefined ? '?' + c.query : ''}`;
  const ws = new WebSocket(url, { localAddress: c.addr, maxPayload: 1 << 30, perMessageDeflate: false });
  const t0 = Date.now();
  conns.set(c.id, { ws });
  ws.on('open', () => emit({ ev: 'open', id: c.id }));
  ws.on('unexpected-response', (req, res) => {
    emit({ ev: 'status', id: c.id, status: res.statusCode, connection: res.headers['connection'] ?? null });
    req.destroy();
  });
  ws.on('message', (data, isBinary) => {
    if (!isBinary) emit({ ev: 'msg', id: c.id, text: data.toString() });
  });
  ws.on('ping', () => emit({ ev: 'ping', id: c.id }));
  ws.on('close', (code) => emit({ ev: 'close', id: c.id, code, ms: Date.now() - t0 }));
  ws.on('error', (e) => emit({ ev: 'error', id: c.id, message: String(e.message) }));
}

function openTcp(c) {
  const t0 = Date.now();
  let bytes = 0;
  const s = net.connect({ host: '127.0.0.1', port: c.port, localAddress: c.addr });
  conns.set(c.id, { tcp: s });
  s.on('connect', () => emit({ ev: 'tcp-open', id: c.id }));
  s.on('data', (d) => {
    bytes += d.length;
    emit({ ev: 'tcp-data', id: c.id, text: d.toString('latin1') });
  });
  s.on('error', () => {});
  s.on('close', () => emit({ ev: 'tcp-end', id: c.id, bytes, ms: Date.now() - t0 }));
}

const rl = readline.createInterface({ input: process.stdin });
rl.on('line', (line) => {
  const c = JSON.parse(line);
  const conn = conns.get(c.id);
  switch (c.op) {
    case 'ws': openWs(c); break;
    case 'tcp': openTcp(c); break;
    case 'send': conn.ws.send(c.text); break;
    case 'binary': conn.ws.send(Buffer.alloc(c.size, 7)); break;
    case 'ping': conn.ws.ping(); break;
    case 'pause': conn.ws.pause(); break;
    case 'close': conn.ws.close(1000); break;
    case 'drop': conn.ws.terminate(); break;
    case 'tcpsend': conn.tcp.write(c.text, 'latin1'); break;
    default: emit({ ev: 'error', id: c.id, message: 'unknown op ' + c.op });
  }
});
rl.on('close', () => process.exit(0));
