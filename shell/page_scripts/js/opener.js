// window.quill.opener: addresses and files in the desktop's own programs.
//   openUrl(url)             the desktop's handler for the address
//   revealItemInDir(path)    the file manager, showing the file
//   openPath(path)           (refused to the application's page)
(() => {
  'use strict';
  const q = window.quill;
  if (!q || !q._plugins) return;
  const invoke = (command, args) => q.core.invoke('plugin:opener|' + command, args);
  q._plugins.define('opener', {
    openUrl: (url) => invoke('open_url', { url }),
    revealItemInDir: (path) => invoke('reveal_item_in_dir', { path }),
    openPath: (path) => invoke('open_path', { path }),
  });
})();
