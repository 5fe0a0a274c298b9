#include "framework/gtk/ui_thread.hpp"

#include <chrono>
#include <cstdint>
#include <map>
#include <thread>

#include <gtk/gtk.h>

// Xlib's own declaration, without its header's macros (`Status`, `Bool`), which would rename this
// file's types.
extern "C" int XInitThreads(void);

namespace vessa::framework::gtk {
namespace {

// Which thread initialised the toolkit: set once, read from every thread that asks.
struct Toolkit {
  base::Mutex lock;
  bool ready GUARDED_BY(lock) = false;
  std::thread::id thread GUARDED_BY(lock);
};

Toolkit& toolkit() {
  static Toolkit state;
  return state;
}

// The tasks posted to the GTK thread and not run yet, each behind a GLib source of its own. The
// sources carry only a task's number, so the loop's end can take every task out and drop it: a
// source whose task is gone does nothing when a later loop dispatches it.
struct UiQueue {
  base::Mutex lock;
  std::map<std::uint64_t, std::function<void()>> tasks GUARDED_BY(lock);
  std::uint64_t last GUARDED_BY(lock) = 0;
  bool gone GUARDED_BY(lock) = false;
};

UiQueue& ui_queue() {
  static UiQueue queue;
  return queue;
}

gboolean run_task(gpointer data) {
  gtk_thread.check();
  const std::uint64_t number = *static_cast<std::uint64_t*>(data);
  std::function<void()> task;
  {
    auto& queue = ui_queue();
    base::MutexLock guard(queue.lock);
    auto found = queue.tasks.find(number);
    if (found == queue.tasks.end()) return G_SOURCE_REMOVE;
    task = std::move(found->second);
    queue.tasks.erase(found);
  }
  task();
  return G_SOURCE_REMOVE;
}

void drop_number(gpointer data) {
  delete static_cast<std::uint64_t*>(data);
}

}  // namespace

namespace detail {
base::Mutex& ui_calls_lock() {
  static base::Mutex lock;
  return lock;
}
std::condition_variable& ui_calls_changed() {
  static std::condition_variable changed;
  return changed;
}
}  // namespace detail

void ui_loop_started() {
  auto& queue = ui_queue();
  base::MutexLock guard(queue.lock);
  queue.gone = false;
}

void ui_loop_ended() {
  std::map<std::uint64_t, std::function<void()>> dropped;
  {
    auto& queue = ui_queue();
    base::MutexLock guard(queue.lock);
    queue.gone = true;
    dropped.swap(queue.tasks);
  }
  // Destroyed outside the lock: a dropped task's captures may post, or wake whoever waits on it.
  dropped.clear();
  // Whoever waits for an answer a signal was to give (a dialog left open) stops waiting too.
  { base::MutexLock guard(detail::ui_calls_lock()); }
  detail::ui_calls_changed().notify_all();
}

bool ui_loop_gone() {
  auto& queue = ui_queue();
  base::MutexLock guard(queue.lock);
  return queue.gone;
}

Status init_toolkit() {
  ui_loop_started();
  auto& state = toolkit();
  base::MutexLock guard(state.lock);
  if (state.ready) {
    if (state.thread != std::this_thread::get_id())
      return fail("the toolkit was initialised on another thread");
    return ok();
  }
  // Xlib is used from several threads (the ring's tap thread and the desktop queries each on a
  // connection of their own, GTK on its display), and its process-wide state (the error handler,
  // the display list) is shared. Its locks must be on before its first call, which GTK's display
  // opening is; libX11 1.8 turns them on by itself, older ones only when asked.
  XInitThreads();
  if (!gtk_init_check(nullptr, nullptr)) {
    return fail("cannot open a display for GTK (is DISPLAY or WAYLAND_DISPLAY set?)");
  }
  state.thread = std::this_thread::get_id();
  state.ready = true;
  gtk_thread.bind_to_current();
  return ok();
}

bool toolkit_ready() {
  auto& state = toolkit();
  base::MutexLock guard(state.lock);
  return state.ready;
}

bool on_ui_thread() {
  auto& state = toolkit();
  base::MutexLock guard(state.lock);
  return state.ready && std::this_thread::get_id() == state.thread;
}

void post_to_ui(std::function<void()> fn) {
  std::uint64_t number = 0;
  {
    auto& queue = ui_queue();
    base::MutexLock guard(queue.lock);
    if (!queue.gone) {
      number = ++queue.last;
      queue.tasks.emplace(number, std::move(fn));
    }
  }
  // Dropped at once when the loop has ended: whoever waits on the task sees it go.
  if (number == 0) {
    fn = nullptr;
    return;
  }
  // Always a queued source, never g_main_context_invoke: that runs the task at once on the
  // calling thread whenever the GTK thread does not hold the main context at that moment (before
  // its loop starts, between pumps), and toolkit work on a foreign thread aborts inside WebKit.
  GSource* source = g_idle_source_new();
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  g_source_set_callback(source, run_task, new std::uint64_t(number), drop_number);
  g_source_attach(source, nullptr);
  g_source_unref(source);
}

bool pump_until(const std::function<bool()>& done, int timeout_ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    // Wake at least every 20 ms so the deadline is honoured while nothing happens.
    GSource* tick = g_timeout_source_new(20);
    g_source_set_callback(
        tick, [](gpointer) { return G_SOURCE_REMOVE; }, nullptr, nullptr);
    g_source_attach(tick, nullptr);
    g_main_context_iteration(nullptr, TRUE);
    g_source_destroy(tick);
    g_source_unref(tick);
  }
  return true;
}

}  // namespace vessa::framework::gtk
