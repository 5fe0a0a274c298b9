#pragma once

// What the X11 desktop's files share: display connections with their atoms, the error trap and
// the window queries. Only the X11 desktop includes it.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "base/thread_annotations.hpp"
#include "native/desktop/desktop.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xfixes.h>
// Xlib's macros that collide with the project's names.
#undef Status
#undef Bool

namespace vessa::native::desktop::x11 {

inline constexpr CgError kFailure = 1000;  // kCGErrorFailure

// One connection to the display, with the atoms the desktop reads. X errors on it are trapped
// (see `trapped`) instead of ending the process.
class Connection {
 public:
  // None when the display cannot be opened.
  static std::unique_ptr<Connection> open(const std::string& name);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  Display* display() const { return display_; }
  ::Window root() const { return root_; }

  Atom client_list_stacking = 0;
  Atom active_window = 0;
  Atom wm_pid = 0;
  Atom wm_window_type = 0;
  Atom wm_window_type_dock = 0;

 private:
  explicit Connection(Display* display);
  Display* display_;
  ::Window root_;
};

// Runs `requests` and answers the code of the first X error they raised on this thread (0:
// none). Waits for the server to have handled them.
int trapped(Connection& connection, const std::function<void()>& requests);

// The top-level windows front to back: the window manager's stacking list, else the root's
// children. With `viewable_only`, only those mapped and drawn.
std::vector<::Window> top_windows(Connection& connection, bool viewable_only);
// What the window list reports of one window; none when the window is gone.
std::optional<WindowInfo> window_info(Connection& connection, ::Window window);
// The application a window belongs to: the nearest window up to the top level that names its
// class; none when the window is gone or is the root.
std::optional<RunningApplication> application_of_window(Connection& connection, ::Window window);
// The application owning the active window, else the focused window; none when neither is.
std::optional<RunningApplication> frontmost(Connection& connection);
// The application with a top-level window of that process.
std::optional<RunningApplication> application_of(Connection& connection, std::int32_t pid);

// The scale GTK gives every monitor of an X screen, read as GTK reads it when it starts: GDK_SCALE
// when set (a whole number, 1 when not a positive one), else the settings manager's
// "Gdk/WindowScalingFactor", else 1.
double screen_scale(Connection& connection);

class ThreadLoop;

// What the desktop and the taps of its threads share.
struct TapShared {
  // The display every connection opens.
  std::string display_name;
  // Tells the run loops of one desktop from another's on a thread.
  std::uint64_t id = 0;
  // Device pixels per point, set before the desktop is shared and never changed.
  double scale = 1;
  base::Mutex mutex;
  // Where the cursor was last warped, in device pixels: the capture parks it there.
  double origin_x GUARDED_BY(mutex) = 0;
  double origin_y GUARDED_BY(mutex) = 0;
  // The run loop of the newest tap, which the capture grab is taken on.
  std::weak_ptr<ThreadLoop> tap_loop GUARDED_BY(mutex);
};

// The calling thread's run loop for this desktop, the same one on every call.
std::shared_ptr<RunLoop> current_run_loop(const std::shared_ptr<TapShared>& shared);
// A tap on the calling thread's connection: the trigger grabs are in place when it returns.
Result<std::unique_ptr<EventTap>> create_event_tap(const std::shared_ptr<TapShared>& shared,
                                                   std::uint64_t mask, TapCallback callback);
// Releases (true) or takes (false) the capture grab, on the newest tap's thread.
CgError associate(TapShared& shared, bool associated);

}  // namespace vessa::native::desktop::x11
