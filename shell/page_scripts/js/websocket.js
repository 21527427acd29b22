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

  // Sends go in numbered batches, a few calls under way at once: what waits
  // while they are goes in the next one, up to about BATCH_BYTES of data.
  // The plugin writes the batches in their numbers' order, whichever call
  // reaches it first.
  const BATCH_BYTES = 1 << 20;
  const IN_FLIGHT = 4;

  class WebSocketConnection {
    constructor(id, listeners) {
      this.id = id; this.listeners = listeners;
      this.waiting = []; this.inFlight = 0; this.seq = 0; this.flushQueued = false;
    }
    addListener(fn) {
      this.listeners.push(fn);
      return () => { const i = this.listeners.indexOf(fn); if (i >= 0) this.listeners.splice(i, 1); };
    }
    send(message) {
      const frame = wire(message);
      return new Promise((resolve, reject) => {
        this.waiting.push({ frame, resolve, reject });
        this.schedule();
      });
    }
    // After the current task, so that what it sends goes together.
    schedule() {
      if (this.flushQueued || this.inFlight >= IN_FLIGHT || this.waiting.length === 0) return;
      this.flushQueued = true;
      queueMicrotask(() => { this.flushQueued = false; this.flush(); });
    }
    flush() {
      while (this.inFlight < IN_FLIGHT && this.waiting.length > 0) {
        let size = 0, n = 0;
        while (n < this.waiting.length && (n === 0 || size < BATCH_BYTES)) {
          const data = this.waiting[n].frame.data;
          size += typeof data === 'string' ? data.length : 64;
          n++;
        }
        const batch = this.waiting.splice(0, n);
        this.inFlight++;
        invoke('plugin:websocket|send', { id: this.id, seq: this.seq++, messages: batch.map((b) => b.frame) })
          .then((results) => {
            batch.forEach((b, i) => (results[i] === null ? b.resolve(null) : b.reject(results[i])));
          }, (e) => batch.forEach((b) => b.reject(e)))
          .finally(() => { this.inFlight--; this.schedule(); });
      }
    }
    disconnect(code, reason) {
      return this.send({ type: 'Close', data: { code: code || 1000, reason: reason || '' } });
    }
  }

  async function connect(url, options) {
    const listeners = [];
    // One message, or several read together in an array, in order.
    const channel = new q.core.Channel((batch) => {
      for (const m of Array.isArray(batch) ? batch : [batch]) {
        const message = m.type === 'Binary' || m.type === 'Ping' || m.type === 'Pong'
          ? { type: m.type, data: fromBase64(m.data) } : m;
        for (const fn of listeners.slice()) {
          try { fn(message); } catch (e) { console.error(e); }
        }
        if (m.type === 'Close' || m.type === 'Error') { channel.close(); return; }
      }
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
