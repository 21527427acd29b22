// window.quill["store"]: the key-value stores; each command takes its arguments as one object.
(() => {
  'use strict';
  const q = window.quill;
  if (!q || !q._plugins) return;
  q._plugins.define('store', q._plugins.commands('store', ['clear', 'delete', 'entries', 'get', 'get_store', 'has', 'keys', 'length', 'load', 'reload', 'reset', 'save', 'set', 'values']));
})();
