// The WebSocket peer of the websocket plugin's tests and benchmark: a Node
// `ws` server on 127.0.0.1 (plain, and TLS when given a certificate) that
// echoes every message with its type, and obeys a few texts:
//   "burst:<n>"          n texts "m0".."m<n-1>", then one binary [1, 2, 3],
//                        all in one write
//   "big:<n>"            one text of n bytes
//   "ping:<text>"        a ping carrying the text
//   "close:<code>:<why>" a close with that code and reason
//   "headers"            the handshake's request headers as JSON
//   "closes"             the close codes the server has seen, as JSON pairs
//                        [path, code]
//   "held"               how many opening handshakes wait (see below)
//   "release"            lets every waiting handshake finish; answers how many
//   "stall"              reads nothing more from this connection (no answer)
//   "flood:<n>:<size>"   n texts "<i>:" and size bytes, as fast as the socket
//                        takes them (at most 1 MiB waits in the server)
//   "flooded"            how many texts of the last flood the socket took
//   "cut"                drops this connection without a close
// The opening handshake of a path that begins with "/held" waits for a
// "release" from another connection.
// Prints "ready <port> <tls port>" once listening.
//   node echo_server.mjs <ws module path> [<cert> <key>]
import { readFileSync } from 'node:fs';
import { createServer } from 'node:https';
import { pathToFileURL } from 'node:url';

const [wsModule, cert, key] = process.argv.slice(2);
const { WebSocketServer } = await import(pathToFileURL(wsModule).href);
const closes = [];
let held = [];
let flooded = 0;

function flood(socket, n, size) {
  const pad = 'f'.repeat(size);
  let i = 0;
  flooded = 0;
  const pump = () => {
    while (i < n && socket.readyState === socket.OPEN && socket.bufferedAmount < (1 << 20)) {
      socket.send(`${i++}:${pad}`, (error) => { if (!error) flooded++; });
    }
    if (i < n && socket.readyState === socket.OPEN) setTimeout(pump, 1);
  };
  pump();
}

function verifyClient(info, done) {
  if (info.req.url.startsWith('/held')) held.push(() => done(true));
  else done(true);
}

function serve(wss) {
  wss.on('connection', (socket, request) => {
    socket.on('close', (code) => closes.push([request.url, code]));
    socket.on('message', (data, isBinary) => {
      if (isBinary) { socket.send(data, { binary: true }); return; }
      const text = data.toString();
      if (text.startsWith('burst:')) {
        const n = Number(text.slice(6));
        // In one write, so that the reader finds the burst waiting together
        // however busy the machine is.
        socket._socket.cork();
        for (let i = 0; i < n; i++) socket.send(`m${i}`);
        socket.send(Buffer.from([1, 2, 3]), { binary: true });
        socket._socket.uncork();
      } else if (text.startsWith('big:')) {
        socket.send('x'.repeat(Number(text.slice(4))));
      } else if (text.startsWith('ping:')) {
        socket.ping(text.slice(5));
      } else if (text.startsWith('close:')) {
        const [, code, why] = text.split(':');
        socket.close(Number(code), why);
      } else if (text === 'headers') {
        socket.send(JSON.stringify(request.headers));
      } else if (text === 'closes') {
        socket.send(JSON.stringify(closes));
      } else if (text === 'held') {
        socket.send(String(held.length));
      } else if (text.startsWith('flood:')) {
        const [, n, size] = text.split(':').map(Number);
        flood(socket, n, size);
      } else if (text === 'flooded') {
        socket.send(String(flooded));
      } else if (text === 'cut') {
        socket.terminate();
      } else if (text === 'stall') {
        socket.pause();
      } else if (text === 'release') {
        const waiting = held;
        held = [];
        for (const go of waiting) go();
        socket.send(String(waiting.length));
      } else {
        socket.send(text);
      }
    });
  });
}

const plain = new WebSocketServer({ host: '127.0.0.1', port: 0, maxPayload: 256 << 20, verifyClient });
await new Promise((r) => plain.on('listening', r));
serve(plain);
let tlsPort = 0;
if (cert) {
  const https = createServer({ cert: readFileSync(cert), key: readFileSync(key) });
  serve(new WebSocketServer({ server: https, maxPayload: 256 << 20, verifyClient }));
  await new Promise((r) => https.listen(0, '127.0.0.1', r));
  tlsPort = https.address().port;
}
console.log(`ready ${plain.address().port} ${tlsPort}`);
