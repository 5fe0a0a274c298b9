#pragma once

// The test's own X connection beside the desktop under test: windows of their own classes and
// processes, what they receive, and XTest as the user's mouse and keyboard. Included after the
// GTK harness too, which has taken Xlib's type macros away already.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/eventually.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>
// Xutil and XTest declare with Xlib's `Bool` and `Status`, which the GTK harness, when included
// first, has taken away; they are lent back for those two headers only.
#if !defined(Bool)
#define Bool int
#define Status int
#endif
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#undef Status
#undef Bool

namespace vessa::native::test {

inline constexpr std::int32_t kPremierePid = 4101;
inline constexpr std::int32_t kFinderPid = 4102;

// The test's own connection: it opens the windows, reads what they get and drives the mouse.
class Screen {
 public:
  Screen() : display_(XOpenDisplay(nullptr)) {}
  ~Screen() {
    if (display_) XCloseDisplay(display_);
  }
  Screen(const Screen&) = delete;
  Screen& operator=(const Screen&) = delete;

  [[nodiscard]] bool open() const { return display_ != nullptr; }

  ::Window open_window(const char* bundle, std::int32_t pid, int x, int y, int width, int height,
                       bool dock = false) {
    ::Window root = DefaultRootWindow(display_);
    ::Window window = XCreateSimpleWindow(display_, root, x, y, static_cast<unsigned>(width),
                                          static_cast<unsigned>(height), 0, 0, 0);
    std::string instance = std::string(bundle).substr(std::string(bundle).rfind('.') + 1);
    XClassHint hint{instance.data(), const_cast<char*>(bundle)};
    XSetClassHint(display_, window, &hint);
    long pid_value = pid;
    XChangeProperty(display_, window, XInternAtom(display_, "_NET_WM_PID", False), XA_CARDINAL, 32,
                    PropModeReplace, reinterpret_cast<unsigned char*>(&pid_value), 1);
    if (dock) {
      long type = static_cast<long>(XInternAtom(display_, "_NET_WM_WINDOW_TYPE_DOCK", False));
      XChangeProperty(display_, window, XInternAtom(display_, "_NET_WM_WINDOW_TYPE", False),
                      XA_ATOM, 32, PropModeReplace, reinterpret_cast<unsigned char*>(&type), 1);
    }
    XSelectInput(display_, window, ButtonPressMask | ButtonReleaseMask | StructureNotifyMask);
    XMapRaised(display_, window);
    XEvent event;
    EXPECT_TRUE(vessa::test::eventually([&] {
      XSync(display_, False);
      return XCheckTypedWindowEvent(display_, window, MapNotify, &event);
    }));
    return window;
  }

  void move_to(int x, int y) {
    XTestFakeMotionEvent(display_, -1, x, y, CurrentTime);
    XSync(display_, False);
  }
  void move_by(int dx, int dy) {
    XTestFakeRelativeMotionEvent(display_, dx, dy, CurrentTime);
    XSync(display_, False);
  }
  void click(unsigned button, KeySym modifier = NoSymbol) {
    KeyCode key = modifier == NoSymbol ? 0 : XKeysymToKeycode(display_, modifier);
    if (key) XTestFakeKeyEvent(display_, key, True, CurrentTime);
    XTestFakeButtonEvent(display_, button, True, CurrentTime);
    XTestFakeButtonEvent(display_, button, False, CurrentTime);
    if (key) XTestFakeKeyEvent(display_, key, False, CurrentTime);
    XSync(display_, False);
  }
  // A request the server refuses: the attributes of a window that does not exist.
  void refused_request() {
    XWindowAttributes attributes{};
    XGetWindowAttributes(display_, 1, &attributes);
    XSync(display_, False);
  }
  // Becomes the screen's settings manager, announcing GTK's window scale after a string setting
  // (which a reader must step over).
  void announce_window_scale(std::uint32_t scale) {
    std::vector<unsigned char> data = {0 /* LSBFirst */, 0, 0, 0};
    auto card32 = [&](std::uint32_t v) {
      for (int i = 0; i < 4; ++i) data.push_back(static_cast<unsigned char>(v >> (8 * i)));
    };
    auto name = [&](unsigned char type, const std::string& text) {
      data.insert(data.end(), {type, 0, static_cast<unsigned char>(text.size()), 0});
      data.insert(data.end(), text.begin(), text.end());
      data.resize((data.size() + 3) & ~std::size_t{3});
      card32(0);  // the setting's serial
    };
    card32(0);  // serial
    card32(2);  // settings
    name(1, "Net/ThemeName");
    card32(8);
    for (char c : std::string("Adwaita!")) data.push_back(static_cast<unsigned char>(c));
    name(0, "Gdk/WindowScalingFactor");
    card32(scale);
    ::Window manager =
        XCreateSimpleWindow(display_, DefaultRootWindow(display_), 0, 0, 1, 1, 0, 0, 0);
    Atom settings = XInternAtom(display_, "_XSETTINGS_SETTINGS", False);
    XChangeProperty(display_, manager, settings, settings, 8, PropModeReplace, data.data(),
                    static_cast<int>(data.size()));
    XSetSelectionOwner(display_, XInternAtom(display_, "_XSETTINGS_S0", False), manager,
                       CurrentTime);
    XSync(display_, False);
  }
  // Where the server has the pointer, in its own (device) pixels.
  std::pair<int, int> pointer() {
    ::Window root = 0;
    ::Window child = 0;
    int x = 0;
    int y = 0;
    int wx = 0;
    int wy = 0;
    unsigned mask = 0;
    XQueryPointer(display_, DefaultRootWindow(display_), &root, &child, &x, &y, &wx, &wy, &mask);
    return {x, y};
  }
  // Where the server has the top-level window titled `title`, in device pixels: {x, y, width,
  // height}; empty when no mapped top-level has that title.
  std::vector<int> window_titled(const std::string& title) {
    XSync(display_, False);
    ::Window root = 0;
    ::Window parent = 0;
    ::Window* children = nullptr;
    unsigned count = 0;
    if (!XQueryTree(display_, DefaultRootWindow(display_), &root, &parent, &children, &count))
      return {};
    std::vector<int> found;
    for (unsigned i = 0; i < count && found.empty(); ++i) {
      char* name = nullptr;
      XWindowAttributes attributes{};
      if (XFetchName(display_, children[i], &name) && name && title == name &&
          XGetWindowAttributes(display_, children[i], &attributes) &&
          attributes.map_state == IsViewable)
        found = {attributes.x, attributes.y, attributes.width, attributes.height};
      if (name) XFree(name);
    }
    if (children) XFree(children);
    return found;
  }
  void focus(::Window window) {
    XSetInputFocus(display_, window, RevertToParent, CurrentTime);
    XSync(display_, False);
  }

  // Clicks the left button where the pointer is, over `window`, and answers the buttons the
  // window got before that click: as X keeps the order, all that was sent to it earlier.
  std::vector<std::string> buttons_before_a_left_click(::Window window) {
    click(Button1);
    std::vector<std::string> got;
    EXPECT_TRUE(vessa::test::eventually([&] {
      XSync(display_, False);
      XEvent event;
      while (XCheckWindowEvent(display_, window, ButtonPressMask | ButtonReleaseMask, &event)) {
        got.push_back(fmt::format("{} {}", event.type == ButtonPress ? "press" : "release",
                                  event.xbutton.button));
      }
      return got.size() >= 2 && got.back() == "release 1";
    }));
    if (got.size() >= 2) got.resize(got.size() - 2);
    return got;
  }

 private:
  Display* display_;
};

}  // namespace vessa::native::test
