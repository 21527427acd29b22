// window.quill.process: exit(code) ends the application with that code,
// restart() ends it and starts it again with the same arguments.
(() => {
  'use strict';
  const q = window.quill;
  if (!q || !q._plugins) return;
  q._plugins.define('process', {
    exit: (code) => q.core.invoke('plugin:process|exit', { code: code === undefined ? 0 : code }),
    restart: () => q.core.invoke('plugin:process|restart', {}),
  });
})();
