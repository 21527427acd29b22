// window.quill["clipboard-manager"]: the desktop's clipboard as text
// (refused to the application's page today).
(() => {
  'use strict';
  const q = window.quill;
  if (!q || !q._plugins) return;
  const invoke = (command, args) => q.core.invoke('plugin:clipboard-manager|' + command, args || {});
  q._plugins.define('clipboard-manager', {
    readText: () => invoke('read_text'),
    writeText: (text, options) => invoke('write_text', { text, label: options && options.label }),
    writeHtml: (html, altText) => invoke('write_html', { html, altText }),
    clear: () => invoke('clear'),
    readImage: () => invoke('read_image'),
    writeImage: (image) => invoke('write_image', { image }),
  });
})();
