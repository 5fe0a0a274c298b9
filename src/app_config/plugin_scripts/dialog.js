(function () {
  // Page dialogs go through the dialog plug-in: a web view's own alert and confirm would block
  // the page's thread and show the web view's generic sheet.
  var shell = window.__VESSA__;
  if (!shell || !shell.core || typeof shell.core.invoke !== 'function') return;
  var invoke = shell.core.invoke;
  window.alert = function (message) {
    invoke('plugin:dialog|message', {
      message: String(message === undefined ? '' : message)
    }).catch(function (error) {
      console.error('alert', error);
    });
  };
  window.confirm = function (message) {
    return invoke('plugin:dialog|confirm', {
      message: String(message === undefined ? '' : message)
    });
  };
})();
