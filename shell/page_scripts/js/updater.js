// window.quill.updater: a newer release from the feed, downloaded and
// installed after its signature verifies.
//   check()                      null, or an Update:
//     {version, currentVersion, date, body, rawJson,
//      download(onEvent), install(), downloadAndInstall(onEvent), close()}
//   onEvent receives {event: 'Started', data: {contentLength}},
//   {event: 'Progress', data: {chunkLength}} and {event: 'Finished'}.
(() => {
  'use strict';
  const q = window.quill;
  if (!q || !q._plugins) return;
  const invoke = (command, args) => q.core.invoke('plugin:updater|' + command, args || {});
  const channel = (onEvent) => new q.core.Channel(typeof onEvent === 'function' ? onEvent : () => {});
  class Update {
    constructor(record) {
      this.rid = record.rid;
      this.version = record.version;
      this.currentVersion = record.currentVersion;
      this.date = record.date;
      this.body = record.body;
      this.rawJson = record.rawJson;
      Object.freeze(this);
    }
    download(onEvent) { return invoke('download', { rid: this.rid, onEvent: channel(onEvent) }); }
    install() { return invoke('install', { rid: this.rid }); }
    downloadAndInstall(onEvent) {
      return invoke('download_and_install', { rid: this.rid, onEvent: channel(onEvent) });
    }
    close() { return q.core.invoke('plugin:resources|close', { rid: this.rid }); }
  }
  q._plugins.define('updater', {
    check: async () => {
      const record = await invoke('check');
      return record === null ? null : new Update(record);
    },
  });
})();
