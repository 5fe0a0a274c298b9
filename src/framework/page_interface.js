(function () {
  if (window !== window.top || window.__VESSA__) return;
  var post = window.__VESSA_POST__;
  delete window.__VESSA_POST__;
  if (typeof post !== 'function') return;
  var next = 1;
  var pending = {};
  var listeners = {};
  function invoke(cmd, args) {
    return new Promise(function (resolve, reject) {
      var id = next++;
      pending[id] = { resolve: resolve, reject: reject };
      try {
        post(JSON.stringify({ cmd: cmd, callback: id, args: args === undefined ? {} : args }));
      } catch (e) {
        delete pending[id];
        reject(String(e));
      }
    });
  }
  function listen(event, handler) {
    var id = next++;
    listeners[id] = { event: event, handler: handler };
    return invoke('plugin:event|listen', { event: event, handler: id }).then(
      function () {
        return function () {
          delete listeners[id];
          return invoke('plugin:event|unlisten', { event: event, eventId: id });
        };
      },
      function (error) {
        delete listeners[id];
        throw error;
      }
    );
  }
  Object.defineProperty(window, '__VESSA_INTERNAL__', {
    value: Object.freeze({
      answer: function (id, ok, value) {
        var p = pending[id];
        if (!p) return;
        delete pending[id];
        (ok ? p.resolve : p.reject)(value);
      },
      event: function (event, payload) {
        Object.keys(listeners).forEach(function (id) {
          var l = listeners[id];
          if (l && l.event === event) {
            try {
              l.handler({ event: event, id: Number(id), payload: payload });
            } catch (e) {
              console.error(e);
            }
          }
        });
      }
    })
  });
  Object.defineProperty(window, '__VESSA__', {
    value: Object.freeze({
      core: Object.freeze({ invoke: invoke }),
      event: Object.freeze({
        listen: listen,
        emit: function (event, payload) {
          return invoke('plugin:event|emit', { event: event, payload: payload });
        },
        emitTo: function (target, event, payload) {
          return invoke('plugin:event|emit_to', { target: target, event: event, payload: payload });
        }
      })
    })
  });
})();
