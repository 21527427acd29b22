#include "bridge_script.hpp"

namespace shell::gtk {
namespace {

constexpr std::string_view k_script = R"JS((() => {
  'use strict';
  if (Object.prototype.hasOwnProperty.call(window, '__QUILL__')) return;
  const KEY = '@@KEY@@';
  const BASE = 'ipc://localhost/';
  const channels = new Map();
  const listeners = new Map();
  let nextChannelId = 1;

  function channelState(id) {
    let c = channels.get(id);
    if (!c) {
      c = { handler: null, next: 0, early: new Map(), waiters: [] };
      channels.set(id, c);
    }
    return c;
  }

  function deliver(id, seq, value) {
    const c = channels.get(id);
    if (!c) return;
    c.early.set(seq, value);
    while (c.early.has(c.next)) {
      const v = c.early.get(c.next);
      c.early.delete(c.next);
      c.next += 1;
      if (c.handler) {
        try { c.handler(v); } catch (e) { console.error(e); }
      }
    }
    c.waiters = c.waiters.filter((w) => {
      if (c.next >= w.count) { w.resolve(); return false; }
      return true;
    });
  }

  function delivered(id, count) {
    const c = channels.get(id);
    if (!c || c.next >= count) return Promise.resolve();
    return new Promise((resolve) => c.waiters.push({ count, resolve }));
  }

  class Channel {
    constructor(onmessage) {
      this.id = nextChannelId++;
      channelState(this.id).handler = typeof onmessage === 'function' ? onmessage : null;
    }
    set onmessage(fn) { channelState(this.id).handler = fn; }
    get onmessage() { const c = channels.get(this.id); return c ? c.handler : null; }
    close() { channels.delete(this.id); }
    toJSON() { return '__CHANNEL__:' + this.id; }
  }

  const isBytes = (v) => v instanceof ArrayBuffer || ArrayBuffer.isView(v);

  // A large raw reply waits in the shell: its body comes in 1 MiB pieces,
  // four in flight, joined into one buffer.
  const PIECE = 1 << 20;
  async function pieces(ticket) {
    const [id, size] = ticket.split(':').map(Number);
    const out = new Uint8Array(size);
    const count = Math.ceil(size / PIECE);
    let next = 0;
    async function fetchSome() {
      while (next < count) {
        const index = next++;
        const response = await fetch(BASE + '.reply', { method: 'POST',
          headers: { 'Quill-Invoke-Key': KEY, 'Quill-Reply-Piece': id + '/' + index } });
        const piece = await response.arrayBuffer();
        if (!response.ok) throw JSON.parse(new TextDecoder().decode(piece));
        const expected = Math.min(PIECE, size - index * PIECE);
        if (piece.byteLength !== expected) throw new Error('a piece of the reply came short');
        out.set(new Uint8Array(piece), index * PIECE);
      }
    }
    await Promise.all([fetchSome(), fetchSome(), fetchSome(), fetchSome()]);
    return out.buffer;
  }

  async function invoke(command, args, options) {
    const headers = new Headers((options && options.headers) || {});
    headers.set('Quill-Invoke-Key', KEY);
    let body;
    if (isBytes(args)) {
      headers.set('Content-Type', 'application/octet-stream');
      body = args;
    } else {
      headers.set('Content-Type', 'application/json');
      body = JSON.stringify(args === undefined ? {} : args);
    }
    const response = await fetch(BASE + encodeURIComponent(command), { method: 'POST', headers, body });
    const type = response.headers.get('Content-Type') || '';
    const ticket = response.headers.get('Quill-Reply');
    const value = ticket ? await pieces(ticket)
      : type.startsWith('application/octet-stream') ? await response.arrayBuffer()
      : JSON.parse(await response.text());
    const counts = response.headers.get('Quill-Channels');
    if (counts) {
      await Promise.all(counts.split(',').map((part) => {
        const [id, n] = part.split('=').map(Number);
        return delivered(id, n);
      }));
    }
    if (!response.ok) throw value;
    return value;
  }

  // Whether a listener took the event: the shell reports it to whoever
  // waits for the page to act on it.
  function emit(event, payload) {
    const set = listeners.get(event);
    if (!set || set.size === 0) return false;
    for (const handler of Array.from(set.values())) {
      try { handler({ event, payload }); } catch (e) { console.error(e); }
    }
    return true;
  }

  // Handlers stay in the page, which receives every event; the shell's
  // event plugin checks the name (and that this window may listen) and
  // hands out the id.
  function unlisten(event, id) {
    const set = listeners.get(event);
    if (!set || !set.delete(id)) return;
    invoke('plugin:event|unlisten', { event, eventId: id }).catch(() => {});
  }

  async function listen(event, handler) {
    const id = await invoke('plugin:event|listen', { event });
    if (!listeners.has(event)) listeners.set(event, new Map());
    listeners.get(event).set(id, handler);
    return () => unlisten(event, id);
  }

  Object.defineProperty(window, '__QUILL__', {
    value: Object.freeze({ invoke, Channel, listen, unlisten, _c: deliver, _e: emit }),
    writable: false,
    configurable: false,
    enumerable: false,
  });
})();
)JS";

}  // namespace

std::string bridge_script(std::string_view invoke_key) {
    std::string s(k_script);
    const std::string_view placeholder = "@@KEY@@";
    s.replace(s.find(placeholder), placeholder.size(), invoke_key);
    return s;
}

}  // namespace shell::gtk
