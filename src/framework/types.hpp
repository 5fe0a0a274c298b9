#pragma once

// Plain records shared by the framework's interface and its backends.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include "base/answer.hpp"
#include "base/result.hpp"

namespace vessa::framework {

using ::vessa::Answer;

// Where a web view's first page comes from: a remote URL, or a built-in page by its asset path
// ("splash.html" is served as "vessa://localhost/splash.html").
struct PageUrl {
  enum class Kind { remote, app } kind = Kind::app;
  std::string value;

  static PageUrl remote(std::string url) { return {Kind::remote, std::move(url)}; }
  static PageUrl app(std::string path) { return {Kind::app, std::move(path)}; }
};

struct PageLoad;

// What a window and its one web view are built with. Sizes are logical pixels.
struct WindowOptions {
  std::string label;
  std::string title;
  double width = 800;
  double height = 600;
  std::optional<std::pair<double, double>> min_size;
  std::optional<std::pair<double, double>> max_size;
  std::optional<std::pair<double, double>> position;
  bool centered = false;
  bool decorations = true;
  bool resizable = true;
  // Whether the window manager offers to minimise or maximise the window.
  bool minimizable = true;
  bool maximizable = true;
  bool always_on_top = false;
  bool visible = true;
  bool focused = true;
  bool skip_taskbar = false;
  bool transparent = false;
  std::optional<std::uint32_t> background_rgba;  // 0xRRGGBBAA
  std::string initialization_script;             // runs in the top frame before the page's scripts
  std::string user_agent;                        // empty: the backend's default
  // False: the page is neither throttled nor suspended while its window is hidden or inactive
  // (on WebKitGTK: no hidden-page timer throttling and no hidden-page animation suspension).
  bool background_throttling = true;
  // Pages of one security domain (the built-in pages; the pages of one remote origin) share a
  // web process where the backend can; true keeps this window's page out of that sharing, for a
  // page whose script must run while another page of its domain is busy.
  bool own_web_process = false;
  PageUrl url;
  // Hears the window's page loads from the very first one on (a handler attached once the window
  // exists may come after it), then stays with the window like `Window::on_page_load`.
  std::function<void(const PageLoad&)> page_load_handler;
};

// One command call as a backend reports it. `frame_url` is the URL of the document that made the
// call, as that document committed it: never the target of a navigation still pending in the
// window. A call from a frame inside the page carries that frame's URL, not the top page's.
// `document` numbers the calling top document within its window (a new number for each document
// the window commits), so answers and events reach that document and no later one.
struct CommandCall {
  std::string window_label;
  std::string webview_label;
  std::string frame_url;
  bool top_frame = true;
  std::uint64_t document = 0;
  std::string command;
  nlohmann::json args = nlohmann::json::object();
  // The argument object as the page wrote it: `args` keeps only the last of a repeated key.
  std::string args_text;
};

// Answers one call once; later answers are ignored. Backends implement it to carry the answer
// back to the page; the framework never lets a call go unanswered.
class Reply {
 public:
  virtual ~Reply() = default;
  virtual void answer(Answer answer) = 0;
};

enum class LoadStage { started, finished };

enum class WindowEventKind { focused, blurred, close_requested, destroyed, moved, resized };

struct WindowEvent {
  WindowEvent(std::string label_, WindowEventKind kind_, std::uint64_t generation_ = 0)
      : label(std::move(label_)), kind(kind_), generation(generation_) {}

  std::string label;
  WindowEventKind kind;
  // Which window of `label` reported it: a label is reused when a window is closed and built
  // again, and the old window's events may arrive after the new one exists. 0: not known.
  std::uint64_t generation = 0;
  // A close the user asked for (close_requested) that a handler or the run callback holds back:
  // the window stays open. Has no effect on the other kinds.
  void hold_close() const {
    if (close_held) *close_held = true;
  }
  // Set for close_requested by the framework; `hold_close` writes through it.
  std::shared_ptr<bool> close_held = nullptr;
};

// Called on the loop thread for the events of the one window it was attached to.
using WindowEventHandler = std::function<void(const WindowEvent&)>;

// A page load of one window: its top document started or finished loading `url`.
struct PageLoad {
  std::string label;
  LoadStage stage = LoadStage::started;
  std::string url;
};

// Called on the loop thread for the page loads of the one window it was attached to.
using PageLoadHandler = std::function<void(const PageLoad&)>;

// A monitor as the system reports it, in physical pixels on the desktop: its whole rectangle
// (`x`, `y`, `width`, `height`), its work area (the screen less panels and docks: `work_x`,
// `work_y`, `work_width`, `work_height`), and how many physical pixels make one logical pixel.
struct Monitor {
  Monitor() = default;
  // A monitor known by its work area alone, at the desktop's origin.
  Monitor(double work_width_, double work_height_, double scale_factor_)
      : work_width(work_width_), work_height(work_height_), scale_factor(scale_factor_) {}
  double work_width = 0;
  double work_height = 0;
  double scale_factor = 1;
  std::string name;
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  double work_x = 0;
  double work_y = 0;
  bool operator==(const Monitor&) const = default;
};

// A rectangle in logical pixels.
struct LogicalRect {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
  bool operator==(const LogicalRect&) const = default;
  bool contains(double px, double py) const {
    return px >= x && px < x + width && py >= y && py < y + height;
  }
};

// A monitor's rectangles in logical pixels: each physical value divided by the monitor's own
// scale factor (1 when it reports none).
inline double logical_scale(const Monitor& m) {
  return m.scale_factor > 0 ? m.scale_factor : 1;
}
inline LogicalRect logical_bounds(const Monitor& m) {
  const double s = logical_scale(m);
  return {m.x / s, m.y / s, m.width / s, m.height / s};
}
inline LogicalRect logical_work_area(const Monitor& m) {
  const double s = logical_scale(m);
  return {m.work_x / s, m.work_y / s, m.work_width / s, m.work_height / s};
}

// A point on the desktop in physical pixels.
struct PhysicalPoint {
  double x = 0;
  double y = 0;
  bool operator==(const PhysicalPoint&) const = default;
};

// A size on the desktop in physical pixels.
struct PhysicalSize {
  double width = 0;
  double height = 0;
  bool operator==(const PhysicalSize&) const = default;
};

// A request to a custom URL scheme (also the built-in asset scheme "vessa").
struct SchemeRequest {
  std::string url;
  std::string method = "GET";
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::string window_label;
};

struct SchemeResponse {
  int status = 200;
  // Absent: the response carries no Content-Type.
  std::optional<std::string> mime_type = "text/html";
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

// Answers one scheme request exactly once, from any thread. Dropping it unanswered fails the
// request with a 500 so a page never waits forever.
class SchemeResponder {
 public:
  virtual ~SchemeResponder() = default;
  virtual void respond(SchemeResponse response) = 0;
};

// Called for each request; it must return at once and answer later through the responder.
using SchemeHandler = std::function<void(SchemeRequest, std::shared_ptr<SchemeResponder>)>;

// Produces the whole response of one request; may block (files, network). The framework runs it
// on its blocking pool, so no backend thread ever waits for it.
using BlockingSchemeHandler = std::function<SchemeResponse(const SchemeRequest&)>;

// The platform's own window as a native-window hook works on it, in the terms of the desktop the
// shell is made for: a window whose content view can be given a backing layer with rounded,
// clipping corners. Each backend answers with its own objects (the sim's window record, the GTK
// toplevel); a missing view or layer is none.
class NativeLayer {
 public:
  virtual ~NativeLayer() = default;
  virtual void set_corner_radius(double radius) = 0;
  // Whether the layer clips what it holds to its (rounded) bounds.
  virtual void set_masks_to_bounds(bool masks) = 0;
};
class NativeView {
 public:
  virtual ~NativeView() = default;
  virtual void set_wants_layer(bool wants) = 0;
  virtual NativeLayer* layer() = 0;
};
class NativeWindow {
 public:
  virtual ~NativeWindow() = default;
  virtual NativeView* content_view() = 0;
};

// Runs later on the loop thread with the window's native object; null when the window has none
// (it closed before the hook ran).
using NativeWindowHook = std::function<void(NativeWindow* window)>;

}  // namespace vessa::framework
