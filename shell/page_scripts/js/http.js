// window.quill.http.fetch(input, init): the page's fetch through the HTTP
// plugin, shaped like the page's own and answering a Response whose body is
// a stream that asks the plugin for one piece at a time, so the page holds
// only what it has not read yet. init.signal cancels the request;
// cancelling the body drops the rest. Options beyond the page's own fetch:
// connectTimeout (ms) and maxRedirections.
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

  const NULL_BODY = new Set([101, 103, 204, 205, 304]);

  async function fetch(input, init) {
    const options = init || {};
    const signal = options.signal || (input instanceof Request ? input.signal : null);
    if (signal && signal.aborted) throw new DOMException('The request was aborted', 'AbortError');
    const request = new Request(input, options);
    const body = new Uint8Array(await request.arrayBuffer());
    const headers = [];
    request.headers.forEach((value, name) => headers.push([name, value]));
    const clientConfig = {
      method: request.method,
      url: request.url,
      headers,
      data: body.length ? toBase64(body) : null,
      connectTimeout: options.connectTimeout == null ? null : options.connectTimeout,
      maxRedirections: options.maxRedirections == null ? null : options.maxRedirections,
    };
    const rid = await invoke('plugin:http|fetch', { clientConfig });
    const cancel = () => invoke('plugin:http|fetch_cancel', { rid }).catch(() => {});
    if (signal) signal.addEventListener('abort', cancel, { once: true });
    let head;
    try {
      head = await invoke('plugin:http|fetch_send', { rid });
    } catch (e) {
      if (signal && signal.aborted) throw new DOMException('The request was aborted', 'AbortError');
      throw e;
    }
    const nullBody = NULL_BODY.has(head.status) || request.method === 'HEAD';
    const stream = nullBody ? null : new ReadableStream({
      async pull(controller) {
        const piece = await invoke('plugin:http|fetch_read_body', { rid });
        if (piece.byteLength === 0) {
          if (signal) signal.removeEventListener('abort', cancel);
          controller.close();
        } else {
          controller.enqueue(new Uint8Array(piece));
        }
      },
      cancel() { return invoke('plugin:http|fetch_cancel_body', { rid }).catch(() => {}); },
    });
    if (nullBody) invoke('plugin:http|fetch_cancel_body', { rid }).catch(() => {});
    const responseHeaders = new Headers();
    for (const [name, value] of head.headers) {
      try { responseHeaders.append(name, value); } catch (e) { /* a value the page's Headers refuse */ }
    }
    const response = new Response(stream, { status: head.status, statusText: head.statusText, headers: responseHeaders });
    Object.defineProperty(response, 'url', { value: head.url });
    Object.defineProperty(response, 'redirected', { value: head.url !== request.url });
    return response;
  }

  q._plugins.define('http', { fetch });
})();
