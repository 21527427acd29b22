// window.quill["websocket"]: the WebSocket client's commands, each taking its arguments as one object.
(() => {
  'use strict';
  const q = window.quill;
  if (!q || !q._plugins) return;
  q._plugins.define('websocket', q._plugins.commands('websocket', ['connect', 'send']));
})();
