#include <string>

#include "framework/gtk/web_window.hpp"

namespace vessa::framework::gtk {
namespace {

// Injected at document start into the top frame only, before the framework's page interface, which
// takes `__VESSA_POST__` as its way out. The secret lives in this closure: a frame of another
// origin cannot read it, so the shell can tell the top document's calls from a subframe's even
// though WebKit shows the message handler to every frame. The answer comes back as the message's
// reply and is handed to the page interface's pending call.
constexpr const char* kPageInterface = R"JS((function () {
  'use strict';
  if (window.top !== window) return;
  var secret = '@SECRET@';
  var handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.vessa;
  if (!handler) return;
  var post = handler.postMessage.bind(handler);
  var has = Object.prototype.hasOwnProperty;
  function answer(id, ok, value) {
    var internal = window.__VESSA_INTERNAL__;
    if (internal && id !== null && id !== undefined) internal.answer(id, ok, value);
  }
  // The page interface takes this function and removes it before any page script runs.
  Object.defineProperty(window, '__VESSA_POST__', {
    configurable: true,
    value: function (text) {
      var id = null;
      try { id = JSON.parse(text).callback; } catch (e) {}
      post({ s: secret, m: String(text) }).then(function (reply) {
        var envelope = JSON.parse(reply);
        if (has.call(envelope, 'ok')) answer(id, true, envelope.ok); else answer(id, false, envelope.err);
      }, function (error) {
        answer(id, false, String(error && error.message || error));
      });
    }
  });
})();)JS";

}  // namespace

std::string channel_script(const std::string& secret) {
  std::string text = kPageInterface;
  const std::string mark = "@SECRET@";
  text.replace(text.find(mark), mark.size(), secret);
  return text;
}

}  // namespace vessa::framework::gtk
