#pragma once

// The in-memory backend: a real event loop on the thread that runs the application, windows and
// pages as records, and desktop services kept in memory. Its `Driver` plays the user and the
// pages: it creates page calls, moves pages, fires run and window events, reads what the
// application did, and injects failures.

#include <condition_variable>
#include <deque>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "framework/backend.hpp"

namespace vessa::framework::sim {

struct WindowRecord {
  WindowOptions options;
  std::uint64_t generation = 0;  // this window's identity; a window rebuilt by label gets a new one
  std::string url;
  std::uint64_t document = 1;  // the top document shown now; each page load makes a new one
  std::string page_script;
  bool open = true;
  bool visible = false;
  bool minimized = false;
  bool focused = false;
  bool always_on_top = false;  // now; starts as `options.always_on_top`
  double x = 0, y = 0;         // logical; starts at `options.position` when one was given
  std::vector<std::pair<double, double>> positions;  // every position the application set
  std::vector<std::string> evaluated;    // scripts run in the current document, in order (event
                                         // deliveries and answers included)
  std::vector<std::string> navigations;  // URLs navigated to by the application
  int drags = 0;
  bool focusable = true;
  bool closable = true;
  bool ignoring_cursor = false;
  bool all_workspaces = false;
  bool cursor_visible = true;
  // The stand-in of the platform window a native-window hook works on.
  struct Native {
    bool wants_layer = false;
    double corner_radius = 0;
    bool masks_to_bounds = false;
    bool operator==(const Native&) const = default;
  } native;
  // What the page queries read beside the above: a maximised window keeps the frame it was given
  // (the sim has no work area to fill), and the inspector is a flag.
  bool maximized = false;
  bool inspector_open = false;
};

// Failures the driver can make the backend report.
struct Failures {
  std::optional<std::string> window_creation;
  std::optional<std::string> navigation;
  std::optional<std::string> evaluation;
  std::optional<std::string> url_read;
  std::optional<std::string> focus_read;  // the is-focused question
  std::optional<std::string> hide;        // of the windows whose label is in `hide_labels`
  std::vector<std::string> hide_labels;
  std::optional<std::string> tray;
  // The global-shortcut plug-in: refuses these ("the desktop refused {}"), answers success for
  // these without keeping them, and fails every unregistration with this text.
  std::vector<Shortcut> shortcuts_refused;
  std::vector<Shortcut> shortcuts_forgotten;
  std::optional<std::string> shortcut_unregister;
  // What a native-window hook finds: no window at all, no content view, a view without a layer.
  // (The hook's queueing fails by `fail_operation("native_window", …)`.)
  bool native_window_missing = false;
  bool native_content_view_missing = false;
  bool native_layer_missing = false;
  // The is-visible question of every window.
  std::optional<std::string> visibility_read;
};

// The primary monitor, and the one monitor listed, that the sim reports until the driver sets
// others.
inline const Monitor kDefaultMonitor = [] {
  Monitor m(1920, 1080, 1);
  m.name = "sim";
  m.width = 1920;
  m.height = 1080;
  return m;
}();

// A menu a page popped up over its window.
struct PopupRecord {
  std::string label;
  std::vector<PageMenuEntry> menu;
  std::optional<PhysicalPoint> at;
};

struct SharedState;

class Driver {
 public:
  explicit Driver(std::shared_ptr<SharedState> state) : state_(std::move(state)) {}

  // Waits until the loop runs (Ready delivered or being delivered). False after `timeout`.
  bool wait_running(std::chrono::milliseconds timeout = std::chrono::seconds(10));

  // A call as a page in window `label` makes it, from the document at `frame_url` (the window's
  // current URL when empty; a URL other than the top page's makes it a subframe's call).
  std::future<Answer> invoke(const std::string& label, const std::string& command,
                             nlohmann::json args = nlohmann::json::object(),
                             std::string frame_url = {});
  // The same call with the message text as given, for texts no JSON writer makes (a bare NaN,
  // nesting deeper than any reader takes); a text that is no call is answered as the channel
  // answers it.
  std::future<Answer> invoke_text(const std::string& label, std::string message,
                                  std::string frame_url = {});
  // A raw message through the page interface's channel; answers come back as evaluated scripts.
  void post_page_message(const std::string& label, const std::string& message,
                         std::string frame_url = {}, bool top_frame = true);

  // A request the page in window `label` makes to a registered URL scheme (a fetch, a script or
  // an image of that page): the scheme's handler is called on the loop thread, as a toolkit calls
  // it, and the future holds the response it gives. No such scheme, or a responder dropped
  // unanswered, answers 500.
  std::future<SchemeResponse> fetch(const std::string& label, std::string url,
                                    std::string method = "GET",
                                    std::vector<std::pair<std::string, std::string>> headers = {});

  // The user or the page moves the window's page: fires page-load started and finished.
  void set_url(const std::string& label, const std::string& url);
  void request_exit();  // the user quits
  void reopen();        // the dock icon is clicked
  void focus(const std::string& label, bool focused = true);
  // The user asks to close the window: its close request comes first, and a window whose
  // application holds the request back stays open ("close held back LABEL" in `operations`).
  void user_close(const std::string& label);
  void choose_tray_item(const std::string& id);
  void tray_icon_event(const TrayIconEvent& event);
  // The user asks the window to close (its close button, the window manager): a close_requested
  // event; unless the application prevents it, the window then closes as `user_close` does.
  void request_close(const std::string& label);
  // A registered shortcut's press and release, each on the loop thread; nothing for one that is not
  // registered.
  void trigger_shortcut(const Shortcut& shortcut);
  void shortcut_event(const Shortcut& shortcut, GlobalShortcuts::State state);
  void open_deep_links(std::vector<std::string> urls);
  void answer_dialogs(std::vector<bool> answers, std::vector<std::vector<std::string>> files = {});
  // The open panels nothing was queued for wait until answered here: those open now, in the
  // order they were shown, and the answer of the `index`-th of them (empty: cancelled). False
  // when there is no such panel.
  std::vector<FileDialog> open_file_dialogs();
  bool answer_file_dialog(std::size_t index, std::vector<std::string> items);

  void inject(Failures failures);
  // The desktop has no command key of its own and grabs Command as Control, as X11 does: two
  // shortcuts that differ only there are one grab, and the second is refused. Off at start.
  void set_command_is_control(bool merged);

  // What the system reports: the primary monitor (none: no monitor), and a window put above or
  // back among the others by the window manager (no window event, as on a desktop).
  void set_primary_monitor(std::optional<Monitor> monitor);
  void fail_primary_monitor(std::optional<std::string> error);
  // The monitors listed (the primary one is set apart, above) and the cursor, in physical pixels.
  // A window is on the first listed monitor whose logical rectangle holds its centre.
  void set_monitors(std::vector<Monitor> monitors);
  void set_cursor(PhysicalPoint position);
  // The theme the desktop paints windows with (light at start).
  void set_dark_theme(bool dark);
  // Makes one operation fail with `error` until cleared (none): a window operation by the word
  // `operations()` records it with ("show", "hide", "set_position", "set_size",
  // "ignore_cursor_events", "accept_cursor_events", …) or "current_monitor", "facts" (the
  // page queries' read of a window), or "available_monitors", "cursor_position".
  void fail_operation(const std::string& operation, std::optional<std::string> error);
  void set_always_on_top(const std::string& label, bool on_top);
  // While held, the destroyed events of closed windows wait until released, as a toolkit may
  // report them after the application went on (for instance built a new window of the label).
  void hold_destroyed_events(bool hold);
  void release_destroyed_events();

  // What the application did.
  std::optional<WindowRecord> window(const std::string& label);
  std::vector<std::string> window_labels();
  std::vector<std::string> operations();  // "create main", "show main", "navigate main URL", …
  // Page events delivered to `label`: {event, payload} in order.
  std::vector<std::pair<std::string, nlohmann::json>> events(const std::string& label);
  std::vector<Notification> notifications();
  // The user clicks the `index`-th notification shown, or it closes; a notification with an
  // action reports the first of the two once (its action's id, or "__closed"). False when there
  // is no such notification.
  bool click_notification(std::size_t index);
  bool close_notification(std::size_t index);
  std::vector<Shortcut> shortcuts();
  bool autostart_enabled();
  std::vector<std::string> autostart_args();
  std::optional<TrayOptions> tray();
  std::vector<MessageDialog> dialogs_shown();

  // Menus and tray icons of pages: every popup shown so far, in order, and the user's pick of
  // the entry `rid` in the `index`-th of them (false: no such popup); the page tray icons on
  // the desktop now, in the order made, and a pick in the menu of the one with `id`. A popup or a
  // page tray fails by `fail_operation("popup_menu" / "page_tray" / "page_tray_update", …)`.
  std::vector<PopupRecord> popups();
  bool choose_popup_entry(std::size_t index, std::uint64_t rid);
  std::vector<PageTrayState> page_trays();
  // How many times the page trays were sent a new state since they were made, all together.
  std::size_t page_tray_updates();
  bool choose_page_tray_entry(const std::string& id, std::uint64_t rid);

  // Runs `fn` on the loop thread and waits (for inspecting the application from a test).
  void on_loop(std::function<void()> fn);

 private:
  // None: the action's id.
  bool answer_notification(std::size_t index, std::optional<std::string> answer);
  std::shared_ptr<SharedState> state_;
};

// Creates a backend and the driver that steers it. `single_instance_registry` is shared by
// backends that stand for launches of the same application.
struct Pair {
  std::unique_ptr<framework::Backend> backend;
  Driver driver;
};
Pair make();

}  // namespace vessa::framework::sim
