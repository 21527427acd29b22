// window.quill["fs"]: the file-system plugin's commands, each taking its arguments as one object.
(() => {
  'use strict';
  const q = window.quill;
  if (!q || !q._plugins) return;
  q._plugins.define('fs', q._plugins.commands('fs', ['copy_file', 'create', 'exists', 'fstat', 'ftruncate', 'lstat', 'mkdir', 'open', 'read', 'read_dir', 'read_file', 'read_text_file', 'read_text_file_lines', 'read_text_file_lines_next', 'remove', 'rename', 'seek', 'size', 'stat', 'truncate', 'unwatch', 'watch', 'write', 'write_file', 'write_text_file']));
})();
