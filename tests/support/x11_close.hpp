#pragma once

// Playing the window manager on the test's X display: finding a top-level window by its title and
// sending the close message a click on its close button sends. Include after the project's
// headers: Xlib's macros (Status, None, …) are taken away again here.

#include <string>

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#undef Status

namespace vessa::test {

// The top-level X window titled `title`; 0 while there is none.
inline ::Window find_window(Display* display, const char* title) {
  ::Window root = 0, parent = 0, *children = nullptr, found = 0;
  unsigned count = 0;
  if (!XQueryTree(display, DefaultRootWindow(display), &root, &parent, &children, &count)) return 0;
  for (unsigned i = 0; i < count && !found; ++i) {
    char* name = nullptr;
    if (XFetchName(display, children[i], &name) && name) {
      if (std::string(name) == title) found = children[i];
      XFree(name);
    }
  }
  if (children) XFree(children);
  return found;
}

// What a window manager sends when the user clicks the close button.
inline void send_delete_window(Display* display, ::Window window) {
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = window;
  event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
  event.xclient.data.l[1] = CurrentTime;
  XSendEvent(display, window, False, NoEventMask, &event);
  XFlush(display);
}

}  // namespace vessa::test
