// window.quill["deep-link"]: the deep-link plugin's commands, each taking its arguments as one object.
(() => {
  'use strict';
  const q = window.quill;
  if (!q || !q._plugins) return;
  q._plugins.define('deep-link', q._plugins.commands('deep-link', ['get_current', 'is_registered', 'register', 'unregister']));
})();
