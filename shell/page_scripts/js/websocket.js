// window.quill.websocket.connect(url, {maxMessageSize, maxFrameSize,
// headers}) -> a connection: addListener(fn) receives {type, data} in order
// (Binary, Ping and Pong data as Uint8Array; Close data {code, reason} or
// null; Error data a message), send(message) takes a text, bytes, or
// {type, data}, and disconnect(code, reason) closes it.
(() => {
  'use strict';
  const q = window.quill;
  if (!q || !q._plugins) return;
  const invoke = q.core.invoke;

  function toBase64(bytes) {
    let text = '';
    for (let i = 0; i < bytes.length; i += 0x8000)
      text += String.fromCharCode.apply(null, bytes.subarray(i, i + 0x8000));
    return btoa(text);
  }
  function fromBase64(text) {
    const raw = atob(text);
    const out = new Uint8Array(raw.length);
    for (let i = 0; i < raw.length; i++) out[i] = raw.charCodeAt(i);
    return out;
  }
  const asBytes = (v) => (v instanceof ArrayBuffer ? new Uint8Array(v)
    : ArrayBuffer.isView(v) ? new Uint8Array(v.buffer, v.byteOffset, v.byteLength) : null);

  function wire(message) {
    if (typeof message === 'string') return { type: 'Text', data: message };
    const bytes = asBytes(message);
    if (bytes) return { type: 'Binary', data: toBase64(bytes) };
    if (message && typeof message === 'object') {
      const { type, data } = message;
      if (type === 'Text') return { type, data: String(data) };
      if (type === 'Binary' || type === 'Ping' || type === 'Pong') {
        const b = data == null ? new Uint8Array(0) : asBytes(data) || new Uint8Array(data);
        return { type, data: toBase64(b) };
      }
      if (type === 'Close') return { type, data: data == null ? null : { code: data.code, reason: data.reason || '' } };
    }
    throw new TypeError('a WebSocket message is a text, bytes, or {type, data}');
  }

  class WebSocketConnection {
    constructor(id, listeners) { this.id = id; this.listeners = listeners; }
    addListener(fn) {
      this.listeners.push(fn);
      return () => { const i = this.listeners.indexOf(fn); if (i >= 0) this.listeners.splice(i, 1); };
    }
    send(message) { return invoke('plugin:websocket|send', { id: this.id, message: wire(message) }); }
    disconnect(code, reason) {
      return this.send({ type: 'Close', data: { code: code || 1000, reason: reason || '' } });
    }
  }

  async function connect(url, options) {
    const listeners = [];
    const channel = new q.core.Channel((m) => {
      const message = m.type === 'Binary' || m.type === 'Ping' || m.type === 'Pong'
        ? { type: m.type, data: fromBase64(m.data) } : m;
      for (const fn of listeners.slice()) {
        try { fn(message); } catch (e) { console.error(e); }
      }
      if (m.type === 'Close' || m.type === 'Error') channel.close();
    });
    const o = options || {};
    const config = {
      maxMessageSize: o.maxMessageSize == null ? null : o.maxMessageSize,
      maxFrameSize: o.maxFrameSize == null ? null : o.maxFrameSize,
      headers: o.headers ? Array.from(o.headers instanceof Headers ? o.headers.entries() : Object.entries(o.headers)) : null,
    };
    const id = await invoke('plugin:websocket|connect', { url, onMessage: channel, config });
    return new WebSocketConnection(id, listeners);
  }

  q._plugins.define('websocket', { connect });
})();
