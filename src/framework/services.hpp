#pragma once

// The desktop services behind the framework's plug-ins, as interfaces. The sim backend keeps
// them in memory; a desktop backend talks to the system.

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/result.hpp"

namespace vessa::framework {

struct MenuItem {
  std::string id;
  std::string text;
  bool enabled = true;
  bool separator = false;
};

// What the tray icon reports besides its menu: clicks with their button and its state (press or
// release), double clicks, and the pointer entering, moving over and leaving it.
enum class TrayIconEventKind { click, double_click, enter, move, leave };
enum class TrayButton { left, right, middle };
enum class TrayButtonState { pressed, released };
struct TrayIconEvent {
  TrayIconEventKind kind = TrayIconEventKind::click;
  TrayButton button = TrayButton::left;
  TrayButtonState state = TrayButtonState::released;
};

struct TrayOptions {
  std::string id = "main";
  std::string tooltip;
  std::string icon_png;  // PNG bytes; empty: the default window icon
  bool icon_as_template = false;
  bool show_menu_on_left_click = true;
  std::vector<MenuItem> menu;
  // Called on the loop thread: a chosen menu item (before the tray-menu run event) and every event
  // of the icon. A desktop whose tray has no clicks of its own reports none.
  std::function<void(const std::string& id)> on_menu_event;
  std::function<void(const TrayIconEvent&)> on_icon_event;
};

enum class MessageKind { info, warning, error };

struct MessageDialog {
  std::string title;
  std::string message;
  MessageKind kind = MessageKind::info;
  std::string ok_label;      // empty: the system's
  std::string cancel_label;  // set: a confirmation with two buttons
};

struct FileDialog {
  std::string title;
  std::optional<std::string> default_path;
  bool directory = false;
  bool multiple = false;
  std::vector<std::pair<std::string, std::vector<std::string>>> filters;  // name, extensions
  // The label of the window the panel is attached to; none, or no such window: no parent.
  std::optional<std::string> parent;
};

class Dialogs {
 public:
  virtual ~Dialogs() = default;
  // Blocks until the user answers: true for OK / yes. Called off the loop thread (a blocking
  // pool job): the loop keeps running to show the dialog.
  virtual bool message(const MessageDialog& dialog) = 0;
  // The chosen items, each a filesystem path or a file URL; empty when the user cancelled. Blocks
  // off the loop thread like `message`; several panels may be open at once, each answered alone.
  virtual std::vector<std::string> open(const FileDialog& dialog) = 0;
};

// What a notification with an action reports when it closes without the user taking it.
inline constexpr const char* kNotificationClosed = "__closed";

struct NotificationAction {
  std::string id;
  std::string label;
};

struct Notification {
  std::string title;
  std::string body;
  std::optional<std::string> icon;
  // The sender named on the desktop; empty: the application's own.
  std::string app_name;
  // One action the user may take. `on_answer` then runs once, on the loop thread: with the
  // action's id for a click on the notification or on its action, with `kNotificationClosed`
  // when it closes first (a close after the click is not reported again).
  std::optional<NotificationAction> action;
  std::function<void(const std::string& answer)> on_answer;
};

class Notifications {
 public:
  virtual ~Notifications() = default;
  virtual Status show(const Notification& notification) = 0;
  virtual bool is_permission_granted() = 0;
  virtual void clear() = 0;
};

// A global shortcut as the application's accelerator parser read it: a set of modifiers and one
// key named by its W3C UI Events code ("KeyK", "Digit1", "F9", "Space", "Escape"). Two texts that
// denote the same keys give the same shortcut. Command is the platform's command key; a desktop
// without one maps it to a key of its own (X11: Control).
struct Shortcut {
  bool command = false;
  bool control = false;
  bool alt = false;
  bool shift = false;
  std::string code;
  auto operator<=>(const Shortcut&) const = default;
};

// "Command+Control+Alt+Shift+KeyK", the modifiers present in that order: for messages.
inline std::string to_string(const Shortcut& shortcut) {
  std::string text;
  for (auto [on, word] :
       {std::pair{shortcut.command, "Command"}, std::pair{shortcut.control, "Control"},
        std::pair{shortcut.alt, "Alt"}, std::pair{shortcut.shift, "Shift"}}) {
    if (on) text.append(word).append("+");
  }
  return text + shortcut.code;
}

class GlobalShortcuts {
 public:
  virtual ~GlobalShortcuts() = default;
  enum class State { pressed, released };
  // Called on the loop thread. A key held down is one press: the desktop's auto-repeat is not
  // reported.
  using Handler = std::function<void(const Shortcut& shortcut, State)>;
  // The handler every shortcut event goes to.
  virtual void set_handler(Handler handler) = 0;
  // Fails for a shortcut already registered and for one whose keys on this desktop are those of
  // a registered one (two shortcuts never share one grab).
  virtual Status register_shortcut(const Shortcut& shortcut) = 0;
  virtual Status unregister(const Shortcut& shortcut) = 0;
  virtual Status unregister_all() = 0;
  virtual std::vector<Shortcut> registered() = 0;
  // Whether the two take one grab on this desktop, so that only one of them can be registered
  // and a press of either reaches whichever holds it (X11 grabs Command as Control). Shortcuts
  // with no keys on this desktop share no grab.
  virtual bool same_keys(const Shortcut& a, const Shortcut& b) = 0;
};

// Launch at login: a login item that starts the executable with `args`.
class Autostart {
 public:
  virtual ~Autostart() = default;
  virtual void configure(std::vector<std::string> args) = 0;
  virtual Status enable() = 0;
  virtual Status disable() = 0;
  virtual Result<bool> is_enabled() = 0;
};

// One running process per user: a second launch hands its arguments and working directory to
// the first and ends.
class SingleInstance {
 public:
  virtual ~SingleInstance() = default;
  using Handler = std::function<void(std::vector<std::string> args, std::string cwd)>;
  // Claims the instance. Answers false when another process holds it; the arguments were then
  // handed to it and this process should end.
  virtual Result<bool> claim(const std::string& identifier, const std::vector<std::string>& args,
                             const std::string& cwd, Handler on_second_instance) = 0;
  // Gives a claimed instance up: from now on a new launch becomes the primary instead of handing
  // its arguments to this process. Nothing when nothing was claimed.
  virtual void release() = 0;
};

class DeepLinks {
 public:
  virtual ~DeepLinks() = default;
  using Handler = std::function<void(std::vector<std::string> urls)>;
  virtual void configure(std::vector<std::string> schemes) = 0;
  virtual void on_open_url(Handler handler) = 0;
  // URLs the process was started with, if any.
  virtual std::vector<std::string> current() = 0;
};

struct Services {
  Dialogs* dialogs = nullptr;
  Notifications* notifications = nullptr;
  GlobalShortcuts* global_shortcuts = nullptr;
  Autostart* autostart = nullptr;
  SingleInstance* single_instance = nullptr;
  DeepLinks* deep_links = nullptr;
};

}  // namespace vessa::framework
