// window.quill.shell: open(address) hands a mailto:, tel:, http: or https:
// address to the desktop's handler. Running programs is refused to the page.
(() => {
  'use strict';
  const q = window.quill;
  if (!q || !q._plugins) return;
  const invoke = (command, args) => q.core.invoke('plugin:shell|' + command, args);
  q._plugins.define('shell', {
    open: (path) => invoke('open', { path }),
    execute: (program, args) => invoke('execute', { program, args: args || [] }),
    spawn: (program, args) => invoke('spawn', { program, args: args || [] }),
    kill: (pid) => invoke('kill', { pid }),
    stdinWrite: (pid, buffer) => invoke('stdin_write', { pid, buffer }),
  });
})();
