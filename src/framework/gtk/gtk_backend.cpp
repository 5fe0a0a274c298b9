/*
 * Puts a GTK main loop, web windows, a tray icon and a set of desktop services behind the
 * framework's backend interface. The factory at the end readies the toolkit and the web trust
 * before it builds the backend; run() then blocks in the loop until quit(), and work from other
 * threads enters through post_to_ui. Window and tray events pass through wrappers that fall silent
 * once the loop has ended. The services are members handed out as plain pointers, so they are
 * valid only while the backend lives. The single-instance claim passes a later launch's arguments
 * on to the deep-link service.
 */
#include "framework/gtk/gtk_backend.hpp"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>

#include <fmt/format.h>
#include <gtk/gtk.h>

#include "base/executable.hpp"
#include "filesystem/temporary_file.hpp"
#include "framework/gtk/desktop.hpp"
#include "framework/gtk/monitors.hpp"
#include "framework/gtk/page_resources.hpp"
#include "framework/gtk/single_instance.hpp"
#include "framework/gtk/ui_thread.hpp"
#include "framework/gtk/web_context.hpp"
#include "framework/gtk/web_window.hpp"

namespace vessa::framework::gtk {
namespace {

using nlohmann::json;

// Uses the waiting forms of the dialog functions, which are refused on the GTK thread, so both
// methods must be called from another thread.
class GtkDialogs final : public Dialogs {
 public:
  bool message(const MessageDialog& d) override {
    DialogKind kind = d.kind == MessageKind::error     ? DialogKind::error
                      : d.kind == MessageKind::warning ? DialogKind::warning
                                                       : DialogKind::info;
    auto answer =
        message_dialog(d.title, d.message, kind,
                       d.cancel_label.empty() ? MessageButtons::ok : MessageButtons::ok_cancel);
    // A dialog that failed and one the user declined both give false, so true means the user
    // confirmed.
    return answer && *answer;
  }
  std::vector<std::string> open(const FileDialog& d) override {
    FileDialogOptions options;
    options.title = d.title;
    options.directory = d.directory;
    options.multiple = d.multiple;
    if (d.default_path) options.start_folder = *d.default_path;
    options.filters = d.filters;
    options.parent = d.parent.value_or("");
    auto chosen = file_dialog(options);
    // The outer result tells whether the dialog worked, the inner optional whether the user chose
    // something. If either is missing the caller gets an empty list.
    if (chosen && *chosen) return std::move(**chosen);
    return {};
  }
};

class GtkNotifications final : public Notifications {
 public:
  explicit GtkNotifications(std::string app) : app_(std::move(app)) {}
  Status show(const Notification& n) override {
    // An answer that comes after this backend has gone reaches nobody.
    std::function<void(const std::string&)> answered;
    if (n.on_answer) {
      // The handler is copied into the callback together with a weak pointer to alive_, not
      // `this`, because the answer may come long after show() has returned.
      answered = [alive = std::weak_ptr<void>(alive_),
                  on_answer = n.on_answer](const std::string& answer) {
        if (alive.lock()) on_answer(answer);
      };
    }
    return show_notification(n.app_name.empty() ? app_ : n.app_name, n.title, n.body, n.action,
                             std::move(answered));
  }
  // A desktop session lets every application notify; there is no permission to ask for.
  bool is_permission_granted() override { return true; }
  void clear() override {}

 private:
  std::string app_;
  // Only its lifetime matters, not the value: it goes with this object, and the weak pointers in
  // pending answers then expire.
  std::shared_ptr<void> alive_ = std::make_shared<int>(0);
};

// The key grabs are made on first use by whichever method needs them, so a display without global
// grabs shows up as an error there and not at construction.
class GtkShortcuts final : public GlobalShortcuts {
 public:
  void set_handler(Handler handler) override {
    std::lock_guard guard(lock_);
    // Held by shared pointer so that a key callback already running keeps its handler alive while
    // another one is set.
    handler_ = std::make_shared<Handler>(std::move(handler));
  }
  Status register_shortcut(const Shortcut& shortcut) override {
    auto grabs = ensure();
    if (!grabs) return fail(grabs.error());
    // The grab reports on the GTK thread, the loop thread of this backend.
    return (*grabs)->register_shortcut(shortcut, [this, shortcut](bool pressed) {
      // The handler is looked up at each press, so one set after registration still counts. It is
      // called after the lock is released: it may itself set a handler or change shortcuts, which
      // take the same non-recursive mutex.
      std::shared_ptr<Handler> h;
      {
        std::lock_guard guard(lock_);
        h = handler_;
      }
      if (h && *h) (*h)(shortcut, pressed ? State::pressed : State::released);
    });
  }
  Status unregister(const Shortcut& shortcut) override {
    auto grabs = ensure();
    if (!grabs) return fail(grabs.error());
    return (*grabs)->unregister_shortcut(shortcut);
  }
  Status unregister_all() override {
    auto grabs = ensure();
    if (!grabs) return fail(grabs.error());
    // registered() returns a list of its own, so removing grabs does not disturb the iteration. A
    // shortcut that fails to unregister does not stop the others, and the result is still ok.
    for (const auto& s : (*grabs)->registered()) (void)(*grabs)->unregister_shortcut(s);
    return ok();
  }
  std::vector<Shortcut> registered() override {
    auto grabs = ensure();
    return grabs ? (*grabs)->registered() : std::vector<Shortcut>{};
  }
  // Compares what the shortcuts resolve to on X11, not how they are written: Command+K and
  // Control+K both become Control with the same keysym, so they are equal. A shortcut that cannot
  // be resolved equals nothing, not even itself.
  bool same_keys(const Shortcut& a, const Shortcut& b) override {
    auto keys_a = x11_keys(a);
    auto keys_b = x11_keys(b);
    return keys_a && keys_b && keys_a->modifiers == keys_b->modifiers &&
           keys_a->keysym == keys_b->keysym;
  }

 private:
  // A failed creation leaves grabs_ empty, so the next call tries again. Once set, grabs_ is not
  // replaced, so the returned pointer stays good after the lock is released, for as long as this
  // object lives.
  Result<X11Shortcuts*> ensure() {
    std::lock_guard guard(lock_);
    if (!grabs_) {
      auto made = X11Shortcuts::create();
      if (!made) return fail(made.error());
      grabs_ = std::move(*made);
    }
    return grabs_.get();
  }
  std::mutex lock_;
  std::shared_ptr<Handler> handler_;
  std::unique_ptr<X11Shortcuts> grabs_;
};

class GtkAutostart final : public Autostart {
 public:
  GtkAutostart(std::string id, std::string name) : id_(std::move(id)), name_(std::move(name)) {}
  void configure(std::vector<std::string> args) override {
    std::lock_guard guard(lock_);
    args_ = std::move(args);
  }
  // Builds the command from the running program's path followed by the configured arguments, for
  // example {"/opt/app/shell", "--hidden"}. Arguments configured later reach the autostart entry
  // only when this is called again.
  Status enable() override {
    auto program = base::executable_path();
    if (!program) return fail(program.error());
    std::vector<std::string> command{program->string()};
    {
      // Held only while the arguments are copied, so writing the entry does not block configure().
      std::lock_guard guard(lock_);
      command.insert(command.end(), args_.begin(), args_.end());
    }
    return enable_autostart(id_, name_, command);
  }
  Status disable() override { return disable_autostart(id_); }
  Result<bool> is_enabled() override { return autostart_enabled(id_); }

 private:
  std::string id_, name_;
  std::mutex lock_;
  std::vector<std::string> args_;
};

// The match is case-sensitive and needs at least one character after the colon; the size check
// also keeps the index in range. For the scheme "app", "app:x" passes (5 > 4), "app:" does not (4
// > 4 is false), and "apps:x" fails because its fourth character is not a colon.
bool has_scheme(const std::string& text, const std::vector<std::string>& schemes) {
  for (const auto& s : schemes) {
    if (text.size() > s.size() + 1 && text.compare(0, s.size(), s) == 0 && text[s.size()] == ':')
      return true;
  }
  return false;
}

// Deep links arrive as arguments: those of this launch, and those a later launch hands over.
class GtkDeepLinks final : public DeepLinks {
 public:
  explicit GtkDeepLinks(std::vector<std::string> args) : args_(std::move(args)) {}
  void configure(std::vector<std::string> schemes) override {
    std::lock_guard guard(lock_);
    schemes_ = std::move(schemes);
  }
  void on_open_url(Handler handler) override {
    std::lock_guard guard(lock_);
    handler_ = std::move(handler);
  }
  // Filters on each call with the schemes set at that moment, so before configure() the list is
  // empty. The program path at index 0 is skipped.
  std::vector<std::string> current() override { return links(args_, true); }
  // From the single-instance hand-over, which carries a launch's arguments after its program
  // path: its first argument is the link a desktop opens the shell with.
  void arrived(const std::vector<std::string>& args) {
    // links() takes the lock itself, so it has to run before the guard below.
    auto urls = links(args, false);
    Handler handler;
    {
      std::lock_guard guard(lock_);
      handler = handler_;
    }
    // Called on a copy and outside the lock, so the handler may call back into this object. Links
    // that arrive while no handler is set are not kept for later.
    if (!urls.empty() && handler) handler(std::move(urls));
  }

 private:
  std::vector<std::string> links(const std::vector<std::string>& args, bool skip_program) {
    std::lock_guard guard(lock_);
    std::vector<std::string> out;
    for (size_t i = skip_program ? 1 : 0; i < args.size(); ++i) {
      if (has_scheme(args[i], schemes_)) out.push_back(args[i]);
    }
    return out;
  }
  std::mutex lock_;
  std::vector<std::string> args_;
  std::vector<std::string> schemes_;
  Handler handler_;
};

class GtkSingleInstance final : public framework::SingleInstance {
 public:
  explicit GtkSingleInstance(GtkDeepLinks* links) : links_(links) {}
  // Gives true when this launch is the primary one, and false when another already holds the
  // identifier.
  Result<bool> claim(const std::string& identifier, const std::vector<std::string>& args,
                     const std::string& cwd, Handler on_second_instance) override {
    auto path = instance_socket_path(identifier);
    if (!path) return fail(path.error());
    // Copied to a local so that the callbacks capture the link service's address and not this
    // object.
    auto* links = links_;
    auto acquired = gtk::SingleInstance::acquire(
        *path, {args, cwd}, [links, on_second_instance](SecondLaunch launch) {
          // The hand-over arrives on the listener thread; the application hears it on the loop.
          post_to_ui([links, on_second_instance, launch = std::move(launch)] {
            // The application hears of the second launch before it gets that launch's links.
            if (on_second_instance) on_second_instance(launch.args, launch.cwd);
            links->arrived(launch.args);
          });
        });
    if (!acquired) return fail(acquired.error());
    bool primary = (*acquired)->primary();
    // Only the primary keeps the instance, until release() or destruction; for a later launch it
    // is let go on return.
    if (primary) held_ = std::move(*acquired);
    return primary;
  }
  void release() override { held_.reset(); }

 private:
  GtkDeepLinks* links_;
  std::unique_ptr<gtk::SingleInstance> held_;
};

class GtkBackend final : public Backend, public GtkPageResources {
 public:
  // The base reads the identifier before options_ takes the options by move. The services then
  // read options_, which works because members are initialised in declaration order and options_
  // is declared first.
  explicit GtkBackend(GtkBackendOptions options)
      : GtkPageResources(options.identifier),
        options_(std::move(options)),
        notifications_(options_.product_name),
        autostart_(options_.identifier, options_.product_name),
        deep_links_(options_.args),
        single_instance_(&deep_links_) {}

  // Made and let go on the GTK thread, like every call of a backend but `post` and
  // `on_loop_thread`.
  ~GtkBackend() override {
    gtk_thread.check();
    tray_.reset();
  }

  void run(std::function<void()> started) override {
    gtk_thread.check();
    loop_ = g_main_loop_new(nullptr, FALSE);
    ui_loop_started();
    // Queued, not called directly, so it runs inside the loop: a quit() made before
    // g_main_loop_run would be lost.
    post_to_ui(std::move(started));
    g_main_loop_run(loop_);
    // Set before the clean-up that follows, so events raised during it already find the backend
    // silent.
    ended_ = true;
    // What is still queued is dropped, as is whatever is posted from now on: nobody waits for a
    // loop that is gone.
    ui_loop_ended();
    g_main_loop_unref(loop_);
    // Makes a later quit() do nothing, just as one before run() does.
    loop_ = nullptr;
  }

  void quit() override {
    gtk_thread.check();
    if (loop_) g_main_loop_quit(loop_);
  }

  void post(std::function<void()> task) override { post_to_ui(std::move(task)); }

  bool on_loop_thread() const override { return on_ui_thread(); }

  void set_events(BackendEvents events) override {
    gtk_thread.check();
    events_ = std::move(events);
  }

  Result<std::unique_ptr<BackendWindow>> create_window(const WindowOptions& o,
                                                       const std::string& url,
                                                       const std::string& page_script) override {
    gtk_thread.check();
    // The windows report through the backend's events, and not at all once the loop has ended:
    // then the windows close in the clean-up and nobody listens to them any more.
    BackendEvents window_events;
    // A call nobody takes any more is answered by its reply as it goes.
    window_events.on_page_message =
        [this](const std::string& label, const std::string& frame_url, bool top_frame,
               std::uint64_t document, const std::string& message, std::shared_ptr<Reply> reply) {
          if (ended_ || !events_.on_page_message) return;
          events_.on_page_message(label, frame_url, top_frame, document, message, std::move(reply));
        };
    window_events.on_page_load = [this](const std::string& label, LoadStage stage,
                                        const std::string& page) {
      if (ended_ || !events_.on_page_load) return;
      events_.on_page_load(label, stage, page);
    };
    window_events.on_window_event = [this](WindowEvent event) {
      if (ended_ || !events_.on_window_event) return;
      events_.on_window_event(std::move(event));
    };
    window_events.on_close_requested = [this](WindowEvent event) {
      if (ended_) return false;
      // A dedicated close handler decides the answer. Without one the request goes out as an
      // ordinary window event and the answer is false.
      if (events_.on_close_requested) return events_.on_close_requested(std::move(event));
      if (events_.on_window_event) events_.on_window_event(std::move(event));
      return false;
    };
    auto window = WebWindow::create(o, url, page_script, std::move(window_events));
    if (!window) return fail(window.error());
    return std::unique_ptr<BackendWindow>(std::move(*window));
  }

  Status register_scheme(const std::string& scheme, framework::SchemeHandler handler) override {
    return gtk::register_scheme(scheme, std::move(handler));
  }

  Status set_tray(const TrayOptions& options) override {
    gtk_thread.check();
    std::vector<TrayItem> items;
    for (const auto& m : options.menu) items.push_back({m.id, m.text, m.enabled, m.separator});
    // Once the tray exists only its menu items are replaced; the icon, tooltip and id stay those
    // of the first call.
    if (tray_) return tray_->set_items(std::move(items));
    std::string icon = "application-default-icon";
    if (!options.icon_png.empty()) {
      // Only the socket's directory is used: the icon file is put beside the socket, named after
      // the identifier, for example "org.example.app-tray.png".
      auto path = instance_socket_path(options_.identifier);
      if (path) {
        // Without its file the tray shows the desktop's default icon.
        auto file = path->parent_path() / (options_.identifier + "-tray.png");
        if (filesystem::write_file_durably(file, options.icon_png)) icon = file.string();
      }
    }
    auto made = Indicator::create(options_.identifier + "-" + options.id, icon, options.tooltip,
                                  std::move(items), [this](const std::string& id) {
                                    if (!ended_ && events_.on_tray_menu) events_.on_tray_menu(id);
                                  });
    if (!made) return fail(made.error());
    tray_ = std::move(*made);
    return ok();
  }

  Result<std::optional<Monitor>> primary_monitor() override {
    gtk_thread.check();
    GdkDisplay* display = gdk_display_get_default();
    if (!display) return fail("there is no display");
    GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
    // GDK may name no primary monitor, so the first one stands in. With no monitor at all the
    // result is an empty optional, not an error; only a missing display fails.
    if (!monitor && gdk_display_get_n_monitors(display) > 0)
      monitor = gdk_display_get_monitor(display, 0);
    if (!monitor) return std::optional<Monitor>();
    return std::optional<Monitor>(describe_monitor(monitor));
  }

  Result<std::vector<Monitor>> available_monitors() override {
    gtk_thread.check();
    GdkDisplay* display = gdk_display_get_default();
    if (!display) return fail("there is no display");
    std::vector<Monitor> out;
    const int count = gdk_display_get_n_monitors(display);
    for (int i = 0; i < count; ++i) {
      if (GdkMonitor* monitor = gdk_display_get_monitor(display, i))
        out.push_back(describe_monitor(monitor));
    }
    return out;
  }

  Result<PhysicalPoint> cursor_position() override {
    gtk_thread.check();
    GdkDisplay* display = gdk_display_get_default();
    // Each step passes a null on to the next, so the one check on the pointer also covers a
    // missing display or seat.
    GdkSeat* seat = display ? gdk_display_get_default_seat(display) : nullptr;
    GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
    if (!pointer) return fail("there is no pointer");
    int x = 0, y = 0;
    gdk_device_get_position(pointer, nullptr, &x, &y);
    // GDK answers in logical pixels; the monitor under the pointer says how many physical ones.
    GdkMonitor* monitor = gdk_display_get_monitor_at_point(display, x, y);
    const int scale = monitor ? std::max(gdk_monitor_get_scale_factor(monitor), 1) : 1;
    // A pointer at logical (400, 300) on a monitor of scale 2 is reported as (800, 600). If no
    // monitor is found the scale is 1.
    return PhysicalPoint{static_cast<double>(x) * scale, static_cast<double>(y) * scale};
  }

  Services services() override {
    Services s;
    s.dialogs = &dialogs_;
    s.notifications = &notifications_;
    s.global_shortcuts = &shortcuts_;
    s.autostart = &autostart_;
    s.single_instance = &single_instance_;
    s.deep_links = &deep_links_;
    return s;
  }

 private:
  GtkBackendOptions options_;
  BackendEvents events_;
  GMainLoop* loop_ = nullptr;
  // Set once when the loop returns and not cleared again, so a backend does not report events
  // after its first run.
  std::atomic<bool> ended_{false};
  GtkDialogs dialogs_;
  GtkNotifications notifications_;
  GtkShortcuts shortcuts_;
  GtkAutostart autostart_;
  GtkDeepLinks deep_links_;
  // Declared after deep_links_, whose address it holds: members go in reverse order, so the
  // instance is let go first.
  GtkSingleInstance single_instance_;
  std::unique_ptr<Indicator> tray_;
};

}  // namespace

// A failure in either step returns before a backend exists. The trust is read from the options
// before they are moved into the backend.
Result<std::unique_ptr<Backend>> make_gtk_backend(GtkBackendOptions options) {
  if (auto ready = init_toolkit(); !ready) return fail(ready.error());
  if (auto trusted = set_web_trust(options.web_trust); !trusted) return fail(trusted.error());
  return std::unique_ptr<Backend>(new GtkBackend(std::move(options)));
}

}  // namespace vessa::framework::gtk
