// Notifications, tray, dialogs and launch at login.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>

#include <fmt/format.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <libnotify/notify.h>

#include "base/env.hpp"
#include "base/os_error.hpp"
#include "filesystem/temporary_file.hpp"
#include "framework/gtk/desktop.hpp"
#include "framework/gtk/gobject_ref.hpp"
#include "framework/gtk/ui_thread.hpp"

namespace vessa::framework::gtk {
namespace {

std::string take_error(GError* error, const char* fallback) {
  std::string text = error ? error->message : fallback;
  if (error) g_error_free(error);
  return text;
}

// Asks the session bus whether a well-known name has an owner.
Result<bool> bus_name_present(const char* name) {
  GError* error = nullptr;
  auto bus =
      GObjectRef<GDBusConnection>::adopt(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error));
  if (!bus) return fail(fmt::format("no session bus: {}", take_error(error, "unknown error")));
  GVariant* reply = g_dbus_connection_call_sync(
      bus.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
      "NameHasOwner", g_variant_new("(s)", name), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE,
      5000, nullptr, &error);
  bus.reset();
  if (!reply)
    return fail(
        fmt::format("the session bus did not answer: {}", take_error(error, "unknown error")));
  gboolean present = FALSE;
  g_variant_get(reply, "(b)", &present);
  g_variant_unref(reply);
  return static_cast<bool>(present);
}

std::mutex notify_lock;

}  // namespace

namespace {

// What a shown notification with an action waits for: the first of its action and its close is
// reported, and the notification is let go once closed.
struct PendingAnswer {
  std::function<void(const std::string&)> answered;
  bool reported = false;

  void report(const char* answer) {
    if (reported) return;
    reported = true;
    if (answered) answered(answer);
  }
};

}  // namespace

Status show_notification(const std::string& app_name, const std::string& title,
                         const std::string& body, const std::optional<NotificationAction>& action,
                         std::function<void(const std::string&)> answered) {
  std::lock_guard guard(notify_lock);
  auto present = bus_name_present("org.freedesktop.Notifications");
  if (!present) return fail(fmt::format("notifications are not available: {}", present.error()));
  if (!*present) {
    return fail(
        "notifications are not available: no notification service (org.freedesktop.Notifications) "
        "on the session bus");
  }
  if (!notify_is_initted() && !notify_init(app_name.c_str())) {
    return fail("notifications are not available: libnotify could not start");
  }
  // Notification services draw the body as markup and follow its links and images; the body is
  // the page's plain text, so it goes escaped and nothing in it is drawn or opened.
  gchar* plain_body = g_markup_escape_text(body.c_str(), static_cast<gssize>(body.size()));
  auto notification = GObjectRef<NotifyNotification>::adopt(
      notify_notification_new(title.c_str(), plain_body, nullptr));
  g_free(plain_body);
  NotifyNotification* n = notification.get();
  if (!app_name.empty()) notify_notification_set_app_name(n, app_name.c_str());
  if (action) {
    // Owned by the notification; its signals arrive on the default main context, the GTK
    // thread's, where the notification is also let go after its close.
    auto* pending = new PendingAnswer{std::move(answered)};
    g_object_set_data_full(G_OBJECT(n), "vessa-pending", pending,
                           [](gpointer p) { delete static_cast<PendingAnswer*>(p); });
    notify_notification_add_action(
        n, action->id.c_str(), action->label.c_str(),
        +[](NotifyNotification*, char* id, gpointer p) {
          static_cast<PendingAnswer*>(p)->report(id);
        },
        pending, nullptr);
    // Connected on the notification itself, whose data `pending` is: both go when it goes, so
    // the handler can never outlive what it reads.
    connect_for_life(
        n, "closed", G_CALLBACK(+[](NotifyNotification* closed, gpointer p) {
          static_cast<PendingAnswer*>(p)->report(kNotificationClosed);
          // The reference `show_notification` released when it was shown.
          g_idle_add(
              +[](gpointer object) {
                GObjectRef<NotifyNotification>::adopt(static_cast<NotifyNotification*>(object))
                    .reset();
                return G_SOURCE_REMOVE;
              },
              closed);
        }),
        pending);
  }
  GError* error = nullptr;
  gboolean shown = notify_notification_show(n, &error);
  // Without an action nothing waits for the notification; with one it lives until it closes,
  // when the close handler drops this reference.
  if (shown && action) (void)notification.release();
  if (!shown)
    return fail(
        fmt::format("the notification was not shown: {}", take_error(error, "unknown error")));
  return ok();
}

struct Indicator::Impl {
  // One entry of the menu shown now, with its handler.
  struct Entry {
    Entry(Impl* o, std::string i, GtkWidget* widget)
        : owner(o),
          id(std::move(i)),
          activated(widget, "activate", G_CALLBACK(on_activate), this) {}
    Impl* owner;
    std::string id;
    SignalConnection activated;

    // The handler may rebuild the menu (its entry then goes) or drop the tray (its owner then
    // goes) before it returns: the application is handed copies, never the entry's own.
    static void on_activate(GtkMenuItem*, gpointer data) {
      auto* entry = static_cast<Entry*>(data);
      auto on_item = entry->owner->on_item;
      std::string id = entry->id;
      if (on_item) on_item(id);
    }
  };

  GObjectRef<AppIndicator> indicator;
  GtkWidget* menu = nullptr;
  std::function<void(const std::string&)> on_item;
  std::vector<std::unique_ptr<Entry>> entries;

  void build(std::vector<TrayItem> items) {
    GtkWidget* next = gtk_menu_new();
    std::vector<std::unique_ptr<Entry>> next_entries;
    for (auto& item : items) {
      if (item.separator) {
        gtk_menu_shell_append(GTK_MENU_SHELL(next), gtk_separator_menu_item_new());
        continue;
      }
      GtkWidget* widget = gtk_menu_item_new_with_label(item.text.c_str());
      gtk_widget_set_sensitive(widget, item.enabled);
      next_entries.push_back(std::make_unique<Entry>(this, item.id, widget));
      gtk_menu_shell_append(GTK_MENU_SHELL(next), widget);
    }
    gtk_widget_show_all(next);
    app_indicator_set_menu(indicator.get(), GTK_MENU(next));
    if (menu) gtk_widget_destroy(menu);
    menu = next;
    entries = std::move(next_entries);
  }
};

Result<std::unique_ptr<Indicator>> Indicator::create(
    const std::string& id, const std::string& icon, const std::string& tooltip,
    std::vector<TrayItem> items, std::function<void(const std::string&)> on_item) {
  if (!toolkit_ready()) return fail("the toolkit is not initialised");
  gtk_thread.check();
  auto host = bus_name_present("org.kde.StatusNotifierWatcher");
  if (!host) return fail(fmt::format("the tray is not available: {}", host.error()));
  if (!*host) {
    return fail(
        "the tray is not available: no status-notifier host (org.kde.StatusNotifierWatcher) on the "
        "session bus");
  }
  auto tray = std::unique_ptr<Indicator>(new Indicator());
  tray->impl_ = std::make_unique<Impl>();
  tray->impl_->on_item = std::move(on_item);
  tray->impl_->indicator = GObjectRef<AppIndicator>::adopt(
      app_indicator_new(id.c_str(), icon.c_str(), APP_INDICATOR_CATEGORY_APPLICATION_STATUS));
  app_indicator_set_title(tray->impl_->indicator.get(), tooltip.c_str());
  tray->impl_->build(std::move(items));
  app_indicator_set_status(tray->impl_->indicator.get(), APP_INDICATOR_STATUS_ACTIVE);
  return tray;
}

Indicator::~Indicator() {
  gtk_thread.check();
  app_indicator_set_status(impl_->indicator.get(), APP_INDICATOR_STATUS_PASSIVE);
  // The indicator may hold the menu's last reference and let it go as it goes.
  auto menu = GObjectRef<GtkWidget>::retain(impl_->menu);
  impl_->indicator.reset();
  if (menu) gtk_widget_destroy(menu.get());
}

Status Indicator::set_items(std::vector<TrayItem> items) {
  gtk_thread.check();
  impl_->build(std::move(items));
  return ok();
}

void Indicator::set_menu_widget(GtkWidget* menu) {
  gtk_thread.check();
  GtkWidget* next = menu ? menu : gtk_menu_new();
  gtk_widget_show_all(next);
  // The indicator lets its old menu go as it takes the new one, which may be the old menu's last
  // reference: it is held here until destroyed.
  auto old = GObjectRef<GtkWidget>::retain(impl_->menu);
  app_indicator_set_menu(impl_->indicator.get(), GTK_MENU(next));
  if (old) gtk_widget_destroy(old.get());
  impl_->menu = next;
  impl_->entries.clear();
}

void Indicator::set_icon(const std::string& icon) {
  gtk_thread.check();
  app_indicator_set_icon_full(impl_->indicator.get(), icon.c_str(), "");
}

void Indicator::set_tooltip(const std::string& tooltip) {
  gtk_thread.check();
  app_indicator_set_title(impl_->indicator.get(), tooltip.c_str());
}

void Indicator::set_label(const std::string& label) {
  gtk_thread.check();
  app_indicator_set_label(impl_->indicator.get(), label.c_str(), "");
}

void Indicator::set_active(bool active) {
  gtk_thread.check();
  app_indicator_set_status(impl_->indicator.get(),
                           active ? APP_INDICATOR_STATUS_ACTIVE : APP_INDICATOR_STATUS_PASSIVE);
}

namespace {

// Hands a dialog's response to `answered` and closes the dialog. The answer function lives as
// long as the dialog.
template <typename Answer>
void answer_through_response(GtkWidget* dialog, Answer answered) {
  using Handler = std::function<void(GtkDialog*, gint)>;
  auto* handler = new Handler([answered = std::move(answered)](GtkDialog* d, gint response) {
    answered(d, response);
    gtk_widget_destroy(GTK_WIDGET(d));
  });
  connect_for_life_owning(dialog, "response",
                          G_CALLBACK(+[](GtkDialog* d, gint response, gpointer data) {
                            (*static_cast<Handler*>(data))(d, response);
                          }),
                          handler);
  gtk_widget_show(dialog);
}

}  // namespace

void show_message_dialog(const std::string& title, const std::string& message, DialogKind kind,
                         MessageButtons buttons, std::function<void(bool)> answered) {
  gtk_thread.check();
  GtkMessageType type = kind == DialogKind::error     ? GTK_MESSAGE_ERROR
                        : kind == DialogKind::warning ? GTK_MESSAGE_WARNING
                                                      : GTK_MESSAGE_INFO;
  GtkButtonsType set = buttons == MessageButtons::ok          ? GTK_BUTTONS_OK
                       : buttons == MessageButtons::ok_cancel ? GTK_BUTTONS_OK_CANCEL
                                                              : GTK_BUTTONS_YES_NO;
  GtkWidget* dialog =
      gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, type, set, "%s", message.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
  answer_through_response(dialog, [answered = std::move(answered)](GtkDialog*, gint response) {
    if (answered) answered(response == GTK_RESPONSE_OK || response == GTK_RESPONSE_YES);
  });
}

GtkWindow* toplevel_of(const std::string& label) {
  if (label.empty()) return nullptr;
  GtkWindow* found = nullptr;
  GList* toplevels = gtk_window_list_toplevels();
  for (GList* w = toplevels; w && !found; w = w->next) {
    const auto* own = static_cast<const char*>(g_object_get_data(G_OBJECT(w->data), "vessa-label"));
    if (own && label == own) found = GTK_WINDOW(w->data);
  }
  g_list_free(toplevels);
  return found;
}

void show_file_dialog(const FileDialogOptions& options,
                      std::function<void(std::optional<std::vector<std::string>>)> chosen) {
  gtk_thread.check();
  GtkFileChooserAction action = options.save        ? GTK_FILE_CHOOSER_ACTION_SAVE
                                : options.directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                                                    : GTK_FILE_CHOOSER_ACTION_OPEN;
  GtkWidget* dialog = gtk_file_chooser_dialog_new(
      options.title.c_str(), toplevel_of(options.parent), action, "_Cancel", GTK_RESPONSE_CANCEL,
      options.save ? "_Save" : "_Open", GTK_RESPONSE_ACCEPT, nullptr);
  gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  gtk_file_chooser_set_select_multiple(chooser, options.multiple && !options.save);
  gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
  if (!options.start_folder.empty())
    gtk_file_chooser_set_current_folder(chooser, options.start_folder.c_str());
  for (const auto& [name, extensions] : options.filters) {
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, name.c_str());
    for (const auto& ext : extensions) gtk_file_filter_add_pattern(filter, ("*." + ext).c_str());
    gtk_file_chooser_add_filter(chooser, filter);
  }
  answer_through_response(dialog, [chosen = std::move(chosen)](GtkDialog* d, gint response) {
    // URIs: a name that is not valid text survives percent-encoded.
    std::optional<std::vector<std::string>> uris;
    if (response == GTK_RESPONSE_ACCEPT) {
      uris.emplace();
      GSList* files = gtk_file_chooser_get_uris(GTK_FILE_CHOOSER(d));
      for (GSList* f = files; f; f = f->next) {
        uris->emplace_back(static_cast<char*>(f->data));
        g_free(f->data);
      }
      g_slist_free(files);
    }
    if (chosen) chosen(std::move(uris));
  });
}

Result<bool> message_dialog(const std::string& title, const std::string& message, DialogKind kind,
                            MessageButtons buttons) {
  if (!toolkit_ready()) return fail("the toolkit is not initialised");
  return answer_on_ui<bool>([title, message, kind, buttons](std::function<void(bool)> answered) {
    show_message_dialog(title, message, kind, buttons, std::move(answered));
  });
}

Result<std::optional<std::vector<std::string>>> file_dialog(const FileDialogOptions& options) {
  if (!toolkit_ready()) return fail("the toolkit is not initialised");
  using Chosen = std::optional<std::vector<std::string>>;
  return answer_on_ui<Chosen>([options](std::function<void(Chosen)> chosen) {
    show_file_dialog(options, std::move(chosen));
  });
}

namespace {

// Desktop-entry Exec quoting: every argument in double quotes, with the four reserved characters
// escaped, and "%" doubled so no field code is expanded. The value's own string unescaping runs
// before the quoting rule, so a backslash is written as four.
std::string exec_quote(const std::string& arg) {
  std::string out = "\"";
  for (char c : arg) {
    if (c == '\\') out += "\\\\\\";
    if (c == '"' || c == '`' || c == '$') out += '\\';
    if (c == '%') out += '%';
    if (c == '\n' || c == '\r') continue;
    out += c;
  }
  return out + "\"";
}

bool valid_id(const std::string& id) {
  return !id.empty() && id.find('/') == std::string::npos && id != "." && id != "..";
}

}  // namespace

Result<std::filesystem::path> autostart_entry_path(const std::string& id) {
  if (!valid_id(id)) return fail(fmt::format("invalid autostart id {}", id));
  std::string config = base::env::get_or_empty("XDG_CONFIG_HOME");
  if (config.empty() || config[0] != '/') {
    std::string home = base::env::get_or_empty("HOME");
    if (home.empty() || home[0] != '/')
      return fail("cannot find the user's configuration folder (HOME is not set)");
    config = home + "/.config";
  }
  return std::filesystem::path(config) / "autostart" / (id + ".desktop");
}

Status enable_autostart(const std::string& id, const std::string& name,
                        const std::vector<std::string>& command) {
  auto path = autostart_entry_path(id);
  if (!path) return fail(path.error());
  if (command.empty()) return fail("autostart needs a command");
  std::error_code ec;
  std::filesystem::create_directories(path->parent_path(), ec);
  if (ec)
    return fail(fmt::format("cannot create {}: {}", path->parent_path().string(), ec.message()));
  std::string exec;
  for (const auto& arg : command) exec += (exec.empty() ? "" : " ") + exec_quote(arg);
  std::string text = fmt::format(
      "[Desktop Entry]\nType=Application\nName={}\nExec={}\nTerminal=false\nHidden=false\n"
      "X-GNOME-Autostart-enabled=true\n",
      name, exec);
  // Written whole and moved into place: a session that starts meanwhile reads the old entry or
  // the new one, never half of one.
  return filesystem::write_file_durably(*path, text, 0644);
}

Status disable_autostart(const std::string& id) {
  auto path = autostart_entry_path(id);
  if (!path) return fail(path.error());
  if (::unlink(path->c_str()) != 0 && errno != ENOENT) {
    return fail(fmt::format("cannot remove {}: {}", path->string(), base::os_error(errno)));
  }
  return ok();
}

Result<bool> autostart_enabled(const std::string& id) {
  auto path = autostart_entry_path(id);
  if (!path) return fail(path.error());
  std::ifstream in(*path);
  if (!in) return false;
  std::string line;
  bool enabled = true;
  while (std::getline(in, line)) {
    if (line == "Hidden=true" || line == "X-GNOME-Autostart-enabled=false") enabled = false;
  }
  return enabled;
}

}  // namespace vessa::framework::gtk
