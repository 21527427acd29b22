// window.quill["global-shortcut"]: carried for the page; nothing in the back end answers these commands.
(() => {
  'use strict';
  const q = window.quill;
  if (!q || !q._plugins) return;
  q._plugins.define('global-shortcut', q._plugins.commands('global-shortcut', ['is_registered', 'register', 'register_all', 'unregister', 'unregister_all']));
})();
