#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "framework/services.hpp"

typedef struct _GtkWidget GtkWidget;
typedef struct _GtkWindow GtkWindow;

namespace vessa::framework::gtk {

// ---- Global shortcuts (X11 key grabs on the root window) ----------------------------------------

// A shortcut's keys on X11: Command (the platform's command key) and Control are both Control,
// Alt is Mod1; the key is the keysym of its W3C code name.
struct X11Keys {
  unsigned modifiers = 0;  // X11 modifier mask
  unsigned long keysym = 0;
};
Result<X11Keys> x11_keys(const Shortcut& shortcut);

class X11Shortcuts {
 public:
  // Fails on displays that offer applications no global key grabs (Wayland).
  static Result<std::unique_ptr<X11Shortcuts>> create();
  ~X11Shortcuts();
  // The handler runs on the GTK thread, once for the press (however long the keys are held:
  // auto-repeat is not a press) and once for the release. Two shortcuts whose keys are the same
  // here are refused, never given one grab.
  Status register_shortcut(const Shortcut& shortcut, std::function<void(bool pressed)> handler);
  std::vector<Shortcut> registered() const;
  Status unregister_shortcut(const Shortcut& shortcut);
  bool is_registered(const Shortcut& shortcut) const;
  struct Impl;

 private:
  X11Shortcuts() = default;
  std::unique_ptr<Impl> impl_;
};

// ---- Desktop notifications (libnotify) ----------------------------------------------------------

// Blocking (a session-bus round trip to the notification service). With an action, `answered`
// runs once on the GTK thread: with the action's id when the user takes it (the service reports
// a click on the notification itself as the action "default"), or with "__closed" when the
// notification closes first; a close after the action is not reported.
Status show_notification(const std::string& app_name, const std::string& title,
                         const std::string& body,
                         const std::optional<NotificationAction>& action = std::nullopt,
                         std::function<void(const std::string&)> answered = nullptr);

// ---- Tray (libayatana-appindicator3) ------------------------------------------------------------

struct TrayItem {
  std::string id;
  std::string text;
  bool enabled = true;
  bool separator = false;
};

// Made, changed and let go on the GTK thread.
class Indicator {
 public:
  // Fails when no status-notifier host is on the session bus: the icon would show nowhere.
  static Result<std::unique_ptr<Indicator>> create(const std::string& id, const std::string& icon,
                                                   const std::string& tooltip,
                                                   std::vector<TrayItem> items,
                                                   std::function<void(const std::string&)> on_item);
  ~Indicator();
  Status set_items(std::vector<TrayItem> items);
  // For a page's tray icon: a menu built elsewhere (the indicator owns it from now on; null: an
  // empty one), the icon (a theme name or a PNG file), the tooltip, the text beside the icon, and
  // whether it is shown.
  void set_menu_widget(GtkWidget* menu);
  void set_icon(const std::string& icon);
  void set_tooltip(const std::string& tooltip);
  void set_label(const std::string& label);
  void set_active(bool active);
  struct Impl;

 private:
  Indicator() = default;
  std::unique_ptr<Impl> impl_;
};

// ---- Dialogs (GTK) ------------------------------------------------------------------------------

enum class DialogKind { info, warning, error };
enum class MessageButtons { ok, ok_cancel, yes_no };

// Dialogs answer through their response signal; the GTK thread's loop keeps running while one is
// open (there is no loop of the dialog's own). `show_*` run on the GTK thread and return at once;
// the completion gets the answer when the user gives it. The other forms wait for the answer and
// are for callers on another thread (a command's pool job); on the GTK thread they are refused.

// `answered` gets true when the user chose OK or Yes.
void show_message_dialog(const std::string& title, const std::string& message, DialogKind kind,
                         MessageButtons buttons, std::function<void(bool)> answered);
Result<bool> message_dialog(const std::string& title, const std::string& message, DialogKind kind,
                            MessageButtons buttons);

struct FileDialogOptions {
  std::string title;
  bool save = false;
  bool directory = false;
  bool multiple = false;
  std::filesystem::path start_folder;
  std::vector<std::pair<std::string, std::vector<std::string>>> filters;  // name, extensions
  // The label of the application window the panel is transient for; empty or not found: none.
  std::string parent;
};
// The chosen files as URIs, or none when the user cancelled.
void show_file_dialog(const FileDialogOptions& options,
                      std::function<void(std::optional<std::vector<std::string>>)> chosen);
Result<std::optional<std::vector<std::string>>> file_dialog(const FileDialogOptions& options);

// ---- Launch at login (XDG autostart entry) ------------------------------------------------------

// $XDG_CONFIG_HOME/autostart/<id>.desktop, or ~/.config/autostart/<id>.desktop.
Result<std::filesystem::path> autostart_entry_path(const std::string& id);
Status enable_autostart(const std::string& id, const std::string& name,
                        const std::vector<std::string>& command);
Status disable_autostart(const std::string& id);
Result<bool> autostart_enabled(const std::string& id);

// The application's toplevel window of `label` (the one whose "vessa-label" data names it), if it
// is open; on the GTK thread.
GtkWindow* toplevel_of(const std::string& label);

}  // namespace vessa::framework::gtk
