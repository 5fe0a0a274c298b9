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

// Queues `fn` on the GTK thread without waiting. Once the loop has ended (see below) nothing
// waits for the thread any more: a task still queued then is dropped (destroyed without running),
// and one posted afterwards is dropped at once, so whoever waits on a task is released.
void post_to_ui(std::function<void()> fn);

// The GTK thread's loop: whoever runs it says when it starts and when it has ended for good.
// `init_toolkit` counts as a start (a new backend or test suite is about to serve the thread).
void ui_loop_started();
void ui_loop_ended();
bool ui_loop_gone();

inline constexpr const char* kUiLoopGone = "the GTK loop has ended";

namespace detail {
// What waiting callers of `call_on_ui` share: one lock and one condition, notified when a call's
// task goes, run or dropped.
std::mutex& ui_calls_lock();
std::condition_variable& ui_calls_changed();

template <typename T>
struct is_result : std::false_type {};
template <typename T>
struct is_result<tl::expected<T, std::string>> : std::true_type {};
template <typename T>
struct is_result<Result<T>> : std::true_type {};
}  // namespace detail

// Runs `fn` on the GTK thread and returns its value. A call whose task the ended loop dropped
// (see `post_to_ui`) does not wait: a `Status`/`Result` answers kUiLoopGone, a void call does
// nothing, any other value is its type's default.
template <typename Fn>
auto call_on_ui(Fn&& fn) -> std::invoke_result_t<Fn> {
  using R = std::invoke_result_t<Fn>;
  if (on_ui_thread()) return fn();
  struct Call {
    bool finished = false;
    bool gone = false;  // the task was run or dropped
    std::exception_ptr failure;
    std::optional<std::conditional_t<std::is_void_v<R>, bool, R>> value;
  };
  // Held by the task only: its destruction, after running or when dropped, releases the caller.
  struct Release {
    explicit Release(std::shared_ptr<Call> c) : call(std::move(c)) {}
    Release(const Release&) = delete;
    Release& operator=(const Release&) = delete;
    ~Release() {
      {
        std::lock_guard guard(detail::ui_calls_lock());
        call->gone = true;
      }
      detail::ui_calls_changed().notify_all();
    }
    std::shared_ptr<Call> call;
  };
  auto call = std::make_shared<Call>();
  post_to_ui([release = std::make_shared<Release>(call), &fn] {
    Call& c = *release->call;
    try {
      if constexpr (std::is_void_v<R>)
        fn();
      else
        c.value.emplace(fn());
    } catch (...) {
      c.failure = std::current_exception();
    }
    std::lock_guard guard(detail::ui_calls_lock());
    c.finished = true;
  });
  {
    std::unique_lock guard(detail::ui_calls_lock());
    detail::ui_calls_changed().wait(guard, [&] { return call->gone; });
  }
  if (!call->finished) {
    if constexpr (detail::is_result<R>::value)
      return R(tl::unexpected(std::string(kUiLoopGone)));
    else if constexpr (!std::is_void_v<R>)
      return R{};
    else
      return;
  }
  if (call->failure) std::rethrow_exception(call->failure);
  if constexpr (!std::is_void_v<R>) return std::move(*call->value);
}

// Iterates the GTK main context on the calling (GTK) thread until `done` holds or `timeout_ms`
// passes; returns whether `done` held. For code that must wait for the toolkit without a nested
// main loop of its own (start-up, tests).
bool pump_until(const std::function<bool()>& done, int timeout_ms);

}  // namespace vessa::framework::gtk
