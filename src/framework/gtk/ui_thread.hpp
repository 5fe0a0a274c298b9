#pragma once

#include <condition_variable>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>

#include <string>

#include <tl/expected.hpp>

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

// The GTK thread's loop: whoever runs it says when it starts and when it has ended for good, so a
// call from another thread then fails instead of waiting for a loop that will never run it.
// `init_toolkit` counts as a start (a new backend or test suite is about to serve the thread).
void ui_loop_started();
void ui_loop_ended();
bool ui_loop_gone();

inline constexpr const char* kUiLoopGone = "the GTK loop has ended";

namespace detail {
// What waiting callers of `call_on_ui` share: one lock and one condition, notified when a call
// finishes and when the loop ends.
std::mutex& ui_calls_lock();
std::condition_variable& ui_calls_changed();

template <typename T>
struct is_result : std::false_type {};
template <typename T>
struct is_result<tl::expected<T, std::string>> : std::true_type {};
template <typename T>
struct is_result<Result<T>> : std::true_type {};
}  // namespace detail

// Runs `fn` on the GTK thread and returns its value. Once the loop has ended (see above) a call
// from another thread does not wait: a `Status`/`Result` answers kUiLoopGone, a void call does
// nothing, any other value is its type's default.
template <typename Fn>
auto call_on_ui(Fn&& fn) -> std::invoke_result_t<Fn> {
  using R = std::invoke_result_t<Fn>;
  if (on_ui_thread()) return fn();
  auto gone = []() -> R {
    if constexpr (detail::is_result<R>::value)
      return R(tl::unexpected(std::string(kUiLoopGone)));
    else if constexpr (!std::is_void_v<R>)
      return R{};
  };
  if (ui_loop_gone()) return gone();
  struct Call {
    bool started = false;
    bool finished = false;
    bool abandoned = false;  // the caller left: the task must not touch `fn` any more
    std::exception_ptr failure;
    std::optional<std::conditional_t<std::is_void_v<R>, bool, R>> value;
  };
  auto call = std::make_shared<Call>();
  auto& lock = detail::ui_calls_lock();
  auto& changed = detail::ui_calls_changed();
  post_to_ui([call, &fn, &lock, &changed] {
    {
      std::lock_guard guard(lock);
      if (call->abandoned) return;
      call->started = true;
    }
    try {
      if constexpr (std::is_void_v<R>)
        fn();
      else
        call->value.emplace(fn());
    } catch (...) {
      call->failure = std::current_exception();
    }
    std::lock_guard guard(lock);
    call->finished = true;
    changed.notify_all();
  });
  std::unique_lock guard(lock);
  changed.wait(guard, [&] { return call->finished || (!call->started && ui_loop_gone()); });
  if (!call->finished) {
    call->abandoned = true;
    return gone();
  }
  if (call->failure) std::rethrow_exception(call->failure);
  if constexpr (!std::is_void_v<R>) return std::move(*call->value);
}

// Iterates the GTK main context on the calling (GTK) thread until `done` holds or `timeout_ms`
// passes; returns whether `done` held. For code that must wait for the toolkit without a nested
// main loop of its own (start-up, tests).
bool pump_until(const std::function<bool()>& done, int timeout_ms);

}  // namespace vessa::framework::gtk
