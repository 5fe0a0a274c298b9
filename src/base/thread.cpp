/*
 * Starts POSIX threads, keeps their names and passes panics to one process-wide hook. start_thread
 * hands a heap-allocated ThreadStart to thread_main, which takes ownership, names the new thread
 * and runs the body. The full name lives in thread-local storage, so the hook can be given it
 * uncut, while the system gets a shortened copy.
 */
#include "base/thread.hpp"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <typeinfo>

#include "base/os_error.hpp"

namespace vessa::base {
namespace {

// The system keeps 15 bytes and a terminator.
constexpr std::size_t kSystemNameBytes = 15;

thread_local std::optional<std::string> t_thread_name;

std::atomic<PanicHook> g_panic_hook{nullptr};

void* thread_main(void* raw) {
  std::unique_ptr<detail::ThreadStart> start(static_cast<detail::ThreadStart*>(raw));
  set_current_thread_name(start->name);
  // The body catches its own exceptions (see spawn_thread); nothing escapes here.
  start->body();
  return nullptr;
}

}  // namespace

std::string panic_text(const std::exception_ptr& error) {
  if (!error) return "unknown panic";
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown panic";
  }
}

std::string current_panic_text() {
  return panic_text(std::current_exception());
}

void set_panic_hook(PanicHook hook) {
  g_panic_hook.store(hook, std::memory_order_release);
}

std::string current_thread_name() {
  // A thread that was never named through here falls back to the system's name; a failed lookup
  // gives an empty string.
  if (t_thread_name) return *t_thread_name;
  char buffer[kSystemNameBytes + 1] = {};
  if (pthread_getname_np(pthread_self(), buffer, sizeof buffer) != 0) return {};
  return buffer;
}

void set_current_thread_name(const std::string& name) {
  t_thread_name = name;
  pthread_setname_np(pthread_self(), name.substr(0, kSystemNameBytes).c_str());
}

namespace detail {

void run_panic_hook(std::string_view text) {
  // Acquire pairs with the release store in set_panic_hook, so what the installing thread wrote
  // before setting the hook is visible here.
  PanicHook hook = g_panic_hook.load(std::memory_order_acquire);
  if (!hook) return;
  // The hook is outside code: whatever it throws must not replace the panic being handled.
  try {
    hook(current_thread_name(), text);
  } catch (...) {
  }
}

Result<pthread_t> start_thread(const ThreadOptions& options, std::unique_ptr<ThreadStart> start) {
  pthread_attr_t attributes;
  if (int rc = pthread_attr_init(&attributes); rc != 0) return fail(os_error(rc));
  if (options.stack_size) {
    if (int rc = pthread_attr_setstacksize(&attributes, *options.stack_size); rc != 0) {
      pthread_attr_destroy(&attributes);
      return fail(os_error(rc));
    }
  }
  pthread_t thread;
  // start.get() only lends the pointer: if creation fails, the unique_ptr still owns the object
  // and frees it on return.
  int rc = pthread_create(&thread, &attributes, thread_main, start.get());
  pthread_attr_destroy(&attributes);
  if (rc != 0) return fail(os_error(rc));
  (void)start.release();  // the thread owns it now
  return thread;
}

}  // namespace detail
}  // namespace vessa::base
