#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "framework/gtk/ui_thread.hpp"
#include "framework/gtk/web_window.hpp"
#include "support/eventually.hpp"

namespace vessa::test {

// Generous bounds: the tests wait on conditions, never on fixed delays, so a slow machine only
// makes them slower.
inline constexpr int kPageTimeoutMs =
    static_cast<int>(std::chrono::milliseconds(kHangGuard).count());

// A minimal page interface speaking the channel's protocol ({"cmd","callback","args"} out,
// `__VESSA_INTERNAL__.answer` back), for driving the backend below the framework.
inline constexpr const char* kTestPageInterface = R"JS((function () {
  if (window !== window.top || window.__VESSA__) return;
  var post = window.__VESSA_POST__;
  delete window.__VESSA_POST__;
  if (typeof post !== 'function') return;
  var next = 1, pending = {}, listeners = {};
  function invoke(cmd, args) {
    return new Promise(function (resolve, reject) {
      var id = next++;
      pending[id] = {resolve: resolve, reject: reject};
      post(JSON.stringify({cmd: cmd, callback: id, args: args === undefined ? {} : args}));
    });
  }
  Object.defineProperty(window, '__VESSA_INTERNAL__', {value: Object.freeze({
    answer: function (id, ok, value) { var p = pending[id]; if (!p) return; delete pending[id]; (ok ? p.resolve : p.reject)(value); },
    event: function (event, payload) { (listeners[event] || []).forEach(function (h) { h({event: event, payload: payload}); }); }
  })});
  Object.defineProperty(window, '__VESSA__', {value: Object.freeze({
    core: Object.freeze({invoke: invoke}),
    event: Object.freeze({listen: function (event, h) {
      return invoke('plugin:event|listen', {event: event}).then(function () { (listeners[event] = listeners[event] || []).push(h); });
    }})
  })});
})();)JS";

inline void init_gtk_or_die() {
  auto ready = framework::gtk::init_toolkit();
  ASSERT_TRUE(ready) << ready.error();
}

// Evaluates `script` in the window and pumps the GTK loop until the answer arrives. The answer's
// slot belongs to the evaluation: one that answers after the wait has given up writes there, not
// into this frame, which has gone by then (or is the next evaluation's).
inline Result<nlohmann::json> eval_sync(framework::gtk::WebWindow& window,
                                        const std::string& script,
                                        int timeout_ms = kPageTimeoutMs) {
  auto answer = std::make_shared<std::optional<Result<nlohmann::json>>>();
  window.evaluate_then(script, [answer](Result<nlohmann::json> r) { *answer = std::move(r); });
  if (!framework::gtk::pump_until([&] { return answer->has_value(); }, timeout_ms)) {
    return fail("evaluation timed out");
  }
  return **answer;
}

// Pumps until `script` evaluates to something other than null/false.
inline Result<nlohmann::json> wait_for_value(framework::gtk::WebWindow& window,
                                             const std::string& script) {
  nlohmann::json last;
  bool got = framework::gtk::pump_until(
      [&] {
        auto r = eval_sync(window, script);
        if (!r) return false;
        last = *r;
        return !(last.is_null() || (last.is_boolean() && !last.get<bool>()));
      },
      kPageTimeoutMs);
  if (!got) return fail("condition never held: " + script);
  return last;
}

}  // namespace vessa::test
