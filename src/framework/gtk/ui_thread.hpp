#pragma once

#include <functional>
#include <future>
#include <memory>
#include <type_traits>

#include "base/result.hpp"

namespace vessa::framework::gtk {

// GTK lives on the thread that initialised it (the main thread). Every toolkit call made from
// another thread is carried there and waited for; a call made on that thread runs inline, so a
// handler that calls back into the toolkit never deadlocks on itself.

// Initialises GTK on the calling thread. Fails with a clear text when there is no display.
Status init_toolkit();
bool toolkit_ready();
bool on_ui_thread();

// Queues `fn` on the GTK thread without waiting.
void post_to_ui(std::function<void()> fn);

// Runs `fn` on the GTK thread and returns its value.
template <typename Fn>
auto call_on_ui(Fn&& fn) -> std::invoke_result_t<Fn> {
  using R = std::invoke_result_t<Fn>;
  if (on_ui_thread()) return fn();
  auto task = std::make_shared<std::packaged_task<R()>>(std::forward<Fn>(fn));
  auto answer = task->get_future();
  post_to_ui([task] { (*task)(); });
  return answer.get();
}

// Iterates the GTK main context on the calling (GTK) thread until `done` holds or `timeout_ms`
// passes; returns whether `done` held. For code that must wait for the toolkit without a nested
// main loop of its own (start-up, tests).
bool pump_until(const std::function<bool()>& done, int timeout_ms);

}  // namespace vessa::framework::gtk
