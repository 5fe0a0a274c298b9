#pragma once

#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <pthread.h>

#include "base/result.hpp"

namespace vessa::base {

// An exception escaping a thread or task body is what the system calls a panic. Its text is the
// exception's `what()`, or "unknown panic" for something that is not a std::exception.
std::string panic_text(const std::exception_ptr& error);

// The text of the exception being handled; call it only inside a catch block.
std::string current_panic_text();

// Called on the panicking thread each time a thread body or an executor job panics, with the
// thread's name and the panic text. Error reporting installs one so that panics caught here still
// reach it; base itself knows nothing of reporting. Null removes the hook.
using PanicHook = void (*)(std::string_view thread_name, std::string_view text);
void set_panic_hook(PanicHook hook);

// The name the running thread was given when it was started through `spawn_thread`, in full (the
// operating system keeps only its first 15 bytes). Threads started elsewhere report the name the
// operating system holds for them.
std::string current_thread_name();

// Gives the calling thread a name: the full name for logs, its first 15 bytes for the system.
void set_current_thread_name(const std::string& name);

struct ThreadOptions {
  std::string name;
  // Bytes of stack; the platform default when absent.
  std::optional<std::size_t> stack_size;
};

namespace detail {

// Hands a panic of the calling thread to the installed hook, if any.
void run_panic_hook(std::string_view text);

struct ThreadStart {
  std::string name;
  std::function<void()> body;
};

// Starts a joinable thread running `start->body` under its name. The error is the system error
// text of the failed creation.
Result<pthread_t> start_thread(const ThreadOptions& options, std::unique_ptr<ThreadStart> start);

template <typename T>
struct ThreadOutcome {
  std::optional<Result<T>> value;
};

template <>
struct ThreadOutcome<void> {
  std::optional<Status> value;
};

}  // namespace detail

// A named thread whose outcome is collected with `join`: the body's value, or its panic text as
// the error. A handle that is neither joined nor detached joins in its destructor.
template <typename T>
class JoinHandle {
 public:
  JoinHandle() = default;
  JoinHandle(pthread_t thread, std::shared_ptr<detail::ThreadOutcome<T>> outcome)
      : thread_(thread), outcome_(std::move(outcome)), joinable_(true) {}
  JoinHandle(JoinHandle&& other) noexcept { *this = std::move(other); }
  JoinHandle& operator=(JoinHandle&& other) noexcept {
    if (this != &other) {
      if (joinable_) (void)join();
      thread_ = other.thread_;
      outcome_ = std::move(other.outcome_);
      joinable_ = std::exchange(other.joinable_, false);
    }
    return *this;
  }
  JoinHandle(const JoinHandle&) = delete;
  JoinHandle& operator=(const JoinHandle&) = delete;
  ~JoinHandle() {
    if (joinable_) (void)join();
  }

  [[nodiscard]] bool joinable() const { return joinable_; }

  // Waits for the thread to end. The error is the panic text when the body threw.
  Result<T> join() {
    if (!joinable_) return fail("thread is not joinable");
    pthread_join(thread_, nullptr);
    joinable_ = false;
    return std::move(*outcome_->value);
  }

  // Lets the thread run on by itself; its outcome is dropped.
  void detach() {
    if (!joinable_) return;
    pthread_detach(thread_);
    joinable_ = false;
  }

 private:
  pthread_t thread_{};
  std::shared_ptr<detail::ThreadOutcome<T>> outcome_;
  bool joinable_ = false;
};

// Starts `body` on a new thread with the given name and stack size. The error is the system error
// text when the thread cannot be created; callers word the failure themselves ("unable to create
// thread with 8MiB stack").
template <typename Fn>
auto spawn_thread(const ThreadOptions& options, Fn&& body)
    -> Result<JoinHandle<std::invoke_result_t<Fn>>> {
  using T = std::invoke_result_t<Fn>;
  auto outcome = std::make_shared<detail::ThreadOutcome<T>>();
  auto start = std::make_unique<detail::ThreadStart>();
  start->name = options.name;
  // Held by a shared pointer so bodies that capture move-only values fit in std::function.
  auto fn = std::make_shared<std::decay_t<Fn>>(std::forward<Fn>(body));
  start->body = [outcome, fn] {
    try {
      if constexpr (std::is_void_v<T>) {
        (*fn)();
        outcome->value.emplace();
      } else {
        outcome->value.emplace((*fn)());
      }
    } catch (...) {
      std::string text = current_panic_text();
      detail::run_panic_hook(text);
      outcome->value.emplace(fail(std::move(text)));
    }
  };
  auto thread = detail::start_thread(options, std::move(start));
  if (!thread) return fail(thread.error());
  return JoinHandle<T>(*thread, std::move(outcome));
}

}  // namespace vessa::base
