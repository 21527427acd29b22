/*
 * Fills two placeholders in a constant JavaScript text and returns the script that gives a page
 * its side of the IPC bridge. In it, invoke posts the command to the ipc scheme and reads the
 * reply whole, or in pieces when the reply carries a ticket; it then waits for the channel
 * messages the reply counts before it returns or throws the value. Calls from the shell come in
 * through _c and _e and find their handlers in the maps that Channel and listen fill. The key, the
 * maps and the helpers live in one closure, so test hooks have to be spliced inside it to reach
 * them.
 */
#include "bridge_script.hpp"

namespace shell::gtk {
namespace {

// Channel messages may come out of order: deliver parks each in early and hands over only the run
// starting at next. If 1 comes before 0 it waits; when 0 comes both go out, next becomes 2 and a
// call waiting for 2 is released. Pieces count from 0 and the last may be short: 2.5 MiB make
// three, the last 524288 bytes at offset 2097152. The four loops share one counter and take an
// index with no await between, so none goes twice. post leaves sendBody unawaited, since pieces
// past the body's room are answered only once the call reads.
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

  const asBytes = (v) => v instanceof ArrayBuffer ? new Uint8Array(v) : new Uint8Array(v.buffer, v.byteOffset, v.byteLength);

  // A raw body above one piece goes in pieces of that size too: opened with
  // its size, then sent four at a time while the call reads it. The shell
  // answers a piece once the call has room for it, so the pieces keep the
  // reader's pace.
  async function openBody(size) {
    const response = await fetch(BASE + '.body', { method: 'POST',
      headers: { 'Quill-Invoke-Key': KEY, 'Quill-Body-Size': String(size) } });
    const value = JSON.parse(await response.text());
    if (!response.ok) throw value;
    return value;
  }

  async function postPiece(id, index, body) {
    const response = await fetch(BASE + '.body', { method: 'POST',
      headers: { 'Quill-Invoke-Key': KEY, 'Quill-Body-Piece': id + '/' + index,
                 'Content-Type': 'application/octet-stream' },
      body });
    return { ok: response.ok, text: await response.text() };
  }

  const sendPiece = (id, bytes, index) =>
    postPiece(id, index, bytes.subarray(index * PIECE, Math.min(bytes.byteLength, (index + 1) * PIECE)));

  // Sends every piece, also after the call has answered (a reply may pass
  // the body on as it arrives); a refused piece ends the sending: the call
  // answers why, or no longer reads the body.
  async function sendPieces(id, bytes) {
    const count = Math.ceil(bytes.byteLength / PIECE);
    let next = 0;
    let refused = false;
    async function sendSome() {
      while (next < count && !refused) {
        if (!(await sendPiece(id, bytes, next++)).ok) refused = true;
      }
    }
    await Promise.all([sendSome(), sendSome(), sendSome(), sendSome()]);
  }

  // The call with its headers; a large raw body goes in pieces beside it.
  async function post(command, args, headers, sendBody) {
    let body;
    if (isBytes(args)) {
      headers.set('Content-Type', 'application/octet-stream');
      if (args.byteLength > PIECE) {
        const bytes = asBytes(args);
        const id = await openBody(bytes.byteLength);
        headers.set('Quill-Body', String(id));
        sendBody(id, bytes).catch(() => {});
        return fetch(BASE + encodeURIComponent(command), { method: 'POST', headers });
      }
      body = args;
    } else {
      headers.set('Content-Type', 'application/json');
      body = JSON.stringify(args === undefined ? {} : args);
    }
    return fetch(BASE + encodeURIComponent(command), { method: 'POST', headers, body });
  }

  async function invoke(command, args, options) {
    return invokeWith(command, args, options, sendPieces);
  }

  async function invokeWith(command, args, options, sendBody) {
    const headers = new Headers((options && options.headers) || {});
    headers.set('Quill-Invoke-Key', KEY);
    const response = await post(command, args, headers, sendBody);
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

  const bridge = { invoke, Channel, listen, unlisten, _c: deliver, _e: emit };
@@TEST_HOOKS@@
  Object.defineProperty(window, '__QUILL__', {
    value: Object.freeze(bridge),
    writable: false,
    configurable: false,
    enumerable: false,
  });
})();
)JS";

#ifdef QUILLMARK_AUTOMATION
// Test builds: a call whose body's pieces go as `plan` says (indexes in the
// order sent, one after another, each awaited; a piece may come twice or
// not at all; [index, length] sends `length` zero bytes as that piece), so
// that end-to-end tests reach every answer of the wire. Resolves to the
// call's reply or rejection, and whether each piece was taken. A piece of
// `length` zero bytes may also go alone to any body: true once taken, else
// why not.
constexpr std::string_view k_test_hooks = R"JS(
  bridge._invokePlanned = async (command, args, plan, options) => {
    const taken = [];
    let sent = Promise.resolve();
    const planned = (id, bytes) => (sent = (async () => {
      for (const step of plan) {
        taken.push((await (Array.isArray(step) ? postPiece(id, step[0], new Uint8Array(step[1]))
                                               : sendPiece(id, bytes, step))).ok);
      }
    })());
    const reply = await invokeWith(command, args, options, planned).then((value) => ({ value }), (error) => ({ error }));
    await sent;
    return { ...reply, taken };
  };
  bridge._openBody = openBody;
  bridge._postPiece = async (id, index, length) => {
    const { ok, text } = await postPiece(id, index, new Uint8Array(length));
    return ok || JSON.parse(text);
  };
)JS";
#else
// Builds without QUILLMARK_AUTOMATION need this constant too, because bridge_script substitutes
// the placeholder in both kinds of build. Left in the text, @@TEST_HOOKS@@ would not parse as
// JavaScript, and the page would get no bridge at all.
constexpr std::string_view k_test_hooks = "";
#endif

// Replaces the first occurrence only, so a placeholder has to stand once in the text. It must be
// there: find would otherwise give npos, and replace throws std::out_of_range for a position past
// the end. The new text may have another length than the placeholder, as the string grows or
// shrinks around it.
void replace_once(std::string& text, std::string_view placeholder, std::string_view with) {
    text.replace(text.find(placeholder), placeholder.size(), with);
}

}  // namespace

// The key is pasted in as it is, between the single quotes of a JavaScript string, with no
// escaping. It must therefore hold no quote, backslash or line break, and it must also be fit for
// an HTTP header value, as the script sends it in Quill-Invoke-Key with its requests.
std::string bridge_script(std::string_view invoke_key) {
    // A copy to edit, as k_script is a constant view; each call starts again from the text with
    // both placeholders in it.
    std::string s(k_script);
    // With the key abc, the script's line reads const KEY = 'abc'. The rest of the script, test
    // hooks included, uses KEY by name, so this one replacement is enough.
    replace_once(s, "@@KEY@@", invoke_key);
    // The placeholder stands after bridge is declared and before Object.freeze seals it. Hooks add
    // members to bridge, so they have to run between the two: on the frozen object, in strict
    // mode, the assignments would throw.
    replace_once(s, "@@TEST_HOOKS@@", k_test_hooks);
    return s;
}

}  // namespace shell::gtk
