(function () {
  var shell = window.__VESSA__;
  if (!shell || !shell.core || window.__VESSA_DEEP_LINK__) return;
  var invoke = shell.core.invoke;
  Object.defineProperty(window, '__VESSA_DEEP_LINK__', {
    value: Object.freeze({
      getCurrent: function () {
        return invoke('plugin:deep-link|get_current');
      },
      onOpenUrl: function (handler) {
        return shell.event.listen('deep-link://new-url', function (event) {
          handler(event.payload);
        });
      }
    })
  });
})();
