#pragma once

#include <condition_variable>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>

#include <tl/expected.hpp>

#include "base/result.hpp"
#include "base/thread_annotations.hpp"

namespace vessa::framework::gtk {

// GTK lives on the thread that initialised it (the main thread), which is also the backend's loop
// thread. The backend's windows, schemes, tray and dialogs are called on that thread only (the
// framework carries its calls there) and check it. What truly comes from other threads (a
// command's answer from a pool, a scheme response, a second launch's hand-over) is posted there
// with `post_to_ui`, or carried there and waited for with `call_on_ui`.

// The GTK thread, claimed by `init_toolkit`. Code of the backend that only it may run is marked
// REQUIRES(gtk_thread) and starts with `gtk_thread.check()`.
inline base::ThreadRole gtk_thread{"GTK thread"};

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
base::Mutex& ui_calls_lock();
std::condition_variable& ui_calls_changed();

template <typename T>
struct is_result : std::false_type {};
template <typename T>
struct is_result<tl::expected<T, std::string>> : std::true_type {};
template <typename T>
struct is_result<Result<T>> : std::true_type {};

// A caller waiting for the GTK thread.
struct Waiting {
  bool gone = false;  // whatever was to answer it was run or dropped
};
// Held by what is to answer only: its destruction, after running or when dropped, releases the
// caller.
struct Release {
  explicit Release(std::shared_ptr<Waiting> w) : waiting(std::move(w)) {}
  Release(const Release&) = delete;
  Release& operator=(const Release&) = delete;
  ~Release() {
    {
      base::MutexLock guard(ui_calls_lock());
      waiting->gone = true;
    }
    ui_calls_changed().notify_all();
  }
  std::shared_ptr<Waiting> waiting;
};
}  // namespace detail

inline constexpr const char* kWaitOnUiThread =
    "cannot wait for an answer on the GTK thread: its loop must keep running to ask";

// Runs `fn` on the GTK thread and returns its value, for a caller on another thread (on the GTK
// thread it runs inline). A call whose task the ended loop dropped (see `post_to_ui`) does not
// wait: a `Status`/`Result` answers kUiLoopGone, a void call does
// nothing, any other value is its type's default.
template <typename Fn>
auto call_on_ui(Fn&& fn) -> std::invoke_result_t<Fn> {
  using R = std::invoke_result_t<Fn>;
  if (on_ui_thread()) return fn();
  struct Call : detail::Waiting {
    bool finished = false;
    std::exception_ptr failure;
    std::optional<std::conditional_t<std::is_void_v<R>, bool, R>> value;
  };
  auto call = std::make_shared<Call>();
  post_to_ui([release = std::make_shared<detail::Release>(call), &fn] {
    Call& c = static_cast<Call&>(*release->waiting);
    try {
      if constexpr (std::is_void_v<R>) {
        fn();
      } else {
        // g++ 12 at -O2 mixes the two sides of a returned Result: its error text's short-string
        // pointer points into the Result itself, and on a path that reads those bytes as the
        // value it reports that destroying the temporary deletes a pointer into it. The side
        // destroyed is the one held, and a moved-from value is empty, so nothing is deleted.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wfree-nonheap-object"
#endif
        c.value.emplace(fn());
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
      }
    } catch (...) {
      c.failure = std::current_exception();
    }
    base::MutexLock guard(detail::ui_calls_lock());
    c.finished = true;
  });
  {
    base::MutexLock guard(detail::ui_calls_lock());
    while (!call->gone) detail::ui_calls_changed().wait(guard.native());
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

// For an answer the GTK thread gives later, from a signal (a dialog's response): runs `start` on
// the GTK thread with the function that takes the answer, and waits for it without a loop of its
// own. For a caller on another thread only: on the GTK thread waiting would stop the very loop
// that must ask, so it is refused with kWaitOnUiThread. When the loop ends first, or the answer
// function goes unused, it answers kUiLoopGone.
template <typename T>
Result<T> answer_on_ui(std::function<void(std::function<void(T)>)> start) {
  if (on_ui_thread()) return fail(kWaitOnUiThread);
  struct Pending : detail::Waiting {
    std::optional<T> value;
  };
  auto pending = std::make_shared<Pending>();
  auto release = std::make_shared<detail::Release>(pending);
  post_to_ui([release, start = std::move(start)] {
    start([release](T value) {
      auto& waiting = static_cast<Pending&>(*release->waiting);
      {
        base::MutexLock guard(detail::ui_calls_lock());
        if (waiting.value) return;  // the first answer counts
        waiting.value.emplace(std::move(value));
      }
      detail::ui_calls_changed().notify_all();
    });
  });
  release.reset();
  base::MutexLock guard(detail::ui_calls_lock());
  while (!pending->value && !pending->gone && !ui_loop_gone())
    detail::ui_calls_changed().wait(guard.native());
  if (!pending->value) return fail(kUiLoopGone);
  return std::move(*pending->value);
}

// Iterates the GTK main context on the calling (GTK) thread until `done` holds or `timeout_ms`
// passes; returns whether `done` held. For code that must wait for the toolkit without a nested
// main loop of its own (start-up, tests).
bool pump_until(const std::function<bool()>& done, int timeout_ms);

}  // namespace vessa::framework::gtk
