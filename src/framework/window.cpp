/*
 * Carries calls on a label-only window handle to the backend window that the application owns
 * under that label. Most calls run as a task on the loop thread, look the label up there and come
 * back as one result, so a closed window yields an error, not a dangling pointer. The window map
 * has its own mutex and can also be read off the loop, while handlers and listeners are touched
 * only inside loop tasks. Creating and closing keep the map, the listeners and the per-generation
 * handlers in step.
 */
#include <fmt/format.h>

#include "framework/app.hpp"
#include "framework/app_internal.hpp"

namespace vessa::framework {

using internal::flatten;

std::string app_page_url(std::string_view path) {
  std::string p(path);
  if (p.empty() || p[0] != '/') p.insert(p.begin(), '/');
  return std::string(kAssetOrigin) + p;
}

// Forms the whole body of a forwarding method, since it returns on every path. The label is looked
// up inside the loop task, not before it, so the pointer is used where it was found. `R` takes the
// backend call's own result type so that the lookup error and the call return the same type;
// `decltype` does not evaluate `expr`, so an argument such as `std::move(hook)` is moved only
// once. `flatten` folds the task's result and the call's result into one.
#define VESSA_WINDOW_CALL(expr)                              \
  if (!app_) return fail("window handle is empty");          \
  return flatten(app_->on_loop([&]() {                       \
    auto w = app_->window_for(label_);                       \
    using R = decltype(std::declval<BackendWindow&>().expr); \
    if (!w) return R(tl::unexpected(w.error()));             \
    return (*w)->expr;                                       \
  }))

Status Window::show() const {
  VESSA_WINDOW_CALL(show());
}
Status Window::hide() const {
  VESSA_WINDOW_CALL(hide());
}
Status Window::focus() const {
  VESSA_WINDOW_CALL(focus());
}
Status Window::set_title(const std::string& title) const {
  VESSA_WINDOW_CALL(set_title(title));
}
Result<bool> Window::is_visible() const {
  VESSA_WINDOW_CALL(is_visible());
}
Result<bool> Window::is_minimized() const {
  VESSA_WINDOW_CALL(is_minimized());
}
Status Window::set_minimized(bool minimized) const {
  VESSA_WINDOW_CALL(set_minimized(minimized));
}
Result<bool> Window::is_always_on_top() const {
  VESSA_WINDOW_CALL(is_always_on_top());
}
Status Window::set_always_on_top(bool on_top) const {
  VESSA_WINDOW_CALL(set_always_on_top(on_top));
}
Status Window::set_position(double x, double y) const {
  VESSA_WINDOW_CALL(set_position(x, y));
}
Status Window::set_size(double width, double height) const {
  VESSA_WINDOW_CALL(set_size(width, height));
}
Status Window::navigate(const std::string& url) const {
  VESSA_WINDOW_CALL(navigate(url));
}
Status Window::eval(const std::string& script) const {
  VESSA_WINDOW_CALL(evaluate(script));
}
Result<std::string> Window::url() const {
  VESSA_WINDOW_CALL(url());
}
Result<std::optional<Monitor>> Window::current_monitor() const {
  VESSA_WINDOW_CALL(current_monitor());
}
Status Window::set_focusable(bool focusable) const {
  VESSA_WINDOW_CALL(set_focusable(focusable));
}
Status Window::set_closable(bool closable) const {
  VESSA_WINDOW_CALL(set_closable(closable));
}
Status Window::set_ignore_cursor_events(bool ignore) const {
  VESSA_WINDOW_CALL(set_ignore_cursor_events(ignore));
}
Status Window::show_inactive() const {
  VESSA_WINDOW_CALL(show_inactive());
}
Status Window::set_visible_on_all_workspaces(bool all) const {
  VESSA_WINDOW_CALL(set_visible_on_all_workspaces(all));
}
Status Window::set_cursor_visible(bool visible) const {
  VESSA_WINDOW_CALL(set_cursor_visible(visible));
}

Status Window::close() const {
  if (!app_) return fail("window handle is empty");
  return flatten(app_->on_loop([&]() -> Status {
    // Takes ownership out of the map, so lookups of the label fail from here on, while the object
    // itself lives until the task ends, after the mutex is released.
    std::unique_ptr<BackendWindow> closing;
    {
      base::MutexLock lock(app_->windows_mutex_);
      auto it = app_->windows_.find(label_);
      if (it == app_->windows_.end()) return fail(fmt::format("window `{}` not found", label_));
      closing = std::move(it->second);
      app_->windows_.erase(it);
    }
    app_->loop_thread_.check();
    app_->listeners_.erase(label_);
    app_->release_page_resources(label_, true);
    // The backend reports the window's destruction like any other; the window's handlers stay
    // until then.
    const std::uint64_t generation = closing->generation();
    auto closed = closing->close();
    // A failed close drops the handlers here instead of keeping them for the destroyed event; the
    // window is not put back in the map.
    if (!closed) {
      app_->window_handlers_.erase(generation);
      app_->page_load_handlers_.erase(generation);
    }
    return closed;
  }));
}

Status Window::on_window_event(WindowEventHandler handler) const {
  if (!app_) return fail("window handle is empty");
  return flatten(app_->on_loop([&]() -> Status {
    auto w = app_->window_for(label_);
    if (!w) return fail(w.error());
    app_->loop_thread_.check();
    // Keyed by generation, so when "main" is closed and built again, the new window finds no
    // handlers under its own number. The handler is moved only once the lookup has succeeded.
    app_->window_handlers_[(*w)->generation()].push_back(std::move(handler));
    return ok();
  }));
}

Result<bool> Window::is_focused() const {
  VESSA_WINDOW_CALL(is_focused());
}
Status Window::with_native_window(NativeWindowHook hook) const {
  VESSA_WINDOW_CALL(with_native_window(std::move(hook)));
}

Result<PhysicalPoint> Window::outer_position() const {
  VESSA_WINDOW_CALL(outer_position());
}

Result<PhysicalSize> Window::outer_size() const {
  VESSA_WINDOW_CALL(outer_size());
}

Status Window::on_page_load(PageLoadHandler handler) const {
  if (!app_) return fail("window handle is empty");
  return flatten(app_->on_loop([&]() -> Status {
    auto w = app_->window_for(label_);
    if (!w) return fail(w.error());
    app_->loop_thread_.check();
    app_->page_load_handlers_[(*w)->generation()].push_back(std::move(handler));
    return ok();
  }));
}

// Hands over the label without looking the window up or entering a loop task here.
Status Window::emit(const std::string& event, const nlohmann::json& payload) const {
  if (!app_) return fail("window handle is empty");
  return app_->emit_to(label_, event, payload);
}

// ---- The application's windows ----

Result<BackendWindow*> App::window_for(const std::string& label) {
  // The mutex guards only the lookup; the returned pointer is borrowed from the map and outlives
  // the lock. Use it within the same loop task, as the callers here do, because closing removes
  // the entry in another loop task.
  base::MutexLock lock(windows_mutex_);
  auto it = windows_.find(label);
  if (it == windows_.end()) return fail(fmt::format("window `{}` not found", label));
  return it->second.get();
}

Result<Window> App::create_window(WindowOptions options) {
  return flatten(on_loop([&]() -> Result<Window> {
    {
      // The lock ends with this block, so it is not held while the backend builds the window.
      base::MutexLock lock(windows_mutex_);
      if (windows_.count(options.label))
        return fail(fmt::format("a window with label `{}` already exists", options.label));
    }
    std::string url = options.url.kind == PageUrl::Kind::app ? app_page_url(options.url.value)
                                                             : options.url.value;
    loop_thread_.check();
    // Parked under the label because the generation that normally keys handlers is not known until
    // the window exists.
    if (options.page_load_handler) creating_page_loads_[options.label] = options.page_load_handler;
    auto created = backend_->create_window(options, url, page_interface_script());
    // Taken out before the error check, so a failed creation leaves no parked handler behind.
    auto handler = creating_page_loads_.extract(options.label);
    if (!created) return fail(created.error());
    // Must come before `*created` is moved into the map, as it still reads the generation through
    // it.
    if (!handler.empty()) page_load_handlers_[(*created)->generation()].push_back(handler.mapped());
    // A new window starts without the listens of an earlier one of its label.
    listeners_.erase(options.label);
    release_page_resources(options.label, true);
    base::MutexLock lock(windows_mutex_);
    windows_[options.label] = std::move(*created);
    return Window(this, options.label);
  }));
}

std::optional<Window> App::get_window(const std::string& label) {
  // Answers on the calling thread under the mutex. The window may close right after, and calls on
  // the returned handle then fail.
  base::MutexLock lock(windows_mutex_);
  if (!windows_.count(label)) return std::nullopt;
  return Window(this, label);
}

std::vector<std::string> App::window_labels() {
  base::MutexLock lock(windows_mutex_);
  std::vector<std::string> out;
  for (const auto& [label, window] : windows_) out.push_back(label);
  return out;
}

}  // namespace vessa::framework
