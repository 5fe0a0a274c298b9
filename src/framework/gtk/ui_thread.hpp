#pragma once

#include <condition_variable>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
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
  struct Call {
    std::mutex lock;
    std::condition_variable done;
    bool finished = false;
    std::exception_ptr failure;
    std::optional<std::conditional_t<std::is_void_v<R>, bool, R>> value;
  };
  auto call = std::make_shared<Call>();
  post_to_ui([call, &fn] {
    try {
      if constexpr (std::is_void_v<R>)
        fn();
      else
        call->value.emplace(fn());
    } catch (...) {
      call->failure = std::current_exception();
    }
    std::lock_guard guard(call->lock);
    call->finished = true;
    call->done.notify_all();
  });
  std::unique_lock guard(call->lock);
  call->done.wait(guard, [&] { return call->finished; });
  if (call->failure) std::rethrow_exception(call->failure);
  if constexpr (!std::is_void_v<R>) return std::move(*call->value);
}

// Iterates the GTK main context on the calling (GTK) thread until `done` holds or `timeout_ms`
// passes; returns whether `done` held. For code that must wait for the toolkit without a nested
// main loop of its own (start-up, tests).
bool pump_until(const std::function<bool()>& done, int timeout_ms);

}  // namespace vessa::framework::gtk
