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
  // The shell's own menu, tray and web-view commands (doc/shell-plugins.md).
  const call = (plugin, command, args) => bridge.invoke(`plugin:${plugin}|${command}`, args || {});
  const bytesOf = (icon) => (icon instanceof ArrayBuffer || ArrayBuffer.isView(icon))
    ? Array.from(new Uint8Array(icon.buffer || icon, icon.byteOffset || 0, icon.byteLength)) : icon;
  class MenuItemBase {
    constructor(rid, id, kind) { this.rid = rid; this.id = id; this.kind = kind; }
    toJSON() { return [this.rid, this.kind]; }
    text() { return call('menu', 'text', { rid: this.rid, kind: this.kind }); }
    setText(text) { return call('menu', 'set_text', { rid: this.rid, kind: this.kind, text }); }
    isEnabled() { return call('menu', 'is_enabled', { rid: this.rid, kind: this.kind }); }
    setEnabled(enabled) { return call('menu', 'set_enabled', { rid: this.rid, kind: this.kind, enabled }); }
    setAccelerator(accelerator) {
      return call('menu', 'set_accelerator', { rid: this.rid, kind: this.kind, accelerator: accelerator ?? null });
    }
    isChecked() { return call('menu', 'is_checked', { rid: this.rid, kind: this.kind }); }
    setChecked(checked) { return call('menu', 'set_checked', { rid: this.rid, kind: this.kind, checked }); }
    setIcon(icon) { return call('menu', 'set_icon', { rid: this.rid, kind: this.kind, icon: bytesOf(icon) ?? null }); }
    close() { return call('resources', 'close', { rid: this.rid }); }
  }
  const wrap = (h) => (h ? (h.kind === 'Menu' || h.kind === 'Submenu' ? new MenuContainer(h.rid, h.id, h.kind)
    : new MenuItemBase(h.rid, h.id, h.kind)) : null);
  class MenuContainer extends MenuItemBase {
    append(items) { return call('menu', 'append', { rid: this.rid, kind: this.kind, items: [].concat(items) }); }
    prepend(items) { return call('menu', 'prepend', { rid: this.rid, kind: this.kind, items: [].concat(items) }); }
    insert(items, position) {
      return call('menu', 'insert', { rid: this.rid, kind: this.kind, items: [].concat(items), position });
    }
    remove(item) { return call('menu', 'remove', { rid: this.rid, kind: this.kind, item }); }
    async removeAt(position) { return wrap(await call('menu', 'remove_at', { rid: this.rid, kind: this.kind, position })); }
    async items() { return (await call('menu', 'items', { rid: this.rid, kind: this.kind })).map(wrap); }
    async get(id) { return wrap(await call('menu', 'get', { rid: this.rid, kind: this.kind, id })); }
    popup(at, window) { return call('menu', 'popup', { rid: this.rid, kind: this.kind, at: at ?? null, window }); }
    async setAsAppMenu() { return wrap(await call('menu', 'set_as_app_menu', { rid: this.rid })); }
    async setAsWindowMenu(window) { return wrap(await call('menu', 'set_as_window_menu', { rid: this.rid, window })); }
  }
  // options: {id, text, enabled, checked, accelerator, icon, item, items, action}
  async function make(kind, options) {
    const o = Object.assign({}, options || {});
    const action = o.action;
    delete o.action;
    if (o.icon !== undefined) o.icon = bytesOf(o.icon);
    const args = { kind, options: o };
    if (typeof action === 'function') args.handler = new bridge.Channel((e) => action(e.id));
    const { rid, id } = await call('menu', 'new', args);
    return kind === 'Menu' || kind === 'Submenu' ? new MenuContainer(rid, id, kind) : new MenuItemBase(rid, id, kind);
  }
  fixed(quill, 'menu', Object.freeze({
    Menu: Object.freeze({
      new: (options) => make('Menu', options),
      default: async () => { const { rid, id } = await call('menu', 'create_default'); return new MenuContainer(rid, id, 'Menu'); },
    }),
    Submenu: Object.freeze({ new: (options) => make('Submenu', options) }),
    MenuItem: Object.freeze({ new: (options) => make('MenuItem', options) }),
    CheckMenuItem: Object.freeze({ new: (options) => make('Check', options) }),
    IconMenuItem: Object.freeze({ new: (options) => make('Icon', options) }),
    PredefinedMenuItem: Object.freeze({ new: (options) => make('Predefined', options) }),
  }));
  class TrayIcon {
    constructor(rid, id) { this.rid = rid; this.id = id; }
    setIcon(icon) { return call('tray', 'set_icon', { rid: this.rid, icon: bytesOf(icon) ?? null }); }
    setMenu(menu) { return call('tray', 'set_menu', { rid: this.rid, menu: menu ? menu.rid : null }); }
    setTooltip(tooltip) { return call('tray', 'set_tooltip', { rid: this.rid, tooltip: tooltip ?? null }); }
    setTitle(title) { return call('tray', 'set_title', { rid: this.rid, title: title ?? null }); }
    setVisible(visible) { return call('tray', 'set_visible', { rid: this.rid, visible }); }
    setTempDirPath(path) { return call('tray', 'set_temp_dir_path', { rid: this.rid, path: path ?? null }); }
    setIconAsTemplate(asTemplate) { return call('tray', 'set_icon_as_template', { rid: this.rid, asTemplate }); }
    setMenuOnLeftClick(onLeft) { return call('tray', 'set_show_menu_on_left_click', { rid: this.rid, onLeft }); }
  }
  fixed(quill, 'tray', Object.freeze({
    TrayIcon: Object.freeze({
      // options: {id, icon, menu, title, tooltip, tempDirPath}
      new: async (options) => {
        const o = Object.assign({}, options || {});
        if (o.icon !== undefined) o.icon = bytesOf(o.icon);
        if (o.menu) o.menu = o.menu.rid;
        const { rid, id } = await call('tray', 'new', { options: o });
        return new TrayIcon(rid, id);
      },
      getById: async (id) => { const rid = await call('tray', 'get_by_id', { id }); return rid === null ? null : new TrayIcon(rid, id); },
      removeById: (id) => call('tray', 'remove_by_id', { id }),
    }),
  }));
  fixed(quill, 'webview', Object.freeze({
    print: (label) => call('webview', 'print', { label }),
    show: (label) => call('webview', 'webview_show', { label }),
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
