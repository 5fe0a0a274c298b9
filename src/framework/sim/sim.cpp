/*
 * Runs the framework's backend in memory: windows are plain records, desktop services are lists
 * and flags, and a `Driver` plays the user, the pages and the desktop. Backend, windows and driver
 * share one `SharedState`, whose mutex guards the records. `run` makes its calling thread the loop
 * and takes tasks from the queue in order. The driver posts to that queue, often waiting through
 * `on_loop`, and reads the outcome from the records and the operation log. Application handlers
 * are called after the mutex is released, because they can call back into code that locks it.
 */
#include "framework/sim/sim.hpp"

#include <algorithm>
#include <tuple>

#include <fmt/format.h>

#include "base/thread_annotations.hpp"

namespace vessa::framework::sim {

// Everything the backend, its windows, its services and the driver share. The window records
// are guarded by `mutex` too; the analysis sees only the members here.
struct SharedState {
  base::Mutex mutex;
  // Shared by the loop waiting for work and by `Driver::wait_running`, so it is signalled with
  // notify_all: a single wake-up could go to the wrong waiter.
  std::condition_variable cv;
  std::deque<std::function<void()>> queue GUARDED_BY(mutex);
  // `quit` asks the loop to stop, `running` spans the time inside `run`, and `ended` is final:
  // once it is set, `post` drops tasks and waiting file panels give up.
  bool quit GUARDED_BY(mutex) = false;
  bool running GUARDED_BY(mutex) = false;
  bool ended GUARDED_BY(mutex) = false;
  bool dark_theme GUARDED_BY(mutex) = false;  // the desktop's theme
  // The default id while no loop runs. It equals no running thread's id, so `on_loop_thread` then
  // answers false.
  std::thread::id loop_thread GUARDED_BY(mutex);
  // Set by the application before the loop starts, then read on the loop thread only.
  BackendEvents events;
  // Keyed by label. Closing keeps the record with `open` false, so it can still be inspected. A
  // new window under the same label replaces the entry, while an older `SimWindow` keeps its own
  // record.
  std::map<std::string, std::shared_ptr<WindowRecord>> windows GUARDED_BY(mutex);
  // What the windows and trays were asked to do, in order, as "show main" or "minimize main". A
  // window or tray operation that fails leaves no entry.
  std::vector<std::string> operations GUARDED_BY(mutex);
  Failures failures GUARDED_BY(mutex);
  std::map<std::string, SchemeHandler> schemes GUARDED_BY(mutex);
  std::optional<TrayOptions> tray GUARDED_BY(mutex);
  // The last number given to a window. It grows with each creation, so events of two windows that
  // used one label in turn can be told apart.
  std::uint64_t last_generation GUARDED_BY(mutex) = 0;
  // Kept apart from `monitors`: changing one leaves the other as it is. `monitor_failure`, when
  // set, wins over this value.
  std::optional<Monitor> monitor GUARDED_BY(mutex) = kDefaultMonitor;
  std::optional<std::string> monitor_failure GUARDED_BY(mutex);
  std::vector<Monitor> monitors GUARDED_BY(mutex) = {kDefaultMonitor};
  PhysicalPoint cursor GUARDED_BY(mutex);
  // Operation name to error text. The transparent comparator lets `injected` look up a string_view
  // without building a string.
  std::map<std::string, std::string, std::less<>> failing GUARDED_BY(mutex);

  // The injected failure of `operation`, if any; called with `mutex` held.
  Status injected(std::string_view operation) REQUIRES(mutex) {
    // The lookup leaves the entry in place, so the operation goes on failing until
    // `fail_operation` clears it.
    auto it = failing.find(operation);
    if (it != failing.end()) return fail(it->second);
    return ok();
  }
  bool hold_destroyed GUARDED_BY(mutex) = false;
  // Events kept back by `SimWindow::close` while `hold_destroyed` is set, in the order of closing.
  std::vector<WindowEvent> held_destroyed GUARDED_BY(mutex);

  // Services.
  std::vector<Notification> notifications GUARDED_BY(mutex);
  std::vector<bool> notifications_answered GUARDED_BY(mutex);  // one per notification
  bool notifications_granted GUARDED_BY(mutex) = true;
  GlobalShortcuts::Handler shortcut_handler GUARDED_BY(mutex);
  std::vector<Shortcut> shortcuts GUARDED_BY(mutex);
  bool command_is_control GUARDED_BY(mutex) = false;
  bool autostart GUARDED_BY(mutex) = false;
  std::vector<std::string> autostart_args GUARDED_BY(mutex);
  std::vector<std::string> deep_link_schemes GUARDED_BY(mutex);
  DeepLinks::Handler deep_link_handler GUARDED_BY(mutex);
  // Prepared answers, used first in, first out. With none left, a message dialog answers false at
  // once, while a file dialog opens a panel and waits.
  std::deque<bool> dialog_answers GUARDED_BY(mutex);
  std::deque<std::vector<std::string>> file_answers GUARDED_BY(mutex);
  std::vector<MessageDialog> dialogs_shown GUARDED_BY(mutex);
  struct Panel {
    FileDialog dialog;
    // No value while the panel waits. An empty list is an answer too: the user cancelled.
    std::optional<std::vector<std::string>> answer;
  };
  std::vector<std::shared_ptr<Panel>> open_panels GUARDED_BY(mutex);
  // Signalled when a panel is answered or the backend ends, for the threads blocked in
  // `SimDialogs::open`.
  std::condition_variable panels_changed;

  // Menus and tray icons of pages: every popup shown, and the page tray icons on the desktop,
  // each with the handler of its chosen entries (called on the loop thread).
  std::vector<PopupRecord> popups GUARDED_BY(mutex);
  // Parallel to `popups`: both grow together in `popup_menu`, so the index of a popup also finds
  // its handler.
  std::vector<PageMenuChosen> popup_handlers GUARDED_BY(mutex);
  struct PageTray {
    PageTrayState state;
    PageMenuChosen chosen;
  };
  std::map<std::uint64_t, PageTray> page_trays GUARDED_BY(mutex);  // by serial, in order made
  std::uint64_t next_page_tray GUARDED_BY(mutex) = 1;
  std::size_t page_tray_updates GUARDED_BY(mutex) = 0;  // states sent to page trays after theirs

  // Works from any thread, the loop's own included. Tasks posted before `run` wait in the queue
  // and run once the loop has started.
  void post(std::function<void()> task) {
    {
      base::MutexLock lock(mutex);
      if (ended) return;  // dropped: whoever waits on it sees a broken promise
      queue.push_back(std::move(task));
    }
    cv.notify_all();
  }
};

namespace {

// The platform window of one record as a native-window hook sees it: what the hook sets lands in
// the record's `native` part.
class NativeRecord final : public NativeWindow, NativeView, NativeLayer {
 public:
  // `view` and `layer` decide whether `content_view` and `layer` answer this same object or null,
  // so a hook can meet a platform window that lacks either part.
  NativeRecord(std::shared_ptr<SharedState> state, std::shared_ptr<WindowRecord> record, bool view,
               bool layer)
      : state_(std::move(state)), record_(std::move(record)), view_(view), layer_(layer) {}
  NativeView* content_view() override { return view_ ? this : nullptr; }
  void set_wants_layer(bool wants) override {
    change([wants](WindowRecord::Native& n) { n.wants_layer = wants; });
  }
  NativeLayer* layer() override { return layer_ ? this : nullptr; }
  void set_corner_radius(double radius) override {
    change([radius](WindowRecord::Native& n) { n.corner_radius = radius; });
  }
  void set_masks_to_bounds(bool masks) override {
    change([masks](WindowRecord::Native& n) { n.masks_to_bounds = masks; });
  }

 private:
  // Locks for this one write only. The hook itself runs unlocked, so holding the mutex any longer
  // would block its next setter.
  void change(const std::function<void(WindowRecord::Native&)>& fn) {
    base::MutexLock lock(state_->mutex);
    fn(record_->native);
  }
  std::shared_ptr<SharedState> state_;
  std::shared_ptr<WindowRecord> record_;
  bool view_;
  bool layer_;
};

// A handle on a shared record. Changes mostly go through `op`, while reads lock and look at the
// record directly. Destroying the handle does not close the window; only `close` or the driver's
// user close does.
class SimWindow : public BackendWindow {
 public:
  SimWindow(std::shared_ptr<SharedState> state, std::shared_ptr<WindowRecord> record)
      : state_(std::move(state)), record_(std::move(record)) {}

  const std::string& label() const { return record_->options.label; }
  std::uint64_t generation() const override { return record_->generation; }

  // The common path of window changes. The order matters: a closed window fails first, then an
  // injected failure, and only then is the log entry written and the record changed, so a failed
  // operation leaves no trace. `what` is both the name logged and the name `fail_operation`
  // matches. `change` runs with the mutex held and must not lock it again.
  Status op(const std::string& what, const std::function<void(WindowRecord&)>& change) {
    base::MutexLock lock(state_->mutex);
    if (!record_->open) return fail(fmt::format("window `{}` is closed", label()));
    if (auto injected = state_->injected(what); !injected) return injected;
    state_->operations.push_back(what + " " + label());
    change(*record_);
    return ok();
  }

  Status show() override {
    return op("show", [](WindowRecord& r) { r.visible = true; });
  }
  Status hide() override {
    {
      // This failure hits only the labels listed with it, unlike one set through `fail_operation`,
      // which hits the operation on every window. The block ends before `op`, which takes the
      // mutex itself.
      base::MutexLock lock(state_->mutex);
      if (state_->failures.hide && std::count(state_->failures.hide_labels.begin(),
                                              state_->failures.hide_labels.end(), label()))
        return fail(*state_->failures.hide);
    }
    return op("hide", [](WindowRecord& r) {
      r.visible = false;
      r.focused = false;
    });
  }
  Status focus() override {
    // One window has the focus: taking it takes it from the others.
    auto status = op("focus", [](WindowRecord& r) { r.focused = true; });
    if (!status) return status;
    // `op` has released its lock, so the others are cleared under a second one. Records are
    // compared by pointer, not by label, since a newer window may have taken this one's label.
    base::MutexLock lock(state_->mutex);
    for (auto& [label, record] : state_->windows)
      if (record != record_) record->focused = false;
    return status;
  }
  Result<bool> is_focused() override {
    base::MutexLock lock(state_->mutex);
    if (state_->failures.focus_read) return fail(*state_->failures.focus_read);
    if (!record_->open) return fail(fmt::format("window `{}` is closed", label()));
    return record_->focused;
  }
  Status set_title(const std::string& title) override {
    return op("set_title", [&](WindowRecord& r) { r.options.title = title; });
  }
  Result<bool> is_visible() override {
    base::MutexLock lock(state_->mutex);
    if (state_->failures.visibility_read) return fail(*state_->failures.visibility_read);
    return record_->visible;
  }
  Result<bool> is_minimized() override {
    base::MutexLock lock(state_->mutex);
    return record_->minimized;
  }
  // Each direction has a name of its own, so one can be made to fail alone: an error set for
  // "minimize" leaves "unminimize" working. The other two-way setters follow the same pattern.
  Status set_minimized(bool minimized) override {
    return op(minimized ? "minimize" : "unminimize",
              [&](WindowRecord& r) { r.minimized = minimized; });
  }
  Result<bool> is_always_on_top() override {
    base::MutexLock lock(state_->mutex);
    if (!record_->open) return fail(fmt::format("window `{}` is closed", label()));
    return record_->always_on_top;
  }
  Status set_always_on_top(bool on_top) override {
    return op(on_top ? "always_on_top" : "not_always_on_top",
              [&](WindowRecord& r) { r.always_on_top = on_top; });
  }
  Status set_position(double x, double y) override {
    return op("set_position", [&](WindowRecord& r) {
      r.x = x;
      r.y = y;
      // Each successful move is added, so a sequence of moves can be checked as well as the final
      // place.
      r.positions.emplace_back(x, y);
    });
  }
  Status set_size(double width, double height) override {
    return op("set_size", [&](WindowRecord& r) {
      r.options.width = width;
      r.options.height = height;
    });
  }
  Status start_dragging() override {
    return op("start_dragging", [](WindowRecord& r) { ++r.drags; });
  }
  // Loads at once: the record changes, then both load stages are reported on the calling thread
  // before this returns. If the navigation fails, the old page and its scripts stay and nothing is
  // reported.
  Status navigate(const std::string& url) override {
    {
      base::MutexLock lock(state_->mutex);
      if (state_->failures.navigation) return fail(*state_->failures.navigation);
    }
    auto status = op("navigate", [&](WindowRecord& r) {
      r.navigations.push_back(url);
      r.url = url;
      // A new number marks a new document, and the old one's scripts go with it. After a step from
      // 4 to 5, `evaluate_in(4, ...)` is refused.
      ++r.document;
      r.evaluated.clear();
    });
    if (!status) return status;
    std::string l = label();
    // Called without the mutex, as a load handler may well use this window again.
    if (state_->events.on_page_load) {
      state_->events.on_page_load(l, LoadStage::started, url);
      state_->events.on_page_load(l, LoadStage::finished, url);
    }
    return ok();
  }
  Result<std::string> url() override {
    base::MutexLock lock(state_->mutex);
    if (state_->failures.url_read) return fail(*state_->failures.url_read);
    return record_->url;
  }
  Status evaluate(const std::string& script) override {
    base::MutexLock lock(state_->mutex);
    if (state_->failures.evaluation) return fail(*state_->failures.evaluation);
    if (!record_->open) return fail(fmt::format("window `{}` is closed", label()));
    record_->evaluated.push_back(script);
    return ok();
  }
  std::uint64_t document() override {
    base::MutexLock lock(state_->mutex);
    return record_->document;
  }
  // Runs the script only while the document it was written for is still loaded, so a late answer
  // does not land in the next page. The inner block frees the mutex, which `evaluate` locks again.
  Status evaluate_in(std::uint64_t document, const std::string& script) override {
    {
      base::MutexLock lock(state_->mutex);
      if (record_->document != document)
        return fail(fmt::format("the document of window `{}` has gone", label()));
    }
    return evaluate(script);
  }
  Result<std::optional<Monitor>> current_monitor() override {
    base::MutexLock lock(state_->mutex);
    if (!record_->open) return fail(fmt::format("window `{}` is closed", label()));
    if (auto injected = state_->injected("current_monitor"); !injected)
      return fail(injected.error());
    return holding(*record_, state_->monitors);
  }
  // The record's frame is kept in logical pixels; the desktop reports it in the physical pixels
  // of the monitor holding the window (1:1 on none).
  Result<PhysicalPoint> outer_position() override {
    base::MutexLock lock(state_->mutex);
    if (!record_->open) return fail(fmt::format("window `{}` is closed", label()));
    if (auto injected = state_->injected("outer_position"); !injected)
      return fail(injected.error());
    // With x = 100 on a monitor whose scale is 2, the reported x is 200; off all monitors the
    // scale is 1 and it stays 100.
    const double scale = physical_scale(*record_, state_->monitors);
    return PhysicalPoint{record_->x * scale, record_->y * scale};
  }
  Result<PhysicalSize> outer_size() override {
    base::MutexLock lock(state_->mutex);
    if (!record_->open) return fail(fmt::format("window `{}` is closed", label()));
    if (auto injected = state_->injected("outer_size"); !injected) return fail(injected.error());
    const double scale = physical_scale(*record_, state_->monitors);
    return PhysicalSize{record_->options.width * scale, record_->options.height * scale};
  }
  // The sim's windows have no decorations of their own: the content area is the frame, and the
  // one web view fills it.
  Result<Facts> facts() override {
    // One lock covers the whole snapshot, so its values belong to the same moment. At scale 2 a
    // window 400 wide gives 800 for the outer, inner and web view widths alike.
    base::MutexLock lock(state_->mutex);
    if (!record_->open) return fail(fmt::format("window `{}` is closed", label()));
    if (auto injected = state_->injected("facts"); !injected) return fail(injected.error());
    const WindowRecord& r = *record_;
    const double scale = physical_scale(r, state_->monitors);
    Facts f;
    f.outer_position = PhysicalPoint{r.x * scale, r.y * scale};
    f.outer_size = PhysicalSize{r.options.width * scale, r.options.height * scale};
    f.inner_position = f.outer_position;
    f.inner_size = f.outer_size;
    f.scale_factor = scale;
    f.minimized = r.minimized;
    f.maximized = r.maximized;
    f.focused = r.focused;
    f.decorated = r.options.decorations;
    f.resizable = r.options.resizable;
    f.maximizable = r.options.maximizable;
    f.minimizable = r.options.minimizable;
    f.closable = r.closable;
    f.visible = r.visible;
    f.always_on_top = r.always_on_top;
    f.title = r.options.title;
    f.dark = state_->dark_theme;
    f.webview_size = f.inner_size;
    return f;
  }
  // Reads the state first because the operation's name depends on it: a maximized window logs
  // "unmaximize". The lock is dropped in between, and `op` sets the opposite of the value read
  // here.
  Status toggle_maximize() override {
    bool maximized = false;
    {
      base::MutexLock lock(state_->mutex);
      maximized = record_->maximized;
    }
    return op(maximized ? "unmaximize" : "maximize",
              [maximized](WindowRecord& r) { r.maximized = !maximized; });
  }
  Status toggle_inspector() override {
    bool open = false;
    {
      base::MutexLock lock(state_->mutex);
      open = record_->inspector_open;
    }
    return op(open ? "close_inspector" : "open_inspector",
              [open](WindowRecord& r) { r.inspector_open = !open; });
  }
  // The monitor that contains the window's centre, in logical pixels: x = 100 with width 800 tests
  // 500. Where bounds overlap, the first in the list wins; a centre outside them all gives none.
  static std::optional<Monitor> holding(const WindowRecord& record,
                                        const std::vector<Monitor>& monitors) {
    const double cx = record.x + record.options.width / 2;
    const double cy = record.y + record.options.height / 2;
    for (const auto& monitor : monitors) {
      if (logical_bounds(monitor).contains(cx, cy)) return monitor;
    }
    return std::nullopt;
  }
  static double physical_scale(const WindowRecord& record, const std::vector<Monitor>& monitors) {
    auto monitor = holding(record, monitors);
    return monitor ? logical_scale(*monitor) : 1;
  }
  Status set_focusable(bool focusable) override {
    return op(focusable ? "focusable" : "not_focusable",
              [&](WindowRecord& r) { r.focusable = focusable; });
  }
  Status set_closable(bool closable) override {
    return op(closable ? "closable" : "not_closable",
              [&](WindowRecord& r) { r.closable = closable; });
  }
  Status set_ignore_cursor_events(bool ignore) override {
    return op(ignore ? "ignore_cursor_events" : "accept_cursor_events",
              [&](WindowRecord& r) { r.ignoring_cursor = ignore; });
  }
  Status show_inactive() override {
    return op("show_inactive", [](WindowRecord& r) { r.visible = true; });
  }
  Status set_visible_on_all_workspaces(bool all) override {
    return op(all ? "all_workspaces" : "one_workspace",
              [&](WindowRecord& r) { r.all_workspaces = all; });
  }
  Status set_cursor_visible(bool visible) override {
    return op(visible ? "show_cursor" : "hide_cursor",
              [&](WindowRecord& r) { r.cursor_visible = visible; });
  }

  // Success means only that the hook was queued. It runs later on the loop, even when this is
  // called from the loop thread, and it is dropped if the loop has ended by then.
  Status with_native_window(NativeWindowHook hook) override {
    {
      base::MutexLock lock(state_->mutex);
      if (!record_->open) return fail(fmt::format("window `{}` is closed", label()));
      if (auto injected = state_->injected("native_window"); !injected) return injected;
      state_->operations.push_back("native_window " + label());
    }
    // The task shares ownership of the state and the record, so both outlive the window handle if
    // that goes first.
    state_->post([state = state_, record = record_, hook = std::move(hook)] {
      bool window = false;
      bool view = false;
      bool layer = false;
      {
        base::MutexLock lock(state->mutex);
        // Checked when the task runs, not when it was posted: a window closed in between gives the
        // hook null, as a missing native window does.
        window = record->open && !state->failures.native_window_missing;
        view = !state->failures.native_content_view_missing;
        layer = !state->failures.native_layer_missing;
      }
      // Lives on the stack for this one call, so a hook must not keep the pointers it gets.
      NativeRecord native(state, record, view, layer);
      hook(window ? &native : nullptr);
    });
    return ok();
  }

  // Closing twice succeeds and does nothing the second time, so `destroyed` is not reported again.
  // The record stays in the map with `open` false.
  Status close() override {
    {
      base::MutexLock lock(state_->mutex);
      if (!record_->open) return ok();
      record_->open = false;
      state_->operations.push_back("close " + label());
      if (state_->hold_destroyed) {
        // The window already counts as closed; only the news of it waits. This gives the gap in
        // which the application still believes the window is there.
        state_->held_destroyed.push_back(
            WindowEvent{label(), WindowEventKind::destroyed, record_->generation});
        return ok();
      }
    }
    // Reported on the thread that called `close`, with the mutex free so the handler can use the
    // backend.
    if (state_->events.on_window_event)
      state_->events.on_window_event(
          WindowEvent{label(), WindowEventKind::destroyed, record_->generation});
    return ok();
  }

 private:
  std::shared_ptr<SharedState> state_;
  std::shared_ptr<WindowRecord> record_;
};

class SimDialogs : public Dialogs {
 public:
  explicit SimDialogs(std::shared_ptr<SharedState> s) : s_(std::move(s)) {}
  // Records the dialog even when no answer is prepared. Unlike a desktop it does not wait: an
  // empty queue means false, as if the user had cancelled.
  bool message(const MessageDialog& dialog) override {
    base::MutexLock lock(s_->mutex);
    s_->dialogs_shown.push_back(dialog);
    if (s_->dialog_answers.empty()) return false;
    bool a = s_->dialog_answers.front();
    s_->dialog_answers.pop_front();
    return a;
  }
  std::vector<std::string> open(const FileDialog& dialog) override {
    base::MutexLock lock(s_->mutex);
    // A prepared answer is used straight away and no panel appears, so `open_file_dialogs` does
    // not list this one.
    if (!s_->file_answers.empty()) {
      auto a = s_->file_answers.front();
      s_->file_answers.pop_front();
      return a;
    }
    auto panel = std::make_shared<SharedState::Panel>();
    panel->dialog = dialog;
    // From here the driver can see the panel. The local shared_ptr keeps it alive and identifies
    // it, since several threads may wait here with equal dialogs.
    s_->open_panels.push_back(panel);
    // A backend that is gone answers its panels as cancelled.
    while (!panel->answer && !s_->ended) s_->panels_changed.wait(lock.native());
    auto& panels = s_->open_panels;
    // Each waiter removes its own panel after waking. Until it does, an answered panel is still in
    // the list, which is why the driver skips panels that have an answer.
    panels.erase(std::remove(panels.begin(), panels.end(), panel), panels.end());
    return panel->answer.value_or(std::vector<std::string>{});
  }

 private:
  std::shared_ptr<SharedState> s_;
};

class SimNotifications : public Notifications {
 public:
  explicit SimNotifications(std::shared_ptr<SharedState> s) : s_(std::move(s)) {}
  Status show(const Notification& n) override {
    base::MutexLock lock(s_->mutex);
    s_->notifications.push_back(n);
    s_->notifications_answered.push_back(false);
    return ok();
  }
  bool is_permission_granted() override {
    base::MutexLock lock(s_->mutex);
    return s_->notifications_granted;
  }
  void clear() override {
    // Both lists are emptied together. Clearing one alone would pair later notifications with old
    // answered flags.
    base::MutexLock lock(s_->mutex);
    s_->notifications.clear();
    s_->notifications_answered.clear();
  }

 private:
  std::shared_ptr<SharedState> s_;
};

class SimShortcuts : public GlobalShortcuts {
 public:
  explicit SimShortcuts(std::shared_ptr<SharedState> s) : s_(std::move(s)) {}
  void set_handler(Handler handler) override {
    base::MutexLock lock(s_->mutex);
    s_->shortcut_handler = std::move(handler);
  }
  Status register_shortcut(const Shortcut& shortcut) override {
    base::MutexLock lock(s_->mutex);
    // An exact duplicate would also fail the grab test below; looking for it first gives it the
    // more precise message.
    if (std::count(s_->shortcuts.begin(), s_->shortcuts.end(), shortcut)) {
      return fail(fmt::format("shortcut {} is already registered", to_string(shortcut)));
    }
    for (const auto& other : s_->shortcuts) {
      if (grab_of(other) == grab_of(shortcut)) {
        return fail(fmt::format("shortcut {} has the keys of the registered shortcut {}",
                                to_string(shortcut), to_string(other)));
      }
    }
    if (std::count(s_->failures.shortcuts_refused.begin(), s_->failures.shortcuts_refused.end(),
                   shortcut)) {
      return fail(fmt::format("the desktop refused {}", to_string(shortcut)));
    }
    // Reports success without storing the shortcut. The caller can find out only by asking
    // `registered`, and its key events are not delivered.
    if (std::count(s_->failures.shortcuts_forgotten.begin(), s_->failures.shortcuts_forgotten.end(),
                   shortcut)) {
      return ok();
    }
    s_->shortcuts.push_back(shortcut);
    return ok();
  }
  // A shortcut that is not registered is no error: nothing is removed and the call succeeds.
  Status unregister(const Shortcut& shortcut) override {
    base::MutexLock lock(s_->mutex);
    if (s_->failures.shortcut_unregister) return fail(*s_->failures.shortcut_unregister);
    s_->shortcuts.erase(std::remove(s_->shortcuts.begin(), s_->shortcuts.end(), shortcut),
                        s_->shortcuts.end());
    return ok();
  }
  Status unregister_all() override {
    base::MutexLock lock(s_->mutex);
    s_->shortcuts.clear();
    return ok();
  }
  std::vector<Shortcut> registered() override {
    base::MutexLock lock(s_->mutex);
    return s_->shortcuts;
  }
  bool same_keys(const Shortcut& a, const Shortcut& b) override {
    base::MutexLock lock(s_->mutex);
    return grab_of(a) == grab_of(b);
  }

 private:
  // The keys a shortcut takes on this desktop. With `command_is_control` set, Command+KeyK and
  // Control+KeyK both become Control+KeyK and so clash; without it they stay distinct.
  Shortcut grab_of(const Shortcut& shortcut) REQUIRES(s_->mutex) {
    Shortcut grab = shortcut;
    if (s_->command_is_control && grab.command) {
      grab.command = false;
      grab.control = true;
    }
    return grab;
  }
  std::shared_ptr<SharedState> s_;
};

class SimAutostart : public Autostart {
 public:
  explicit SimAutostart(std::shared_ptr<SharedState> s) : s_(std::move(s)) {}
  void configure(std::vector<std::string> args) override {
    base::MutexLock lock(s_->mutex);
    // Kept whether or not autostart is on, so `configure` and `enable` may come in either order.
    s_->autostart_args = std::move(args);
  }
  Status enable() override {
    base::MutexLock lock(s_->mutex);
    s_->autostart = true;
    return ok();
  }
  Status disable() override {
    base::MutexLock lock(s_->mutex);
    s_->autostart = false;
    return ok();
  }
  Result<bool> is_enabled() override {
    base::MutexLock lock(s_->mutex);
    return s_->autostart;
  }

 private:
  std::shared_ptr<SharedState> s_;
};

// Launches of one application within this process: the first claim holds the instance, later
// claims hand their arguments to its handler.
struct InstanceRegistry {
  base::Mutex mutex;
  std::map<std::string, SingleInstance::Handler> holders GUARDED_BY(mutex);
};
// One registry for the whole process, shared by all backends in it, which is how two of them can
// play two launches. It is not part of `SharedState` and has its own mutex.
InstanceRegistry& instances() {
  static InstanceRegistry registry;
  return registry;
}

class SimSingleInstance : public SingleInstance {
 public:
  // Frees this object's claims, so a later backend in the same process can become the primary.
  ~SimSingleInstance() override {
    auto& registry = instances();
    base::MutexLock lock(registry.mutex);
    for (const auto& id : claimed_) registry.holders.erase(id);
  }
  // True for the first claim of an identifier. A later one runs the holder's handler on the
  // calling thread and answers false, even when the same object claims twice.
  Result<bool> claim(const std::string& identifier, const std::vector<std::string>& args,
                     const std::string& cwd, Handler on_second_instance) override {
    Handler holder;
    {
      auto& registry = instances();
      base::MutexLock lock(registry.mutex);
      auto it = registry.holders.find(identifier);
      if (it == registry.holders.end()) {
        registry.holders[identifier] = std::move(on_second_instance);
        claimed_.push_back(identifier);
        return true;
      }
      // Copied so the call can happen outside the lock: the handler may itself claim or release,
      // which takes the registry's mutex.
      holder = it->second;
    }
    if (holder) holder(args, cwd);
    return false;
  }
  void release() override {
    auto& registry = instances();
    base::MutexLock lock(registry.mutex);
    // `claimed_` names just the identifiers this object won, so the claims of other instances
    // stay.
    for (const auto& id : claimed_) registry.holders.erase(id);
    claimed_.clear();
  }

 private:
  std::vector<std::string> claimed_;
};

class SimDeepLinks : public DeepLinks {
 public:
  explicit SimDeepLinks(std::shared_ptr<SharedState> s) : s_(std::move(s)) {}
  void configure(std::vector<std::string> schemes) override {
    base::MutexLock lock(s_->mutex);
    s_->deep_link_schemes = std::move(schemes);
  }
  void on_open_url(Handler handler) override {
    base::MutexLock lock(s_->mutex);
    s_->deep_link_handler = std::move(handler);
  }
  // The simulated process is not started by a link; links arrive later through
  // `Driver::open_deep_links`.
  std::vector<std::string> current() override { return {}; }

 private:
  std::shared_ptr<SharedState> s_;
};

// A page's tray icon: its state on the sim's desktop while it lives.
class SimPageTray final : public BackendTray {
 public:
  SimPageTray(std::shared_ptr<SharedState> state, std::uint64_t serial)
      : state_(std::move(state)), serial_(serial) {}
  // Dropping the handle is what takes the icon off the desktop, together with its menu handler.
  ~SimPageTray() override {
    base::MutexLock lock(state_->mutex);
    state_->page_trays.erase(serial_);
    state_->operations.push_back("page tray removed");
  }
  Status update(const PageTrayState& tray) override {
    base::MutexLock lock(state_->mutex);
    if (auto injected = state_->injected("page_tray_update"); !injected) return injected;
    // The entry exists as long as this object does: it is made just before it and erased in the
    // destructor. An injected failure returns earlier, leaving the old state shown and the count
    // unchanged.
    state_->page_trays.at(serial_).state = tray;
    ++state_->page_tray_updates;
    return ok();
  }

 private:
  std::shared_ptr<SharedState> state_;
  std::uint64_t serial_;
};

class SimBackend : public framework::Backend, public PageResourceBackend {
 public:
  // The services get copies of `state_`, which works because it is declared before them and
  // members are built in that order.
  explicit SimBackend(std::shared_ptr<SharedState> state)
      : state_(std::move(state)),
        dialogs_(state_),
        notifications_(state_),
        shortcuts_(state_),
        autostart_(state_),
        deep_links_(state_) {}

  ~SimBackend() override {
    {
      base::MutexLock lock(state_->mutex);
      // Matters when the loop never ran. Later posts are dropped, and clearing the queue breaks
      // the promises of tasks that `on_loop` callers still wait for.
      state_->ended = true;
      state_->queue.clear();
    }
    state_->panels_changed.notify_all();
  }

  // Blocks until `quit`. The calling thread becomes the loop thread for that time.
  void run(std::function<void()> started) override {
    {
      base::MutexLock lock(state_->mutex);
      state_->loop_thread = std::this_thread::get_id();
      state_->running = true;
    }
    state_->cv.notify_all();
    // Runs before any queued task, including those posted before `run`, and runs even if `quit`
    // was called first.
    started();
    for (;;) {
      std::function<void()> task;
      {
        base::MutexLock lock(state_->mutex);
        while (!state_->quit && state_->queue.empty()) state_->cv.wait(lock.native());
        // Tested before the queue, so tasks still waiting at quit are not run.
        if (state_->quit) break;
        task = std::move(state_->queue.front());
        state_->queue.pop_front();
      }
      // Run without the mutex: tasks post more work and use windows, both of which lock it.
      // Holding it here would stop the loop for good.
      task();
    }
    // Leftover tasks are moved out and destroyed once the lock is gone. Their destructors can
    // break promises or answer requests, which should not happen with the mutex held.
    std::deque<std::function<void()>> dropped;
    {
      base::MutexLock lock(state_->mutex);
      state_->ended = true;
      state_->running = false;
      state_->loop_thread = {};
      dropped.swap(state_->queue);
    }
    state_->cv.notify_all();
    state_->panels_changed.notify_all();
  }
  void quit() override {
    {
      base::MutexLock lock(state_->mutex);
      state_->quit = true;
    }
    state_->cv.notify_all();
  }
  void post(std::function<void()> task) override { state_->post(std::move(task)); }
  bool on_loop_thread() const override {
    base::MutexLock lock(state_->mutex);
    return state_->loop_thread == std::this_thread::get_id();
  }
  // Call this before `run`. The handlers are read later without the lock, so replacing them while
  // the loop runs would race with those reads.
  void set_events(BackendEvents events) override {
    base::MutexLock lock(state_->mutex);
    state_->events = std::move(events);
  }
  // Makes the record, then reports both load stages before the caller has its window. A load
  // handler therefore knows the window by label only. An injected creation failure leaves no
  // record and no log entry.
  Result<std::unique_ptr<BackendWindow>> create_window(const WindowOptions& options,
                                                       const std::string& url,
                                                       const std::string& page_script) override {
    std::shared_ptr<WindowRecord> record;
    {
      base::MutexLock lock(state_->mutex);
      if (state_->failures.window_creation) return fail(*state_->failures.window_creation);
      record = std::make_shared<WindowRecord>();
      record->options = options;
      record->url = url;
      record->page_script = page_script;
      // Counts from 1 upwards across all labels, so a window reopened under its old label still
      // gets a new number.
      record->generation = ++state_->last_generation;
      record->visible = options.visible;
      // A hidden window cannot start with the focus, whatever the options ask.
      record->focused = options.visible && options.focused;
      record->always_on_top = options.always_on_top;
      if (options.position) std::tie(record->x, record->y) = *options.position;
      state_->windows[options.label] = record;
      state_->operations.push_back("create " + options.label);
    }
    if (state_->events.on_page_load) {
      state_->events.on_page_load(options.label, LoadStage::started, url);
      state_->events.on_page_load(options.label, LoadStage::finished, url);
    }
    return std::unique_ptr<BackendWindow>(new SimWindow(state_, record));
  }
  Status register_scheme(const std::string& scheme, SchemeHandler handler) override {
    base::MutexLock lock(state_->mutex);
    // `emplace` does not replace an existing entry, so the first handler of a scheme stays and the
    // second registration fails.
    if (!state_->schemes.emplace(scheme, std::move(handler)).second) {
      return fail(fmt::format("URL scheme `{}` is already registered", scheme));
    }
    return ok();
  }
  Status set_tray(const TrayOptions& options) override {
    base::MutexLock lock(state_->mutex);
    if (state_->failures.tray) return fail(*state_->failures.tray);
    state_->tray = options;
    state_->operations.push_back("tray " + options.id);
    return ok();
  }
  Result<std::optional<Monitor>> primary_monitor() override {
    base::MutexLock lock(state_->mutex);
    if (state_->monitor_failure) return fail(*state_->monitor_failure);
    return state_->monitor;
  }
  Result<std::vector<Monitor>> available_monitors() override {
    base::MutexLock lock(state_->mutex);
    if (auto injected = state_->injected("available_monitors"); !injected)
      return fail(injected.error());
    return state_->monitors;
  }
  Result<PhysicalPoint> cursor_position() override {
    base::MutexLock lock(state_->mutex);
    if (auto injected = state_->injected("cursor_position"); !injected)
      return fail(injected.error());
    return state_->cursor;
  }
  // The pointers lead to members of this backend and are valid only while it lives.
  Services services() override {
    return Services{&dialogs_,   &notifications_,   &shortcuts_,
                    &autostart_, &single_instance_, &deep_links_};
  }

  Status popup_menu(BackendWindow& window, const std::vector<PageMenuEntry>& menu,
                    std::optional<PhysicalPoint> at, PageMenuChosen chosen) override {
    // The cast requires a window made by this backend, since any other kind has no `SimWindow`
    // part.
    auto label = static_cast<SimWindow&>(window).label();
    base::MutexLock lock(state_->mutex);
    if (auto injected = state_->injected("popup_menu"); !injected) return injected;
    // Returns once the popup is recorded and does not wait for a choice. That comes later, if at
    // all, through `Driver::choose_popup_entry`.
    state_->popups.push_back({label, menu, at});
    state_->popup_handlers.push_back(std::move(chosen));
    state_->operations.push_back("popup " + label);
    return ok();
  }
  Result<std::unique_ptr<BackendTray>> create_page_tray(const PageTrayState& tray,
                                                        PageMenuChosen chosen) override {
    base::MutexLock lock(state_->mutex);
    if (auto injected = state_->injected("page_tray"); !injected) return fail(injected.error());
    // The serial, not the page's id, is the key, so two icons with the same id can exist and each
    // handle removes its own.
    const std::uint64_t serial = state_->next_page_tray++;
    state_->page_trays[serial] = {tray, std::move(chosen)};
    state_->operations.push_back("page tray " + tray.id);
    return std::unique_ptr<BackendTray>(std::make_unique<SimPageTray>(state_, serial));
  }

 private:
  std::shared_ptr<SharedState> state_;
  SimDialogs dialogs_;
  SimNotifications notifications_;
  SimShortcuts shortcuts_;
  SimAutostart autostart_;
  SimSingleInstance single_instance_;
  SimDeepLinks deep_links_;
};

// Turns a reply into a future. A promise takes one value, so a second `answer` would throw; a
// reply destroyed unanswered leaves the future with a broken promise.
struct PromiseReply : Reply {
  std::promise<Answer> promise;
  void answer(Answer a) override { promise.set_value(std::move(a)); }
};

}  // namespace

// Backend and driver share the state, so the driver can still read records after the backend is
// gone. Its posts are dropped then.
Pair make() {
  auto state = std::make_shared<SharedState>();
  return Pair{std::make_unique<SimBackend>(state), Driver(state)};
}

bool Driver::wait_running(std::chrono::milliseconds timeout) {
  // Fixed once, so early wake-ups do not stretch the wait.
  auto deadline = std::chrono::steady_clock::now() + timeout;
  base::MutexLock lock(state_->mutex);
  while (!state_->running) {
    if (state_->cv.wait_until(lock.native(), deadline) == std::cv_status::timeout)
      return state_->running;
  }
  return true;
}

// Runs `fn` on the loop and waits for it, which is why callers can capture locals by reference.
// Call it from another thread: on the loop thread it would wait for a task that cannot start.
// Before `run` it blocks until the loop comes up.
void Driver::on_loop(std::function<void()> fn) {
  auto done = std::make_shared<std::promise<void>>();
  auto future = done->get_future();
  // The task holds the only reference: a task the ended loop drops breaks the promise.
  state_->post([fn = std::move(fn), done = std::move(done)] {
    fn();
    done->set_value();
  });
  try {
    future.get();
  } catch (const std::future_error&) {
    // The loop ended before it ran the task.
  }
}

std::future<Answer> Driver::invoke(const std::string& label, const std::string& command,
                                   nlohmann::json args, std::string frame_url) {
  // The call travels as the page interface writes it, and is read by the channel's decoder.
  return invoke_text(label, nlohmann::json{{"cmd", command}, {"args", std::move(args)}}.dump(),
                     std::move(frame_url));
}

// Delivers the text as a page would send it and returns at once. The future gets the answer, or a
// broken promise if the loop drops the task or nobody keeps the reply.
std::future<Answer> Driver::invoke_text(const std::string& label, std::string message,
                                        std::string frame_url) {
  auto reply = std::make_shared<PromiseReply>();
  auto future = reply->promise.get_future();
  auto state = state_;
  state_->post([state, reply, label, message = std::move(message), frame_url]() mutable {
    std::string top;
    std::uint64_t document = 0;
    {
      // Looked up when the message is delivered, so a navigation queued earlier counts. An unknown
      // label is still passed on, with document 0 and no window URL.
      base::MutexLock lock(state->mutex);
      auto it = state->windows.find(label);
      if (it != state->windows.end()) {
        top = it->second->url;
        document = it->second->document;
      }
    }
    // An empty frame URL stands for the window's own page. A different, non-empty one makes the
    // call come from an inner frame.
    const bool top_frame = frame_url.empty() || frame_url == top;
    if (state->events.on_page_message)
      state->events.on_page_message(label, frame_url.empty() ? top : frame_url, top_frame, document,
                                    message, reply);
  });
  return future;
}

namespace {

// Turns a scheme's response into a future that always gets a value: the first response counts,
// later ones are ignored, and a responder dropped unanswered gives status 500 with "no response".
class PromiseResponder final : public SchemeResponder {
 public:
  ~PromiseResponder() override {
    if (!done_) {
      SchemeResponse dropped;
      dropped.status = 500;
      dropped.mime_type = "text/plain";
      dropped.body = "no response";
      promise_.set_value(std::move(dropped));
    }
  }
  void respond(SchemeResponse response) override {
    // A handler may answer from a thread of its own, so the test and the setting of `done_` have
    // to be one step.
    std::lock_guard lock(mutex_);
    if (done_) return;
    done_ = true;
    promise_.set_value(std::move(response));
  }
  std::future<SchemeResponse> future() { return promise_.get_future(); }

 private:
  std::mutex mutex_;
  bool done_ = false;
  std::promise<SchemeResponse> promise_;
};

}  // namespace

std::future<SchemeResponse> Driver::fetch(
    const std::string& label, std::string url, std::string method,
    std::vector<std::pair<std::string, std::string>> headers) {
  auto responder = std::make_shared<PromiseResponder>();
  auto future = responder->future();
  auto state = state_;
  state_->post([state, responder, label, url = std::move(url), method = std::move(method),
                headers = std::move(headers)]() mutable {
    SchemeHandler handler;
    {
      base::MutexLock lock(state->mutex);
      auto colon = url.find(':');
      // The scheme is the text before the first colon: "app:page" looks up "app". Without a colon
      // the name is empty.
      auto it = state->schemes.find(url.substr(0, colon == std::string::npos ? 0 : colon));
      if (it != state->schemes.end()) handler = it->second;
    }
    SchemeRequest request;
    request.url = std::move(url);
    request.method = std::move(method);
    request.headers = std::move(headers);
    request.window_label = label;
    // With no handler for the scheme, the responder is let go unanswered, and its destructor
    // supplies the 500 response. A task dropped by an ended loop ends the same way.
    if (handler) handler(std::move(request), std::move(responder));
  });
  return future;
}

// Sends a message with no reply attached, and without waiting. Here the caller states `top_frame`;
// it is not worked out from the URL as in `invoke_text`.
void Driver::post_page_message(const std::string& label, const std::string& message,
                               std::string frame_url, bool top_frame) {
  auto state = state_;
  state_->post([state, label, message, frame_url, top_frame] {
    std::string url = frame_url;
    std::uint64_t document = 0;
    {
      base::MutexLock lock(state->mutex);
      auto it = state->windows.find(label);
      if (it != state->windows.end()) {
        if (url.empty()) url = it->second->url;
        document = it->second->document;
      }
    }
    if (state->events.on_page_message)
      state->events.on_page_message(label, url, top_frame, document, message, nullptr);
  });
}

// Loads a page as if the window had gone there by itself. It has the effects of
// `SimWindow::navigate` but skips the operation log and the injected failures. An unknown label
// does nothing.
void Driver::set_url(const std::string& label, const std::string& url) {
  on_loop([&] {
    {
      base::MutexLock lock(state_->mutex);
      auto it = state_->windows.find(label);
      if (it == state_->windows.end()) return;
      it->second->url = url;
      ++it->second->document;
      it->second->evaluated.clear();
    }
    if (state_->events.on_page_load) {
      state_->events.on_page_load(label, LoadStage::started, url);
      state_->events.on_page_load(label, LoadStage::finished, url);
    }
  });
}

// Only posts the request: the application may not have seen it yet when this returns. `reopen`
// works the same way.
void Driver::request_exit() {
  auto s = state_;
  s->post([s] {
    if (s->events.on_exit_requested) s->events.on_exit_requested();
  });
}

void Driver::reopen() {
  auto s = state_;
  s->post([s] {
    if (s->events.on_reopen) s->events.on_reopen();
  });
}

// Changes and reports this one window. Moving the focus between two windows takes two calls, one
// with false and one with true.
void Driver::focus(const std::string& label, bool focused) {
  on_loop([&] {
    std::uint64_t generation = 0;
    {
      base::MutexLock lock(state_->mutex);
      auto it = state_->windows.find(label);
      if (it == state_->windows.end()) return;
      it->second->focused = focused;
      generation = it->second->generation;
    }
    if (state_->events.on_window_event) {
      state_->events.on_window_event(WindowEvent{
          label, focused ? WindowEventKind::focused : WindowEventKind::blurred, generation});
    }
  });
}

// The user's way of closing: the application is asked first and can refuse, whereas
// `SimWindow::close` does not ask. Unknown and already closed windows are ignored.
void Driver::user_close(const std::string& label) {
  on_loop([&] {
    std::uint64_t generation = 0;
    {
      base::MutexLock lock(state_->mutex);
      auto it = state_->windows.find(label);
      if (it == state_->windows.end() || !it->second->open) return;
      generation = it->second->generation;
    }
    // True from the handler means it keeps the window. That is logged as "close held back main",
    // and the record stays open.
    if (state_->events.on_close_requested &&
        state_->events.on_close_requested(
            WindowEvent{label, WindowEventKind::close_requested, generation})) {
      base::MutexLock lock(state_->mutex);
      state_->operations.push_back("close held back " + label);
      return;
    }
    {
      base::MutexLock lock(state_->mutex);
      // Looked up again because the handler ran unlocked and may have closed the window itself.
      // Without this test `destroyed` would be reported twice.
      auto it = state_->windows.find(label);
      if (it == state_->windows.end() || !it->second->open) return;
      it->second->open = false;
      generation = it->second->generation;
      state_->operations.push_back("closed by user " + label);
    }
    if (state_->events.on_window_event)
      state_->events.on_window_event(WindowEvent{label, WindowEventKind::destroyed, generation});
  });
}

// Goes to the backend's tray handler with any id; it does not check that the stored menu has such
// an item.
void Driver::choose_tray_item(const std::string& id) {
  on_loop([&] {
    if (state_->events.on_tray_menu) state_->events.on_tray_menu(id);
  });
}

void Driver::tray_icon_event(const TrayIconEvent& event) {
  on_loop([&] {
    if (state_->events.on_tray_icon) state_->events.on_tray_icon(event);
  });
}

void Driver::request_close(const std::string& label) {
  // The user's close asks the application first, which may hold it back.
  user_close(label);
}

void Driver::shortcut_event(const Shortcut& shortcut, GlobalShortcuts::State state) {
  // Delivered on the loop thread, as a desktop delivers its key events.
  on_loop([&] {
    GlobalShortcuts::Handler handler;
    {
      base::MutexLock lock(state_->mutex);
      // Matches the exact shortcut, not its grab: with Command mapped to Control, a registered
      // Command+KeyK is not set off by Control+KeyK here.
      if (!std::count(state_->shortcuts.begin(), state_->shortcuts.end(), shortcut)) return;
      handler = state_->shortcut_handler;
    }
    if (handler) handler(shortcut, state);
  });
}

// Each call waits for its handler, so the release follows a finished press. Registration is tested
// again for the release: if the press handler unregisters the shortcut, no release arrives.
void Driver::trigger_shortcut(const Shortcut& shortcut) {
  shortcut_event(shortcut, GlobalShortcuts::State::pressed);
  shortcut_event(shortcut, GlobalShortcuts::State::released);
}

// Calls the handler directly on the caller's thread, not on the loop. Without a handler the links
// are dropped.
void Driver::open_deep_links(std::vector<std::string> urls) {
  DeepLinks::Handler handler;
  {
    base::MutexLock lock(state_->mutex);
    handler = state_->deep_link_handler;
  }
  if (handler) handler(std::move(urls));
}

// Adds to the answers already queued. They serve dialogs opened from now on; a file panel that is
// already waiting needs `answer_file_dialog`.
void Driver::answer_dialogs(std::vector<bool> answers,
                            std::vector<std::vector<std::string>> files) {
  base::MutexLock lock(state_->mutex);
  for (bool a : answers) state_->dialog_answers.push_back(a);
  for (auto& f : files) state_->file_answers.push_back(std::move(f));
}

// The positions in this list are the indexes `answer_file_dialog` takes. They shift down once an
// earlier panel is answered.
std::vector<FileDialog> Driver::open_file_dialogs() {
  base::MutexLock lock(state_->mutex);
  std::vector<FileDialog> out;
  for (const auto& panel : state_->open_panels) {
    if (!panel->answer) out.push_back(panel->dialog);
  }
  return out;
}

bool Driver::answer_file_dialog(std::size_t index, std::vector<std::string> items) {
  {
    base::MutexLock lock(state_->mutex);
    std::size_t seen = 0;
    auto& panels = state_->open_panels;
    // The count moves only on unanswered panels. With panels A (answered), B and C, index 0 is B
    // and index 1 is C.
    auto it = std::find_if(panels.begin(), panels.end(),
                           [&](const auto& panel) { return !panel->answer && seen++ == index; });
    if (it == panels.end()) return false;
    (*it)->answer = std::move(items);
  }
  // Wakes all waiting panels, since they share one condition variable. Each checks its own answer,
  // and the others go back to sleep.
  state_->panels_changed.notify_all();
  return true;
}

// Replaces the whole set, so a failure from an earlier call ends unless it is given again. Errors
// set by `fail_operation` are kept separately and stay.
void Driver::inject(Failures failures) {
  base::MutexLock lock(state_->mutex);
  state_->failures = std::move(failures);
}

// Shortcuts already registered stay as they are; the change affects later registrations and
// comparisons.
void Driver::set_command_is_control(bool merged) {
  base::MutexLock lock(state_->mutex);
  state_->command_is_control = merged;
}

// No value is a valid answer, a desktop without a primary monitor. To make the query itself fail,
// use `fail_primary_monitor`.
void Driver::set_primary_monitor(std::optional<Monitor> monitor) {
  base::MutexLock lock(state_->mutex);
  state_->monitor = monitor;
}

void Driver::fail_primary_monitor(std::optional<std::string> error) {
  base::MutexLock lock(state_->mutex);
  state_->monitor_failure = std::move(error);
}

void Driver::set_monitors(std::vector<Monitor> monitors) {
  base::MutexLock lock(state_->mutex);
  state_->monitors = std::move(monitors);
}

void Driver::set_cursor(PhysicalPoint position) {
  base::MutexLock lock(state_->mutex);
  state_->cursor = position;
}

void Driver::set_dark_theme(bool dark) {
  base::MutexLock lock(state_->mutex);
  state_->dark_theme = dark;
}

// The name must match the text the operation uses, such as "focus", "facts" or "popup_menu"; an
// unknown name has no effect. No error makes the operation work again.
void Driver::fail_operation(const std::string& operation, std::optional<std::string> error) {
  base::MutexLock lock(state_->mutex);
  if (error)
    state_->failing[operation] = std::move(*error);
  else
    state_->failing.erase(operation);
}

// Changes the record behind the application's back: nothing is logged and injected failures do not
// apply.
void Driver::set_always_on_top(const std::string& label, bool on_top) {
  base::MutexLock lock(state_->mutex);
  auto it = state_->windows.find(label);
  if (it != state_->windows.end()) it->second->always_on_top = on_top;
}

// Turning this off lets later closes report at once but does not deliver events already held. Only
// `SimWindow::close` looks at it; a user close reports straight away.
void Driver::hold_destroyed_events(bool hold) {
  base::MutexLock lock(state_->mutex);
  state_->hold_destroyed = hold;
}

void Driver::release_destroyed_events() {
  on_loop([&] {
    std::vector<WindowEvent> held;
    {
      base::MutexLock lock(state_->mutex);
      // Taken out under the lock and delivered without it. A window closed by a handler meanwhile
      // lands in the fresh list and waits for the next release.
      held.swap(state_->held_destroyed);
    }
    for (auto& event : held) {
      if (state_->events.on_window_event) state_->events.on_window_event(std::move(event));
    }
  });
}

// A copy of the record at this moment, for closed windows too. Later changes do not show in it.
std::optional<WindowRecord> Driver::window(const std::string& label) {
  base::MutexLock lock(state_->mutex);
  auto it = state_->windows.find(label);
  if (it == state_->windows.end()) return std::nullopt;
  return *it->second;
}

std::vector<std::string> Driver::window_labels() {
  base::MutexLock lock(state_->mutex);
  std::vector<std::string> out;
  for (const auto& [label, record] : state_->windows) {
    if (record->open) out.push_back(label);
  }
  return out;
}

std::vector<std::string> Driver::operations() {
  base::MutexLock lock(state_->mutex);
  return state_->operations;
}

// Reads back the events sent to a window's current page by picking them out of its evaluated
// scripts. Events sent before the last navigation are gone, as that clears the scripts.
std::vector<std::pair<std::string, nlohmann::json>> Driver::events(const std::string& label) {
  static const std::string prefix = "window.__VESSA_INTERNAL__&&window.__VESSA_INTERNAL__.event(";
  std::vector<std::pair<std::string, nlohmann::json>> out;
  base::MutexLock lock(state_->mutex);
  auto it = state_->windows.find(label);
  if (it == state_->windows.end()) return out;
  for (const auto& script : it->second->evaluated) {
    if (script.rfind(prefix, 0) != 0) continue;
    // "<event json>,<payload json>)": parse the event name first, the rest is the payload.
    std::string rest = script.substr(prefix.size(), script.size() - prefix.size() - 1);
    // Brackets make the two arguments one JSON array, so commas inside the payload do no harm:
    // `"a",{"x":1,"y":2}` becomes an array of two. Text that does not parse gives a discarded
    // value, not an exception, and is skipped.
    nlohmann::json args = nlohmann::json::parse("[" + rest + "]", nullptr, false);
    if (args.is_array() && args.size() == 2) out.emplace_back(args[0].get<std::string>(), args[1]);
  }
  return out;
}

std::vector<Notification> Driver::notifications() {
  base::MutexLock lock(state_->mutex);
  return state_->notifications;
}
bool Driver::click_notification(std::size_t index) {
  return answer_notification(index, {});
}
bool Driver::close_notification(std::size_t index) {
  return answer_notification(index, kNotificationClosed);
}
// No `answer` means a click and reports the action's id. With the action "open", a click reports
// "open"; a close after it reports nothing. The result says only whether the index exists, so it
// is true in both cases.
bool Driver::answer_notification(std::size_t index, std::optional<std::string> answer) {
  std::function<void()> report;
  {
    base::MutexLock lock(state_->mutex);
    if (index >= state_->notifications.size()) return false;
    const Notification& n = state_->notifications[index];
    if (n.action && n.on_answer && !state_->notifications_answered[index]) {
      state_->notifications_answered[index] = true;
      // Handler and text are copied into the task, because the notification may be cleared before
      // the loop gets to it.
      report = [handler = n.on_answer, said = answer.value_or(n.action->id)] { handler(said); };
    }
  }
  if (report) state_->post(std::move(report));
  return true;
}
std::vector<Shortcut> Driver::shortcuts() {
  base::MutexLock lock(state_->mutex);
  return state_->shortcuts;
}
bool Driver::autostart_enabled() {
  base::MutexLock lock(state_->mutex);
  return state_->autostart;
}
std::vector<std::string> Driver::autostart_args() {
  base::MutexLock lock(state_->mutex);
  return state_->autostart_args;
}
std::optional<TrayOptions> Driver::tray() {
  base::MutexLock lock(state_->mutex);
  return state_->tray;
}
std::vector<MessageDialog> Driver::dialogs_shown() {
  base::MutexLock lock(state_->mutex);
  return state_->dialogs_shown;
}

std::vector<PopupRecord> Driver::popups() {
  base::MutexLock lock(state_->mutex);
  return state_->popups;
}

// Waits for the handler to finish. `rid` is handed on without a check against the popup's entries,
// and true means only that the popup exists.
bool Driver::choose_popup_entry(std::size_t index, std::uint64_t rid) {
  PageMenuChosen chosen;
  {
    base::MutexLock lock(state_->mutex);
    if (index >= state_->popups.size()) return false;
    chosen = state_->popup_handlers[index];
  }
  if (chosen) on_loop([&] { chosen(rid); });
  return true;
}

std::size_t Driver::page_tray_updates() {
  base::MutexLock lock(state_->mutex);
  return state_->page_tray_updates;
}

std::vector<PageTrayState> Driver::page_trays() {
  base::MutexLock lock(state_->mutex);
  std::vector<PageTrayState> out;
  for (const auto& [serial, tray] : state_->page_trays) out.push_back(tray.state);
  return out;
}

bool Driver::choose_page_tray_entry(const std::string& id, std::uint64_t rid) {
  PageMenuChosen chosen;
  {
    base::MutexLock lock(state_->mutex);
    for (const auto& [serial, tray] : state_->page_trays) {
      // The search goes on after a match, so of several icons with one id the newest is used:
      // serials 1 and 3 give 3.
      if (tray.state.id == id) chosen = tray.chosen;
    }
  }
  if (!chosen) return false;
  on_loop([&] { chosen(rid); });
  return true;
}

}  // namespace vessa::framework::sim
