#pragma once

// What a backend supplies. The framework's shared logic (app.hpp) owns the event loop's rules,
// the command channel, state and assets; a backend only runs a loop, shows windows and reports
// what happens in them. Every method of `Backend` and `BackendWindow` except `post` and
// `on_loop_thread` is called on the loop thread only; the framework carries calls there.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.hpp"
#include "framework/services.hpp"
#include "framework/types.hpp"

namespace vessa::framework {

// What the backend reports, always on the loop thread.
struct BackendEvents {
  // A message the page interface posted ({"cmd", "callback", "args"} as JSON text), with the URL
  // of the frame that posted it and the top document it came from: the one way a page's call
  // comes in. The framework decodes it; a backend never reads it. The answer goes to `reply` when
  // the backend has a channel of its own back to the caller, else through `evaluate_in` in that
  // document, to the message's callback.
  std::function<void(const std::string& window_label, const std::string& frame_url, bool top_frame,
                     std::uint64_t document, const std::string& message,
                     std::shared_ptr<Reply> reply)>
      on_page_message;
  std::function<void(const std::string& label, LoadStage, const std::string& url)> on_page_load;
  std::function<void(WindowEvent)> on_window_event;
  // A close the user asked for (the window manager's close button): reported as the window's
  // close_requested event; true when the application held it back, and the window then stays.
  // Unset: the backend reports close_requested through `on_window_event` and closes.
  std::function<bool(WindowEvent)> on_close_requested;
  std::function<void()> on_reopen;          // the dock icon was clicked
  std::function<void()> on_exit_requested;  // the user asked the application to quit
  std::function<void(const std::string& id)> on_tray_menu;  // a tray menu item was chosen
  std::function<void(const TrayIconEvent&)> on_tray_icon;   // the tray icon was clicked, …
};

class BackendWindow {
 public:
  virtual ~BackendWindow() = default;
  // This window's identity among every window the backend built, never 0; its window events
  // carry it as `WindowEvent::generation`.
  virtual std::uint64_t generation() const = 0;
  virtual Status show() = 0;
  virtual Status hide() = 0;
  virtual Status focus() = 0;
  virtual Status close() = 0;
  virtual Status set_title(const std::string& title) = 0;
  virtual Result<bool> is_visible() = 0;
  virtual Result<bool> is_minimized() = 0;
  virtual Status set_minimized(bool minimized) = 0;
  // Whether the window is kept above others: what the window manager reported last, else what
  // was asked of it last.
  virtual Result<bool> is_always_on_top() = 0;
  virtual Status set_always_on_top(bool on_top) = 0;
  virtual Status set_position(double x, double y) = 0;
  virtual Status set_size(double width, double height) = 0;
  virtual Status start_dragging() = 0;
  virtual Status navigate(const std::string& url) = 0;
  // The URL of the top document.
  virtual Result<std::string> url() = 0;
  // Runs a script in the top document; it does not wait for the script.
  virtual Status evaluate(const std::string& script) = 0;
  // The number of the top document the window shows now (see `CommandCall::document`).
  virtual std::uint64_t document() = 0;
  // Runs a script in the top document only while it is still `document`; an error otherwise.
  virtual Status evaluate_in(std::uint64_t document, const std::string& script) = 0;
  // The monitor holding the window (most of it); none when it is on no monitor or not placed.
  virtual Result<std::optional<Monitor>> current_monitor() = 0;
  // A window that is not focusable is never activated by a click nor given keyboard focus.
  virtual Status set_focusable(bool focusable) = 0;
  // Whether the window manager offers to close the window.
  virtual Status set_closable(bool closable) = 0;
  // Click-through: cursor events pass to whatever lies below the window.
  virtual Status set_ignore_cursor_events(bool ignore) = 0;
  // Shows the window without activating it or taking focus from the application in front.
  virtual Status show_inactive() = 0;
  virtual Status set_visible_on_all_workspaces(bool all) = 0;
  // Hides or shows the cursor while it is over the window.
  virtual Status set_cursor_visible(bool visible) = 0;
  // Whether the window has the keyboard focus now.
  virtual Result<bool> is_focused() = 0;
  // Queues `hook` to run later on the loop thread with the window's native object; fails when
  // it cannot be queued.
  virtual Status with_native_window(NativeWindowHook hook) = 0;
  // The window's frame on the desktop, decorations included, in physical pixels.
  virtual Result<PhysicalPoint> outer_position() = 0;
  virtual Result<PhysicalSize> outer_size() = 0;

  // ---- What pages may ask of their window and web view (plugin:window|…, plugin:webview|…) ----
  // Everything is read from the toolkit at the moment of asking, in physical pixels.
  struct Facts {
    PhysicalPoint inner_position;  // the content area's origin on the desktop
    PhysicalSize inner_size;       // the content area, decorations left out
    PhysicalPoint outer_position;  // the frame, decorations included
    PhysicalSize outer_size;
    double scale_factor = 1;  // physical pixels to one logical pixel
    bool fullscreen = false;
    bool minimized = false;
    bool maximized = false;
    bool focused = false;
    bool decorated = true;
    bool resizable = true;
    bool maximizable = true;
    bool minimizable = true;
    bool closable = true;
    bool visible = false;
    bool enabled = true;  // takes input
    bool always_on_top = false;
    std::string title;
    bool dark = false;               // the theme the desktop paints the window with
    PhysicalPoint webview_position;  // the web view within the content area
    PhysicalSize webview_size;
  };
  virtual Result<Facts> facts() = 0;
  // Maximises a window that is not maximised, restores one that is.
  virtual Status toggle_maximize() = 0;
  // Opens the web inspector of the window's web view, or closes it when open. Only called in
  // builds that carry an inspector (`kWebInspector`).
  virtual Status toggle_inspector() = 0;
};

// Whether this build carries the web inspector (debug builds do, shipped ones do not).
#ifdef VESSA_WEB_INSPECTOR
inline constexpr bool kWebInspector = true;
#else
inline constexpr bool kWebInspector = false;
#endif
// ---- end of the page queries ----

class Backend {
 public:
  virtual ~Backend() = default;

  // Runs the loop on the calling thread until `quit`. `started` runs first, inside the loop.
  virtual void run(std::function<void()> started) = 0;
  virtual void quit() = 0;
  // Queues `task` onto the loop thread; safe from any thread. A task posted after the loop ended
  // is dropped.
  virtual void post(std::function<void()> task) = 0;
  virtual bool on_loop_thread() const = 0;

  virtual void set_events(BackendEvents events) = 0;

  // `page_script` is the framework's page interface: the backend injects it into the top frame
  // of every document (never into subframes) before `options.initialization_script`.
  // `url` is the resolved first URL.
  virtual Result<std::unique_ptr<BackendWindow>> create_window(const WindowOptions& options,
                                                               const std::string& url,
                                                               const std::string& page_script) = 0;

  // Custom URL schemes, registered before the first window is created. The built-in asset
  // scheme "vessa" is registered this way too.
  virtual Status register_scheme(const std::string& scheme, SchemeHandler handler) = 0;

  virtual Status set_tray(const TrayOptions& options) = 0;

  // The primary monitor (the first one when the system names none as primary); none when the
  // system reports no monitor.
  virtual Result<std::optional<Monitor>> primary_monitor() = 0;
  // Every monitor the system reports, in its order; empty when it reports none.
  virtual Result<std::vector<Monitor>> available_monitors() = 0;
  // Where the cursor is on the desktop.
  virtual Result<PhysicalPoint> cursor_position() = 0;

  // The desktop services behind the plug-ins.
  virtual Services services() = 0;
};

// ---- Menus and tray icons that pages build ------------------------------------------------------
// The framework keeps the pages' menus, images and tray icons itself (resource_table.hpp); a
// backend only shows a snapshot of a menu and keeps a page's tray icon. A chosen entry is reported
// by its `rid`, on the loop thread. Every backend implements `PageResourceBackend` beside
// `Backend`; the framework finds it there.

// One entry of a menu as it is shown: an item, a check item, a separator or a submenu.
struct PageMenuEntry {
  enum class Kind { item, check, separator, submenu };
  Kind kind = Kind::item;
  std::uint64_t rid = 0;  // the page's resource id of the entry, reported when it is chosen
  std::string text;
  bool enabled = true;
  bool checked = false;
  std::string accelerator;  // as the page wrote it ("CmdOrCtrl+Q"); empty: none
  std::vector<PageMenuEntry> children;
  bool operator==(const PageMenuEntry&) const = default;
};

// Pixels of an image: `width` * `height` * 4 bytes, row by row, red, green, blue, alpha.
struct RgbaImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::string rgba;
  bool operator==(const RgbaImage&) const = default;
};

// What a page's tray icon shows. `menu` empty: the icon has no menu.
struct PageTrayState {
  std::string id;
  std::optional<RgbaImage> icon;  // none: the desktop's default icon
  std::string tooltip;
  std::string title;
  bool visible = true;
  bool icon_as_template = false;
  bool show_menu_on_left_click = true;
  std::vector<PageMenuEntry> menu;
  bool operator==(const PageTrayState&) const = default;
};

using PageMenuChosen = std::function<void(std::uint64_t rid)>;

// A page's tray icon, kept by the backend while this lives; made and let go on the loop thread.
class BackendTray {
 public:
  virtual ~BackendTray() = default;
  // The whole state again: the framework sends every change this way.
  virtual Status update(const PageTrayState& state) = 0;
};

class PageResourceBackend {
 public:
  virtual ~PageResourceBackend() = default;
  // Shows `menu` as a popup over `window` at `at` (physical pixels in the window; none: at the
  // pointer). `chosen` hears the entry the user picks, if any.
  virtual Status popup_menu(BackendWindow& window, const std::vector<PageMenuEntry>& menu,
                            std::optional<PhysicalPoint> at, PageMenuChosen chosen) = 0;
  // A tray icon of its own beside the application's; fails where the desktop shows none.
  virtual Result<std::unique_ptr<BackendTray>> create_page_tray(const PageTrayState& state,
                                                                PageMenuChosen chosen) = 0;
};
// ---- end of menus and tray icons ----------------------------------------------------------------

}  // namespace vessa::framework
