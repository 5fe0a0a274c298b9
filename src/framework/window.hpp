#pragma once

// Windows by label, as the application holds them.

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/result.hpp"
#include "framework/types.hpp"

namespace vessa::framework {

class App;

// The origin of the built-in asset server and the URL of a built-in page.
inline constexpr std::string_view kAssetOrigin = "vessa://localhost";
std::string app_page_url(std::string_view path);

// A window by label. The handle stays valid after the window closes; calls then fail.
class Window {
 public:
  Window() = default;
  Window(App* app, std::string label) : app_(app), label_(std::move(label)) {}
  const std::string& label() const { return label_; }

  Status show() const;
  Status hide() const;
  Status focus() const;
  Status close() const;
  Status set_title(const std::string& title) const;
  Result<bool> is_visible() const;
  Result<bool> is_minimized() const;
  Status set_minimized(bool minimized) const;
  Result<bool> is_always_on_top() const;
  Status set_always_on_top(bool on_top) const;
  Status set_position(double x, double y) const;
  Status set_size(double width, double height) const;
  Status navigate(const std::string& url) const;
  Status eval(const std::string& script) const;
  Result<std::string> url() const;
  // The monitor the window is on; none when it is on no monitor.
  Result<std::optional<Monitor>> current_monitor() const;
  Status set_focusable(bool focusable) const;
  Status set_closable(bool closable) const;
  // Click-through: cursor events pass to what lies below.
  Status set_ignore_cursor_events(bool ignore) const;
  // Shows the window without activating it.
  Status show_inactive() const;
  Status set_visible_on_all_workspaces(bool all) const;
  Status set_cursor_visible(bool visible) const;
  // Attaches `handler` to the window shown now under this label: it hears that window's events
  // (before the run callback hears them), the destroyed event last, and goes with the window. A
  // window built later under the same label starts without it.
  Status on_window_event(WindowEventHandler handler) const;
  // Whether the window has the keyboard focus now.
  Result<bool> is_focused() const;
  // Attaches `handler` to the window shown now under this label: it hears that window's page
  // loads (before the run callback hears them) and goes with the window, like `on_window_event`.
  Status on_page_load(PageLoadHandler handler) const;
  // Queues `hook` to run later on the loop thread with the platform's own window (see
  // `NativeWindow`); fails when the window is gone or the backend cannot queue it.
  Status with_native_window(NativeWindowHook hook) const;
  // The window's frame on the desktop, decorations included, in physical pixels.
  Result<PhysicalPoint> outer_position() const;
  Result<PhysicalSize> outer_size() const;
  // Delivers a page event to this window's listeners.
  Status emit(const std::string& event, const nlohmann::json& payload) const;

 private:
  App* app_ = nullptr;
  std::string label_;
};

}  // namespace vessa::framework
