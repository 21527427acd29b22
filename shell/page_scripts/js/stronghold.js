// window.quill["stronghold"]: the secret vault; each command takes its arguments as one object.
(() => {
  'use strict';
  const q = window.quill;
  if (!q || !q._plugins) return;
  q._plugins.define('stronghold', q._plugins.commands('stronghold', ['create_client', 'destroy', 'execute_procedure', 'get_store_record', 'initialize', 'load_client', 'remove_secret', 'remove_store_record', 'save', 'save_secret', 'save_store_record']));
})();
