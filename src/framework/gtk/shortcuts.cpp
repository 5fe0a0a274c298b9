#include <algorithm>
#include <cctype>
#include <map>

#include <fmt/format.h>

#include "framework/gtk/desktop.hpp"
#include "framework/gtk/ui_thread.hpp"

#include <X11/Xlib.h>
#include <X11/keysym.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
// Xlib's macro would rename the project's result type below.
#undef Status

namespace vessa::framework::gtk {
namespace {

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// Lock keys must not change what a shortcut is: grab every combination of them.
constexpr unsigned kIgnored[] = {0, LockMask, Mod2Mask, LockMask | Mod2Mask};

}  // namespace

Result<Accelerator> parse_accelerator(const std::string& text) {
  Accelerator out;
  std::vector<std::string> parts;
  size_t start = 0;
  while (start <= text.size()) {
    size_t plus = text.find('+', start);
    if (plus == start && plus + 1 == text.size()) {  // a trailing "+" is the plus key
      parts.emplace_back("+");
      break;
    }
    if (plus == std::string::npos) plus = text.size();
    parts.push_back(text.substr(start, plus - start));
    start = plus + 1;
  }
  if (parts.empty() || parts.back().empty()) return fail(fmt::format("invalid shortcut {}", text));
  static const std::map<std::string, unsigned> modifiers = {{"commandorcontrol", ControlMask},
                                                            {"cmdorctrl", ControlMask},
                                                            {"control", ControlMask},
                                                            {"ctrl", ControlMask},
                                                            {"shift", ShiftMask},
                                                            {"alt", Mod1Mask},
                                                            {"option", Mod1Mask},
                                                            {"altgr", Mod5Mask},
                                                            {"super", Mod4Mask},
                                                            {"command", Mod4Mask},
                                                            {"cmd", Mod4Mask},
                                                            {"meta", Mod4Mask}};
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    auto it = modifiers.find(lower(parts[i]));
    if (it == modifiers.end())
      return fail(fmt::format("invalid shortcut {}: unknown modifier {}", text, parts[i]));
    out.modifiers |= it->second;
  }
  std::string key = parts.back();
  static const std::map<std::string, std::string> names = {
      {"space", "space"},    {"enter", "Return"},
      {"return", "Return"},  {"escape", "Escape"},
      {"esc", "Escape"},     {"tab", "Tab"},
      {"up", "Up"},          {"down", "Down"},
      {"left", "Left"},      {"right", "Right"},
      {"home", "Home"},      {"end", "End"},
      {"pageup", "Page_Up"}, {"pagedown", "Page_Down"},
      {"delete", "Delete"},  {"backspace", "BackSpace"},
      {"insert", "Insert"},  {"plus", "plus"},
      {"+", "plus"},         {"-", "minus"},
      {"=", "equal"},        {",", "comma"},
      {".", "period"},       {"/", "slash"}};
  std::string name;
  if (auto it = names.find(lower(key)); it != names.end())
    name = it->second;
  else if (key.size() == 1 && std::isalnum(static_cast<unsigned char>(key[0])))
    name = lower(key);
  else if (key.size() >= 2 && (key[0] == 'F' || key[0] == 'f') &&
           std::all_of(key.begin() + 1, key.end(),
                       [](unsigned char c) { return std::isdigit(c); })) {
    name = "F" + key.substr(1);
  }
  out.keysym = name.empty() ? NoSymbol : XStringToKeysym(name.c_str());
  if (out.keysym == NoSymbol)
    return fail(fmt::format("invalid shortcut {}: unknown key {}", text, key));
  return out;
}

struct X11Shortcuts::Impl {
  Display* display = nullptr;
  ::Window root = 0;
  struct Entry {
    KeyCode keycode;
    unsigned modifiers;
    std::function<void(bool pressed)> handler;
  };
  std::map<std::string, Entry> entries;

  static GdkFilterReturn filter(GdkXEvent* raw, GdkEvent*, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    auto* event = static_cast<XEvent*>(raw);
    if (event->type != KeyPress && event->type != KeyRelease) return GDK_FILTER_CONTINUE;
    unsigned state = event->xkey.state & ~(LockMask | Mod2Mask);
    for (auto& [name, entry] : self->entries) {
      if (entry.keycode == event->xkey.keycode && entry.modifiers == state) {
        auto handler = entry.handler;  // the handler may unregister itself
        handler(event->type == KeyPress);
        return GDK_FILTER_REMOVE;
      }
    }
    return GDK_FILTER_CONTINUE;
  }
};

Result<std::unique_ptr<X11Shortcuts>> X11Shortcuts::create() {
  if (!toolkit_ready()) return fail("the toolkit is not initialised");
  return call_on_ui([]() -> Result<std::unique_ptr<X11Shortcuts>> {
    GdkDisplay* display = gdk_display_get_default();
    if (!display || !GDK_IS_X11_DISPLAY(display)) {
      return fail(
          "global shortcuts are not available: the desktop session is not X11 (Wayland offers no "
          "global key grabs to applications)");
    }
    auto out = std::unique_ptr<X11Shortcuts>(new X11Shortcuts());
    out->impl_ = std::make_unique<Impl>();
    out->impl_->display = GDK_DISPLAY_XDISPLAY(display);
    out->impl_->root = DefaultRootWindow(out->impl_->display);
    gdk_window_add_filter(gdk_get_default_root_window(), Impl::filter, out->impl_.get());
    return out;
  });
}

X11Shortcuts::~X11Shortcuts() {
  call_on_ui([this] {
    for (auto& [name, entry] : impl_->entries) {
      for (unsigned extra : kIgnored)
        XUngrabKey(impl_->display, entry.keycode, entry.modifiers | extra, impl_->root);
    }
    XFlush(impl_->display);
    gdk_window_remove_filter(gdk_get_default_root_window(), Impl::filter, impl_.get());
  });
}

Status X11Shortcuts::register_shortcut(const std::string& accelerator,
                                       std::function<void(bool pressed)> handler) {
  auto parsed = parse_accelerator(accelerator);
  if (!parsed) return fail(parsed.error());
  return call_on_ui([&]() -> Status {
    if (impl_->entries.contains(accelerator))
      return fail(fmt::format("shortcut {} is already registered", accelerator));
    KeyCode keycode = XKeysymToKeycode(impl_->display, parsed->keysym);
    if (keycode == 0)
      return fail(fmt::format("shortcut {}: the keyboard has no such key", accelerator));
    GdkDisplay* display = gdk_display_get_default();
    gdk_x11_display_error_trap_push(display);
    for (unsigned extra : kIgnored) {
      XGrabKey(impl_->display, keycode, parsed->modifiers | extra, impl_->root, False,
               GrabModeAsync, GrabModeAsync);
    }
    XSync(impl_->display, False);
    if (gdk_x11_display_error_trap_pop(display) != 0) {
      for (unsigned extra : kIgnored)
        XUngrabKey(impl_->display, keycode, parsed->modifiers | extra, impl_->root);
      XFlush(impl_->display);
      return fail(fmt::format("shortcut {} is taken by another application", accelerator));
    }
    impl_->entries.emplace(accelerator,
                           Impl::Entry{keycode, parsed->modifiers, std::move(handler)});
    return ok();
  });
}

Status X11Shortcuts::unregister_shortcut(const std::string& accelerator) {
  return call_on_ui([&]() -> Status {
    auto it = impl_->entries.find(accelerator);
    if (it == impl_->entries.end())
      return fail(fmt::format("shortcut {} is not registered", accelerator));
    for (unsigned extra : kIgnored)
      XUngrabKey(impl_->display, it->second.keycode, it->second.modifiers | extra, impl_->root);
    XFlush(impl_->display);
    impl_->entries.erase(it);
    return ok();
  });
}

std::vector<std::string> X11Shortcuts::registered() const {
  return call_on_ui([&] {
    std::vector<std::string> out;
    for (const auto& [name, entry] : impl_->entries) out.push_back(name);
    return out;
  });
}

bool X11Shortcuts::is_registered(const std::string& accelerator) const {
  return call_on_ui([&] { return impl_->entries.contains(accelerator); });
}

}  // namespace vessa::framework::gtk
