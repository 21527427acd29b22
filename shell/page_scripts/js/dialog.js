// window.quill["dialog"]: the native dialogs; each command takes its arguments as one object.
(() => {
  'use strict';
  const q = window.quill;
  if (!q || !q._plugins) return;
  q._plugins.define('dialog', q._plugins.commands('dialog', ['message', 'open', 'save']));
})();
