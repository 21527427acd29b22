// The page's side of the back end: invoke commands, receive channel
// messages, listen to events. The shell injects window.__QUILL__ into the
// application's own pages; this module is the front end's handle on it.
const bridge = window.__QUILL__;

function missing() {
  return new Error('the Quillmark back end is not available in this page');
}

// invoke(command, args, {headers}) -> Promise of the reply: a JSON value,
// or an ArrayBuffer for raw replies. Pass an ArrayBuffer (or a typed array)
// as args to send a raw body. A failure rejects with the error message.
export function invoke(command, args, options) {
  if (!bridge) return Promise.reject(missing());
  return bridge.invoke(command, args, options);
}

// A channel for a command argument: new Channel((message) => ...).
export const Channel = bridge ? bridge.Channel : class {
  constructor() { throw missing(); }
};

// listen(event, handler) -> Promise of a function that stops listening.
// The handler receives {event, payload}.
export function listen(event, handler) {
  if (!bridge) return Promise.reject(missing());
  return bridge.listen(event, handler);
}

export function available() {
  return Boolean(bridge);
}
