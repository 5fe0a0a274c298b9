#pragma once

// The desktop on an X11 display, under the GTK backend.
//
// - Ring triggers: passive button grabs on the root window in synchronous mode for the middle
//   and the right button (any modifiers). The tap's answer decides the frozen press: swallowed,
//   the pointer is thawed and the press and its release come only to the tap; passed, the press
//   is replayed to the window under the pointer, which also gets the release.
// - Capture: detaching the cursor takes an active pointer grab, so every motion and button comes
//   to the tap and none to a window. A motion's delta is its position minus the point the cursor
//   was parked at, after which the cursor is warped back there. Nothing can be passed on while
//   grabbed: a release without its press, or a button 8 and up, is lost. Buttons 4 to 7 are the
//   wheel.
// - Cursor hiding is the XFixes extension's.
// - The window list is `_NET_CLIENT_LIST_STACKING`, else the root's children (a server without
//   window manager), front to back; a window's WM_CLASS class is its bundle identifier, its
//   instance its owner name, `_NET_WM_PID` its process; dock-type windows are owned by "Dock".
// - The frontmost application owns `_NET_ACTIVE_WINDOW`, else the input focus; activation notices
//   come from changes of either. Accessibility trust is always granted.
//
// - Points: X speaks device pixels, the desktop's callers the points the toolkit lays windows out
//   in. Every position, motion, window rectangle and warp target crosses here, divided or
//   multiplied by the screen's scale: the one scale GTK gives every monitor of an X screen
//   (`GDK_SCALE`, else the settings manager's window scale), read when the desktop is made.
//
// The tap, its run loop and the capture grab use a display connection of the tap's own thread;
// the queries share one connection of the desktop.

#include <memory>
#include <string>

#include "base/result.hpp"
#include "native/desktop/desktop.hpp"

namespace vessa::native::desktop {

// Opens the display named `display` (empty: the DISPLAY environment value). The error is
// "cannot open X display {}" with the name.
Result<std::shared_ptr<Desktop>> make_x11_desktop(const std::string& display = "");

}  // namespace vessa::native::desktop
