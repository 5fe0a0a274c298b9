#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.hpp"
#include "framework/backend.hpp"

namespace vessa::framework::gtk {

// A GtkWindow holding one WebKitWebView: the GTK backend's window. Like every backend window it is
// made and called on the loop thread (the GTK thread) only, and stops the program when called
// elsewhere; a caller on another thread posts its call there (`post_to_ui`, `call_on_ui`).
//
// The window reports through the framework's backend events: `on_page_message` for each message
// its top document posts, with the window's own reply (`top_frame` is always true, only the top
// frame reaches the channel),
// `on_page_load`, and `on_window_event` for focus, blur, close requests and destruction, each
// event carrying the window's generation. The other members are not used here.
class WebWindow final : public BackendWindow {
 public:
  // `url` is the first page; `page_script` is the page interface, injected into the top frame of
  // every document before `options.initialization_script`.
  static Result<std::unique_ptr<WebWindow>> create(const WindowOptions& options,
                                                   const std::string& url,
                                                   const std::string& page_script,
                                                   BackendEvents events);
  ~WebWindow() override;
  WebWindow(const WebWindow&) = delete;
  WebWindow& operator=(const WebWindow&) = delete;

  const std::string& label() const { return label_; }
  std::uint64_t generation() const override;

  Status show() override;
  Status hide() override;
  Status focus() override;
  Status close() override;
  Status set_title(const std::string& title) override;
  Status set_minimized(bool minimized) override;
  Status set_position(double x, double y) override;
  Status set_size(double width, double height) override;
  Status start_dragging() override;
  Result<bool> is_visible() override;
  Result<bool> is_minimized() override;
  Result<bool> is_always_on_top() override;
  Status set_always_on_top(bool on_top) override;
  Result<std::optional<Monitor>> current_monitor() override;
  Status set_focusable(bool focusable) override;
  Status set_closable(bool closable) override;
  Status set_ignore_cursor_events(bool ignore) override;
  Status show_inactive() override;
  Status set_visible_on_all_workspaces(bool all) override;
  Status set_cursor_visible(bool visible) override;
  Status navigate(const std::string& url) override;
  Result<bool> is_focused() override;
  Status with_native_window(NativeWindowHook hook) override;
  Result<PhysicalPoint> outer_position() override;
  Result<PhysicalSize> outer_size() override;
  Result<Facts> facts() override;
  Status toggle_maximize() override;
  Status toggle_inspector() override;
  Result<std::string> url() override;
  // The number of the top document committed last (0 before the first commit).
  std::uint64_t document() override;
  // Runs a script in the top document without waiting for it.
  Status evaluate(const std::string& script) override;
  // The same, refused unless the committed top document is still `document`.
  Status evaluate_in(std::uint64_t document, const std::string& script) override;
  // Runs a script in the top document; the completion gets its value as JSON (or the error).
  void evaluate_then(const std::string& script, std::function<void(Result<nlohmann::json>)> done);
  // A PNG of what the window shows on the display.
  Status save_screenshot(const std::string& png_path);

  struct Impl;

 private:
  explicit WebWindow(std::string label) : label_(std::move(label)) {}
  // Runs `script` while the window is open and, unless `document` is 0, still shows that
  // document; `done` (may be empty) gets the value or the reason it did not run.
  void run_script(std::uint64_t document, const std::string& script,
                  std::function<void(Result<nlohmann::json>)> done);
  std::string label_;
  std::shared_ptr<Impl> impl_;
};

// The channel's own script, defining the page interface's `__VESSA_POST__` with a per-load secret.
std::string channel_script(const std::string& secret);

}  // namespace vessa::framework::gtk
