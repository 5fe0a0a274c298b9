/*
 * Turns a shortcut into an X11 key grab on the root window and reports its presses and releases to
 * a handler. `x11_keys` translates a shortcut into a keysym and modifier mask; `register_shortcut`
 * finds the keycode, grabs it and records an entry, which `Impl::filter` later matches against
 * incoming key events. The entries and the X connection are used inside `call_on_ui` or in the GDK
 * filter, so no lock guards them. An entry is added after its grabs succeed and erased after they
 * are released, so the map tells the destructor what to let go.
 */
#include <algorithm>
#include <cctype>
#include <map>

#include <fmt/format.h>

#include "framework/gtk/desktop.hpp"
#include "framework/gtk/ui_thread.hpp"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
// Xlib's macro would rename the project's result type below.
#undef Status

namespace vessa::framework::gtk {
namespace {

// Lock keys must not change what a shortcut is: grab every combination of them.
constexpr unsigned kIgnored[] = {0, LockMask, Mod2Mask, LockMask | Mod2Mask};

// The keysym name of a W3C code: letters, digits, function keys, then the named keys.
std::string keysym_name(const std::string& code) {
  // "KeyA" gives "a": X names the unshifted letter in lower case, and Shift travels in the
  // modifiers instead.
  if (code.size() == 4 && code.rfind("Key", 0) == 0 &&
      std::isupper(static_cast<unsigned char>(code[3])))
    return std::string(1, static_cast<char>(std::tolower(static_cast<unsigned char>(code[3]))));
  if (code.size() == 6 && code.rfind("Digit", 0) == 0 &&
      std::isdigit(static_cast<unsigned char>(code[5])))
    return code.substr(5);
  // Checks the form, not the range: "F99" passes here, and `x11_keys` refuses it when Xlib knows
  // no such keysym.
  if (code.size() >= 2 && code.size() <= 3 && code[0] == 'F' &&
      std::all_of(code.begin() + 1, code.end(), [](unsigned char c) { return std::isdigit(c); }))
    return code;
  if (code.size() == 7 && code.rfind("Numpad", 0) == 0 &&
      std::isdigit(static_cast<unsigned char>(code[6])))
    return "KP_" + code.substr(6);
  static const std::map<std::string, std::string> names = {
      {"Space", "space"},
      {"Enter", "Return"},
      {"Escape", "Escape"},
      {"Tab", "Tab"},
      {"Backspace", "BackSpace"},
      {"Delete", "Delete"},
      {"Insert", "Insert"},
      {"Home", "Home"},
      {"End", "End"},
      {"PageUp", "Page_Up"},
      {"PageDown", "Page_Down"},
      {"ArrowUp", "Up"},
      {"ArrowDown", "Down"},
      {"ArrowLeft", "Left"},
      {"ArrowRight", "Right"},
      {"Minus", "minus"},
      {"Equal", "equal"},
      {"Comma", "comma"},
      {"Period", "period"},
      {"Slash", "slash"},
      {"Backslash", "backslash"},
      {"Semicolon", "semicolon"},
      {"Quote", "apostrophe"},
      {"Backquote", "grave"},
      {"BracketLeft", "bracketleft"},
      {"BracketRight", "bracketright"},
      {"NumpadAdd", "KP_Add"},
      {"NumpadSubtract", "KP_Subtract"},
      {"NumpadMultiply", "KP_Multiply"},
      {"NumpadDivide", "KP_Divide"},
      {"NumpadDecimal", "KP_Decimal"},
      {"NumpadEnter", "KP_Enter"},
      {"PrintScreen", "Print"},
      {"ScrollLock", "Scroll_Lock"},
      {"Pause", "Pause"},
      {"CapsLock", "Caps_Lock"},
      {"NumLock", "Num_Lock"},
      {"ContextMenu", "Menu"},
      {"AudioVolumeUp", "XF86AudioRaiseVolume"},
      {"AudioVolumeDown", "XF86AudioLowerVolume"},
      {"AudioVolumeMute", "XF86AudioMute"},
      {"MediaPlayPause", "XF86AudioPlay"},
      {"MediaTrackNext", "XF86AudioNext"},
      {"MediaTrackPrevious", "XF86AudioPrev"},
      {"MediaStop", "XF86AudioStop"}};
  auto it = names.find(code);
  // An empty name means an unknown code; `x11_keys` turns it into its error.
  return it == names.end() ? std::string() : it->second;
}

}  // namespace

// Needs no display, so it says nothing about whether the keyboard has the key. Command+Shift+KeyK
// gives ControlMask | ShiftMask (4 | 1 = 5) and the keysym `k`; setting both command and control
// still gives the one Control bit.
Result<X11Keys> x11_keys(const Shortcut& shortcut) {
  X11Keys out;
  // This desktop's command key is Control, as the shell's users on it expect.
  if (shortcut.command || shortcut.control) out.modifiers |= ControlMask;
  if (shortcut.alt) out.modifiers |= Mod1Mask;
  if (shortcut.shift) out.modifiers |= ShiftMask;
  std::string name = keysym_name(shortcut.code);
  out.keysym = name.empty() ? NoSymbol : XStringToKeysym(name.c_str());
  if (out.keysym == NoSymbol) {
    return fail(
        fmt::format("shortcut {}: no key {} on this desktop", to_string(shortcut), shortcut.code));
  }
  return out;
}

struct X11Shortcuts::Impl {
  // Borrowed from GDK's default display, so it is not closed here.
  Display* display = nullptr;
  ::Window root = 0;
  struct Entry {
    // Kept as found at registration, so that ungrabbing names the same key even if the keyboard
    // map has changed since.
    KeyCode keycode;
    unsigned modifiers;
    std::function<void(bool pressed)> handler;
    bool held = false;  // pressed and not yet released: a further press is the key's auto-repeat
  };
  std::map<Shortcut, Entry> entries;

  // Runs for events GDK receives on the root window. For a matching entry, press, press, press,
  // release calls the handler twice: once with true, once with false.
  static GdkFilterReturn filter(GdkXEvent* raw, GdkEvent*, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    auto* event = static_cast<XEvent*>(raw);
    if (event->type != KeyPress && event->type != KeyRelease) return GDK_FILTER_CONTINUE;
    // The grabs also cover the lock keys, so their bits are dropped before comparing:
    // Control+Shift with both locks on arrives as 23, and 23 & ~18 = 5, the stored mask.
    unsigned state = event->xkey.state & ~(LockMask | Mod2Mask);
    for (auto& [name, entry] : self->entries) {
      if (entry.keycode == event->xkey.keycode && entry.modifiers == state) {
        const bool pressed = event->type == KeyPress;
        if (pressed == entry.held) return GDK_FILTER_REMOVE;  // a repeat, or a stray release
        // Set before the call, because the entry may be gone when the handler returns; for the
        // same reason the loop is left at once.
        entry.held = pressed;
        auto handler = entry.handler;  // the handler may unregister itself
        handler(pressed);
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
    // A held key then repeats as presses alone, without the releases in between, so a release is
    // always the user's.
    XkbSetDetectableAutoRepeat(out->impl_->display, True, nullptr);
    // The filter holds a bare pointer to the `Impl`, whose address stays the same when the owning
    // pointer is moved. Removal must pass the same function and pointer.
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
    // Xlib buffers requests; without a flush the keys could stay grabbed until something else
    // sends them.
    XFlush(impl_->display);
    gdk_window_remove_filter(gdk_get_default_root_window(), Impl::filter, impl_.get());
  });
}

Status X11Shortcuts::register_shortcut(const Shortcut& shortcut,
                                       std::function<void(bool pressed)> handler) {
  auto keys = x11_keys(shortcut);
  if (!keys) return fail(keys.error());
  const std::string name = to_string(shortcut);
  return call_on_ui([&]() -> Status {
    if (impl_->entries.contains(shortcut))
      return fail(fmt::format("shortcut {} is already registered", name));
    KeyCode keycode = XKeysymToKeycode(impl_->display, keys->keysym);
    if (keycode == 0) return fail(fmt::format("shortcut {}: the keyboard has no such key", name));
    // Different shortcuts can come to the same keys, as command+KeyC and control+KeyC do. X
    // reports no conflict when one client grabs a key twice, and the filter stops at its first
    // match, so the second handler would not be called.
    for (const auto& [other, entry] : impl_->entries) {
      if (entry.keycode == keycode && entry.modifiers == keys->modifiers) {
        return fail(fmt::format("shortcut {} has the keys of the registered shortcut {}", name,
                                to_string(other)));
      }
    }
    GdkDisplay* display = gdk_display_get_default();
    // A key held by another client comes back as an X error, which would end the process if it
    // were not trapped.
    gdk_x11_display_error_trap_push(display);
    // For a mask of 5 this grabs 5, 7, 21 and 23. Owner events are off, so the key is reported on
    // the root window, where the filter sits, even when the application's own window has the
    // focus.
    for (unsigned extra : kIgnored) {
      XGrabKey(impl_->display, keycode, keys->modifiers | extra, impl_->root, False, GrabModeAsync,
               GrabModeAsync);
    }
    // Grab requests have no reply; the round trip brings in their errors before the trap is
    // popped.
    XSync(impl_->display, False);
    if (gdk_x11_display_error_trap_pop(display) != 0) {
      // Some of the four grabs may have succeeded. Ungrabbing the others does no harm, as it
      // leaves another client's grabs alone.
      for (unsigned extra : kIgnored)
        XUngrabKey(impl_->display, keycode, keys->modifiers | extra, impl_->root);
      XFlush(impl_->display);
      return fail(fmt::format("shortcut {} is taken by another application", name));
    }
    impl_->entries.emplace(shortcut, Impl::Entry{keycode, keys->modifiers, std::move(handler)});
    return ok();
  });
}

Status X11Shortcuts::unregister_shortcut(const Shortcut& shortcut) {
  return call_on_ui([&]() -> Status {
    auto it = impl_->entries.find(shortcut);
    if (it == impl_->entries.end())
      return fail(fmt::format("shortcut {} is not registered", to_string(shortcut)));
    // Releases the same four combinations that were grabbed, while the entry still holds their
    // keycode and mask.
    for (unsigned extra : kIgnored)
      XUngrabKey(impl_->display, it->second.keycode, it->second.modifiers | extra, impl_->root);
    XFlush(impl_->display);
    impl_->entries.erase(it);
    return ok();
  });
}

// A copy in the map's order, not the order of registration; later changes do not show in it.
std::vector<Shortcut> X11Shortcuts::registered() const {
  return call_on_ui([&] {
    std::vector<Shortcut> out;
    for (const auto& [shortcut, entry] : impl_->entries) out.push_back(shortcut);
    return out;
  });
}

// Looks up the shortcut itself, not its keys, so false does not promise that registering it would
// succeed.
bool X11Shortcuts::is_registered(const Shortcut& shortcut) const {
  return call_on_ui([&] { return impl_->entries.contains(shortcut); });
}

}  // namespace vessa::framework::gtk
