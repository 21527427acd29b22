// window.quill.os: facts about this system (refused to the application's
// page today; eol needs no call).
(() => {
  'use strict';
  const q = window.quill;
  if (!q || !q._plugins) return;
  const invoke = (command) => q.core.invoke('plugin:os|' + command, {});
  q._plugins.define('os', {
    eol: '\n',
    platform: () => invoke('platform'),
    arch: () => invoke('arch'),
    family: () => invoke('family'),
    type: () => invoke('os_type'),
    version: () => invoke('version'),
    locale: () => invoke('locale'),
    hostname: () => invoke('hostname'),
    exeExtension: () => invoke('exe_extension'),
  });
})();
