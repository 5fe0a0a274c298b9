(function () {
  var shell = window.__VESSA__;
  if (!shell || !shell.core || window.__VESSA_AUTOSTART__) return;
  var invoke = shell.core.invoke;
  Object.defineProperty(window, '__VESSA_AUTOSTART__', {
    value: Object.freeze({
      enable: function () {
        return invoke('plugin:autostart|enable');
      },
      disable: function () {
        return invoke('plugin:autostart|disable');
      },
      isEnabled: function () {
        return invoke('plugin:autostart|is_enabled');
      }
    })
  });
})();
