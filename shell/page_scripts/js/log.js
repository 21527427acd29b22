// window.quill["log"]: carried for the page; nothing in the back end answers this command.
(() => {
  'use strict';
  const q = window.quill;
  if (!q || !q._plugins) return;
  q._plugins.define('log', q._plugins.commands('log', ['log']));
})();
