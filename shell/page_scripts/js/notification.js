// window.quill.notification: desktop notifications.
//   isPermissionGranted(), requestPermission()   granted while the desktop's
//                                                notification service is there
//   sendNotification({title, body, icon, id, actionTypeId, actions})
//                                                -> the notification's id
//   registerActionTypes([{id, actions: [{id, title}]}])
//   onAction(handler), onDismiss(handler)        -> async unlisten function
//   cancel(ids), active(), removeActive(ids), pending()
(() => {
  'use strict';
  const q = window.quill;
  if (!q || !q._plugins) return;
  const invoke = (command, args) => q.core.invoke('plugin:notification|' + command, args || {});
  async function on(event, handler) {
    const id = await invoke('register_listener', { event });
    const stop = await q.event.listen('notification://' + event, (e) => handler(e.payload));
    return async () => { stop(); await invoke('remove_listener', { event, id }); };
  }
  q._plugins.define('notification', {
    isPermissionGranted: () => invoke('is_permission_granted'),
    requestPermission: () => invoke('request_permission'),
    permissionState: () => invoke('permission_state'),
    checkPermissions: () => invoke('check_permissions'),
    sendNotification: (options) =>
      invoke('notify', { options: typeof options === 'string' ? { title: options } : options }),
    show: (options) => invoke('show', { options }),
    batch: (notifications) => invoke('batch', { notifications }),
    registerActionTypes: (types) => invoke('register_action_types', { types }),
    cancel: (notifications) => invoke('cancel', { notifications }),
    cancelAll: () => invoke('cancel', {}),
    active: () => invoke('get_active'),
    removeActive: (notifications) => invoke('remove_active', { notifications }),
    removeAllActive: () => invoke('remove_active', {}),
    pending: () => invoke('get_pending'),
    onAction: (handler) => on('actionPerformed', handler),
    onDismiss: (handler) => on('dismissed', handler),
    createChannel: (channel) => invoke('create_channel', channel),
    removeChannel: (id) => invoke('delete_channel', { id }),
    channels: () => invoke('list_channels'),
  });
})();
