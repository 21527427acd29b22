// window.quill["updater"]: the updater's commands, each taking its arguments as one object.
(() => {
  'use strict';
  const q = window.quill;
  if (!q || !q._plugins) return;
  q._plugins.define('updater', q._plugins.commands('updater', ['check', 'download', 'download_and_install', 'install']));
})();
