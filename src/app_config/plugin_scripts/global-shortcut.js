(function () {
  var shell = window.__VESSA__;
  if (!shell || !shell.core || window.__VESSA_GLOBAL_SHORTCUT__) return;
  var invoke = shell.core.invoke;
  Object.defineProperty(window, '__VESSA_GLOBAL_SHORTCUT__', {
    value: Object.freeze({
      register: function (shortcuts) {
        return invoke('plugin:global-shortcut|register', { shortcuts: [].concat(shortcuts) });
      },
      unregister: function (shortcuts) {
        return invoke('plugin:global-shortcut|unregister', { shortcuts: [].concat(shortcuts) });
      },
      isRegistered: function (shortcut) {
        return invoke('plugin:global-shortcut|is_registered', { shortcut: shortcut });
      }
    })
  });
})();
