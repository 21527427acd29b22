// window.quill["http"]: the HTTP client's commands, each taking its arguments as one object.
(() => {
  'use strict';
  const q = window.quill;
  if (!q || !q._plugins) return;
  q._plugins.define('http', q._plugins.commands('http', ['fetch', 'fetch_cancel', 'fetch_cancel_body', 'fetch_read_body', 'fetch_send']));
})();
