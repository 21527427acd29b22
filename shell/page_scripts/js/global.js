// The shell's global object, window.quill: the bridge's invoke, channels
// and events, and the place where every plugin script puts its object.
// Made only in pages that have the shell's bridge.
(() => {
  'use strict';
  const bridge = window.__QUILL__;
  if (!bridge || Object.prototype.hasOwnProperty.call(window, 'quill')) return;
  const quill = {};
  const fixed = (object, name, value) =>
    Object.defineProperty(object, name, { value, enumerable: true, writable: false, configurable: false });
  fixed(quill, 'core', Object.freeze({
    invoke: bridge.invoke,
    Channel: bridge.Channel,
  }));
  fixed(quill, 'event', Object.freeze({
    listen: bridge.listen,
    unlisten: bridge.unlisten,
    emit: (event, payload) => bridge.invoke('plugin:event|emit', { event, payload }),
    emitTo: (target, event, payload) => bridge.invoke('plugin:event|emit_to', { target, event, payload }),
  }));
  // For the plugin scripts: define(name, object) adds a plugin's object;
  // commands(plugin, names) makes functions that pass their one argument
  // object to "plugin:<plugin>|<name>", named in camelCase.
  const camel = (name) => name.replace(/_([a-z])/g, (_, c) => c.toUpperCase());
  const internals = Object.freeze({
    define: (name, object) => fixed(quill, name, Object.freeze(object)),
    commands: (plugin, names) => {
      const out = {};
      for (const name of names) out[camel(name)] = (args) => bridge.invoke(`plugin:${plugin}|${name}`, args || {});
      return out;
    },
  });
  Object.defineProperty(quill, '_plugins', { value: internals, enumerable: false, writable: false, configurable: false });
  Object.defineProperty(window, 'quill', { value: quill, enumerable: false, writable: false, configurable: false });
})();
