#pragma once

// The native platform as the rest of the shell sees it: one shared object, used from any thread,
// for everything done with the mouse outside the shell's own windows and with the docked-icon
// window. The docked-icon half is a surface built by its own module and handed in.

#include <functional>
#include <memory>
#include <utility>

#include "base/result.hpp"
#include "framework/app.hpp"
#include "native/events.hpp"
#include "native/queue.hpp"

namespace vessa::native {

class NativePlatform {
 public:
  virtual ~NativePlatform() = default;

  // 1. Installs the one sink; a later call replaces it. Events sent while none is installed are
  // dropped, not kept.
  virtual void set_event_sink(NativeEventSink sink) = 0;
  // 2. (Re)starts the event tap; fails while the Accessibility permission is missing.
  virtual Status rearm_ring_hook() = 0;
  // 3. The cursor's global screen position.
  virtual Result<std::pair<double, double>> current_cursor_position() = 0;
  // 4. Starts native capture of the cursor at the global screen point.
  virtual Status activate_ring(double x, double y) = 0;
  // 5. Ends native capture; never fails, safe to repeat.
  virtual void deactivate_ring() = 0;
  // 6. The ring renderer's health; true also stamps the heartbeat.
  virtual void set_ring_healthy(bool healthy) = 0;
  // 7. The trigger gate; closing it clears the trigger press latches.
  virtual void set_ring_trigger_gate(bool open) = 0;
  // 8. The virtual cursor's offset from the ring origin.
  virtual void set_virtual_position(double x, double y) = 0;
  // 9, 10. The two triggers; never fail.
  virtual Status set_middle_click_enabled(bool enabled) = 0;
  virtual Status set_cmd_right_click_enabled(bool enabled) = 0;
  // 11. Brings back the application that was frontmost when the ring opened.
  virtual Status reactivate_previous_app() = 0;
  // 12 to 18. The docked icon.
  virtual Status start_docked_icon(const IconBounds& bounds) = 0;
  virtual Status restore_docked_icon() = 0;
  virtual Status start_docked_nest(const IconBounds& from, const IconBounds& to) = 0;
  virtual Status start_docked_restore(const IconBounds& from, const IconBounds& to) = 0;
  virtual void cancel_docked_animation() = 0;
  virtual Status move_docked_icon(double x, double y) = 0;
  virtual Status finish_docked_icon_drag(double x, double y) = 0;
  // 19. The frontmost application, refreshing the foreground cache.
  virtual Result<FrontmostApplication> frontmost_app() = 0;

  // Whether an event-tap thread is recorded and still running: a tap thread that ended on its
  // own (a refused re-creation) counts as none, so the Accessibility watcher arms it again.
  virtual bool ring_hook_running() = 0;
};

// The docked-icon window and its animations as the platform drives them. Built once by the
// platform's construction (which creates and configures the "docked-icon" window and starts the
// proximity loop); released with the platform, which cancels and hides first.
class DockedSurface {
 public:
  virtual ~DockedSurface() = default;
  // Shows the icon at the rectangle.
  virtual Status start_docked_icon(const IconBounds& bounds) = 0;
  // Hides the icon.
  virtual Status restore_docked_icon() = 0;
  virtual Status start_docked_nest(const IconBounds& from, const IconBounds& to) = 0;
  virtual Status start_docked_restore(const IconBounds& from, const IconBounds& to) = 0;
  // Supersedes a running animation; it then sends nothing.
  virtual void cancel_animation() = 0;
  virtual Status move_during_drag(double x, double y) = 0;
  // Ends a drag, places the icon and sends DockedIconDragEnd.
  virtual Status finish_drag(double x, double y) = 0;
  // Hides the window (release).
  virtual Status hide() = 0;
};

// Builds the surface over the application's "docked-icon" window; its events go through the
// dispatcher. The error is the construction's text ("failed to configure docked icon
// presentation: {}", ...).
using DockedSurfaceFactory = std::function<Result<std::unique_ptr<DockedSurface>>(
    framework::App& app, NativeEventDispatcher dispatcher)>;

}  // namespace vessa::native
