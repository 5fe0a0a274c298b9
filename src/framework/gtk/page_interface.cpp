#include <string>

#include "framework/gtk/web_window.hpp"

namespace vessa::framework::gtk {
namespace {

// Injected at document start into the top frame only. The secret lives in this closure: a frame
// of another origin cannot read it, so the shell can tell the top document's calls from a
// subframe's even though WebKit shows the message handler to every frame. The handler reference
// is taken before any page script runs.
constexpr const char* kPageInterface = R"JS((function () {
  'use strict';
  if (window.top !== window || window.__VESSA__) return;
  var secret = '@SECRET@';
  var handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.vessa;
  if (!handler) return;
  var post = handler.postMessage.bind(handler);
  var listeners = new Map();
  var nextId = 1;
  function invoke(cmd, args) {
    var text;
    try {
      text = JSON.stringify(args === undefined ? {} : args);
    } catch (e) {
      return Promise.reject(String(e));
    }
    return post(JSON.stringify({ s: secret, c: String(cmd), a: text })).then(function (answer) {
      var envelope = JSON.parse(answer);
      if (Object.prototype.hasOwnProperty.call(envelope, 'ok')) return envelope.ok;
      throw envelope.err;
    });
  }
  function listen(event, handler) {
    if (typeof handler !== 'function') return Promise.reject('listener is not a function');
    var name = String(event);
    var id = nextId++;
    return invoke('plugin:event|listen', { event: name, handler: id }).then(function () {
      if (!listeners.has(name)) listeners.set(name, new Map());
      listeners.get(name).set(id, handler);
      return function unlisten() {
        var set = listeners.get(name);
        if (set) set.delete(id);
        return invoke('plugin:event|unlisten', { event: name, eventId: id }).catch(function () {});
      };
    });
  }
  function emit(event, payload) {
    return invoke('plugin:event|emit', { event: String(event), payload: payload === undefined ? null : payload });
  }
  function dispatch(event, payload) {
    var set = listeners.get(event);
    if (!set) return;
    Array.from(set.entries()).forEach(function (entry) {
      try {
        entry[1]({ event: event, id: entry[0], payload: payload });
      } catch (e) {
        console.error(e);
      }
    });
  }
  var api = {
    core: Object.freeze({ invoke: invoke }),
    event: Object.freeze({ listen: listen, emit: emit })
  };
  Object.defineProperty(api, '__dispatch', { value: dispatch });
  Object.defineProperty(window, '__VESSA__', { value: Object.freeze(api), writable: false, configurable: false });
})();)JS";

}  // namespace

std::string page_interface_script(const std::string& secret) {
  std::string text = kPageInterface;
  const std::string mark = "@SECRET@";
  text.replace(text.find(mark), mark.size(), secret);
  return text;
}

}  // namespace vessa::framework::gtk
