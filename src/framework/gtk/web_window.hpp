#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.hpp"

namespace vessa::framework::gtk {

// What a window is built with. Sizes are in logical pixels.
struct WindowSpec {
  std::string label;
  std::string title;
  int width = 800;
  int height = 600;
  std::optional<std::pair<int, int>> min_size;
  std::optional<std::pair<int, int>> max_size;
  bool centered = false;
  bool decorations = true;
  bool resizable = true;
  bool always_on_top = false;
  bool visible = true;
  bool focused = true;
  bool skip_taskbar = false;
  std::optional<std::pair<int, int>> position;
  bool transparent = false;
  std::optional<std::uint32_t> background_rgba;  // 0xRRGGBBAA
  std::string user_agent;
  std::string page_script;                // the page interface, top frame only
  std::vector<std::string> init_scripts;  // run at document start, top frame only
  std::string url;
};

// One answer to one command call. The first answer wins; later ones are ignored, and a reply
// dropped without an answer rejects the page's promise so no call hangs.
class Reply {
 public:
  virtual ~Reply() = default;
  virtual void resolve(nlohmann::json value) = 0;
  virtual void reject(nlohmann::json error) = 0;
  virtual bool answered() const = 0;
};

struct CommandCall {
  std::string window_label;
  std::string webview_label;
  // The URL of the top document that made the call, bound to its secret when it committed (and
  // following its own same-origin history changes). Never the target of a pending navigation:
  // WebKit reports that as the view's URL while the old document still runs and can still call.
  std::string page_url;
  std::uint64_t document = 0;  // the calling document's number in this window (1 for the first)
  std::string command;
  nlohmann::json args;
  std::string args_text;  // the argument object as the page wrote it
};

enum class LoadStage { started, finished };

struct WindowHooks {
  std::function<void(CommandCall, std::shared_ptr<Reply>)> on_command;
  std::function<void(const std::string& label, LoadStage, const std::string& url)> on_page_load;
  std::function<void(const std::string& label, bool focused)> on_focus;
  std::function<void(const std::string& label)> on_destroyed;
  std::function<void(const std::string& label)> on_close_requested;
};

// A GtkWindow holding one WebKitWebView. Methods may be called from any thread: they run on the
// GTK thread and wait there for the toolkit's answer.
class WebWindow {
 public:
  static Result<std::shared_ptr<WebWindow>> create(WindowSpec spec, WindowHooks hooks);
  ~WebWindow();
  WebWindow(const WebWindow&) = delete;
  WebWindow& operator=(const WebWindow&) = delete;

  const std::string& label() const { return label_; }

  Status show();
  Status hide();
  Status focus();
  Status close();
  Status set_title(const std::string& title);
  Status set_minimized(bool minimized);
  Status set_position(double x, double y);
  Status set_size(double width, double height);
  Status start_dragging();
  Result<bool> is_visible();
  Result<bool> is_minimized();
  Status navigate(const std::string& url);
  Result<std::string> url();
  // The number of the top document committed last (0 before the first commit).
  std::uint64_t document() const;
  // Runs a script in the top document; the completion gets its value as JSON (or the error).
  void evaluate(const std::string& script,
                std::function<void(Result<nlohmann::json>)> done = nullptr);
  // The same, only while the committed top document is still `document`.
  void evaluate_in(std::uint64_t document, const std::string& script,
                   std::function<void(Result<nlohmann::json>)> done = nullptr);
  // A PNG of what the window shows on the display.
  Status save_screenshot(const std::string& png_path);

  struct Impl;

 private:
  explicit WebWindow(std::string label) : label_(std::move(label)) {}
  std::string label_;
  std::shared_ptr<Impl> impl_;
};

// The channel's own script, defining the page interface's `__VESSA_POST__` with a per-load secret.
std::string channel_script(const std::string& secret);

}  // namespace vessa::framework::gtk
