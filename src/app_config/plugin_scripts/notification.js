(function () {
  var shell = window.__VESSA__;
  if (!shell || !shell.core || window.__VESSA_NOTIFICATION__) return;
  var invoke = shell.core.invoke;
  Object.defineProperty(window, '__VESSA_NOTIFICATION__', {
    value: Object.freeze({
      isPermissionGranted: function () {
        return invoke('plugin:notification|is_permission_granted');
      },
      requestPermission: function () {
        return invoke('plugin:notification|request_permission');
      },
      sendNotification: function (options) {
        var body = typeof options === 'string' ? { title: options } : options;
        return invoke('plugin:notification|notify', { options: body });
      }
    })
  });
})();
