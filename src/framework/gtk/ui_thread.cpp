#include "framework/gtk/ui_thread.hpp"

#include <atomic>
#include <chrono>
#include <thread>

#include <gtk/gtk.h>

namespace vessa::framework::gtk {
namespace {

std::atomic<bool> ready{false};
std::atomic<bool> loop_gone{false};
std::thread::id ui_thread_id;

gboolean run_task(gpointer data) {
  auto* fn = static_cast<std::function<void()>*>(data);
  (*fn)();
  return G_SOURCE_REMOVE;
}

void drop_task(gpointer data) {
  delete static_cast<std::function<void()>*>(data);
}

}  // namespace

namespace detail {
std::mutex& ui_calls_lock() {
  static std::mutex lock;
  return lock;
}
std::condition_variable& ui_calls_changed() {
  static std::condition_variable changed;
  return changed;
}
}  // namespace detail

void ui_loop_started() {
  std::lock_guard guard(detail::ui_calls_lock());
  loop_gone = false;
}

void ui_loop_ended() {
  {
    std::lock_guard guard(detail::ui_calls_lock());
    loop_gone = true;
  }
  detail::ui_calls_changed().notify_all();
}

bool ui_loop_gone() {
  return loop_gone.load();
}

Status init_toolkit() {
  ui_loop_started();
  if (ready.load()) {
    if (!on_ui_thread()) return fail("the toolkit was initialised on another thread");
    return ok();
  }
  if (!gtk_init_check(nullptr, nullptr)) {
    return fail("cannot open a display for GTK (is DISPLAY or WAYLAND_DISPLAY set?)");
  }
  ui_thread_id = std::this_thread::get_id();
  ready.store(true);
  return ok();
}

bool toolkit_ready() {
  return ready.load();
}

bool on_ui_thread() {
  return ready.load() && std::this_thread::get_id() == ui_thread_id;
}

void post_to_ui(std::function<void()> fn) {
  // Always a queued source, never g_main_context_invoke: that runs the task at once on the
  // calling thread whenever the GTK thread does not hold the main context at that moment (before
  // its loop starts, between pumps), and toolkit work on a foreign thread aborts inside WebKit.
  GSource* source = g_idle_source_new();
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  g_source_set_callback(source, run_task, new std::function<void()>(std::move(fn)), drop_task);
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
