// window.quill.sharesheet: the share sheet; this platform has none, so
// canShare() answers false and share() is refused.
(() => {
  'use strict';
  const q = window.quill;
  if (!q || !q._plugins) return;
  const invoke = (command, args) => q.core.invoke('plugin:sharesheet|' + command, args || {});
  q._plugins.define('sharesheet', {
    canShare: () => invoke('can_share'),
    share: (data) => invoke('share', { data: data || {} }),
    cleanup: () => invoke('cleanup'),
  });
})();
