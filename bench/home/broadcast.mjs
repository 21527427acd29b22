// The baseline of the fan-out benchmark: a minimal `ws` broadcast server
// that speaks the hub's subscribe and publish messages (no proof, no caps).
// Prints {"port":P} once it listens.
import { WebSocketServer } from '../../tests/peer/home/node_modules/ws/wrapper.mjs';

const rooms = new Map(); // topic -> Set of sockets
const wss = new WebSocketServer({ host: '0.0.0.0', port: 0, maxPayload: 262144, perMessageDeflate: false });
wss.on('connection', (ws) => {
  const joined = new Set();
  ws.on('message', (data, isBinary) => {
    if (isBinary) return;
    let m;
    try { m = JSON.parse(data); } catch { return; }
    if (m.type === 'subscribe' && Array.isArray(m.topics)) {
      for (const t of m.topics) {
        if (typeof t !== 'string') continue;
        joined.add(t);
        if (!rooms.has(t)) rooms.set(t, new Set());
        rooms.get(t).add(ws);
      }
    } else if (m.type === 'publish' && joined.has(m.topic)) {
      for (const member of rooms.get(m.topic)) member.send(data, { binary: false });
    } else if (m.type === 'ping') ws.send('{"type":"pong"}');
  });
  ws.on('close', () => {
    for (const t of joined) {
      const room = rooms.get(t);
      room.delete(ws);
      if (room.size === 0) rooms.delete(t);
    }
  });
});
wss.on('listening', () => console.log(JSON.stringify({ port: wss.address().port })));
