#pragma once

// The desktop calls the native platform makes, shaped like the macOS services they stand for
// (CoreGraphics event taps, the window list and the cursor; AppKit's workspace and running
// applications; Accessibility trust). Two desktops implement it: a simulated one that tests drive,
// and the X11 one under the GTK backend. Every call can fail.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/result.hpp"

namespace vessa::native::desktop {

// Mouse event types as CoreGraphics numbers them.
namespace event_type {
inline constexpr std::uint32_t kLeftMouseDown = 1;
inline constexpr std::uint32_t kLeftMouseUp = 2;
inline constexpr std::uint32_t kRightMouseDown = 3;
inline constexpr std::uint32_t kRightMouseUp = 4;
inline constexpr std::uint32_t kMouseMoved = 5;
inline constexpr std::uint32_t kLeftMouseDragged = 6;
inline constexpr std::uint32_t kRightMouseDragged = 7;
inline constexpr std::uint32_t kScrollWheel = 22;
inline constexpr std::uint32_t kOtherMouseDown = 25;
inline constexpr std::uint32_t kOtherMouseUp = 26;
inline constexpr std::uint32_t kOtherMouseDragged = 27;
// Pseudo-types a tap's callback receives when the system disabled the tap.
inline constexpr std::uint32_t kTapDisabledByTimeout = 0xFFFFFFFE;
inline constexpr std::uint32_t kTapDisabledByUserInput = 0xFFFFFFFF;
}  // namespace event_type

// Modifier flags of an event.
inline constexpr std::uint64_t kFlagControl = 0x40000;
inline constexpr std::uint64_t kFlagShift = 0x20000;
inline constexpr std::uint64_t kFlagOption = 0x80000;
inline constexpr std::uint64_t kFlagCommand = 0x100000;

// The fields of a mouse event the tap reads.
struct MouseEvent {
  // Global display points, origin top-left of the main display, y downwards.
  double x = 0;
  double y = 0;
  // Motion since the previous event.
  double delta_x = 0;
  double delta_y = 0;
  // 0 left, 1 right, 2 middle, 3 and up further buttons.
  std::int64_t button = 0;
  std::uint64_t flags = 0;
  bool operator==(const MouseEvent&) const = default;
};

// What a tap's callback answers for one event.
struct TapAnswer {
  enum class Kind { pass, swallow, replace };
  Kind kind = Kind::pass;
  // The event handed on in place of the original (replace only).
  MouseEvent replacement;

  static TapAnswer pass() { return {}; }
  static TapAnswer swallow() { return {Kind::swallow, {}}; }
  static TapAnswer replace(MouseEvent event) { return {Kind::replace, event}; }
  bool operator==(const TapAnswer&) const = default;
};

// Called on the thread whose run loop holds the tap, one event at a time, in the input path: it
// must answer quickly.
using TapCallback = std::function<TapAnswer(std::uint32_t type, const MouseEvent& event)>;

// A thread's run loop. `stop` may be called from any thread; a stop that arrives before `run`
// ends the next `run` at once, so a loop stopped early is never left running.
class RunLoop {
 public:
  virtual ~RunLoop() = default;
  // Runs the loop on the calling thread (its own) until stopped.
  virtual void run() = 0;
  virtual void stop() = 0;
};

// An installed event tap (CGEventTapCreate). Releasing it removes it from its run loop.
class EventTap {
 public:
  virtual ~EventTap() = default;
  // Adds the tap's run-loop source to the calling thread's run loop in the common modes; fails
  // when the source cannot be created.
  virtual Status add_to_current_run_loop() = 0;
  // CGEventTapEnable.
  virtual void enable(bool enabled) = 0;
};

struct Rect {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
  [[nodiscard]] bool contains(double px, double py) const {
    return px >= x && py >= y && px < x + width && py < y + height;
  }
  bool operator==(const Rect&) const = default;
};

// One on-screen window of the window list.
struct WindowInfo {
  // kCGWindowOwnerName when it is a string.
  std::optional<std::string> owner_name;
  // kCGWindowOwnerPID; 0 when absent.
  std::int32_t owner_pid = 0;
  // The owning application's bundle identifier, when the desktop knows it from the window.
  std::optional<std::string> bundle_identifier;
  // kCGWindowLayer.
  std::int32_t layer = 0;
  // kCGWindowBounds when readable.
  std::optional<Rect> bounds;
};

// A running application (NSRunningApplication).
struct RunningApplication {
  std::int32_t pid = 0;
  // Empty when the application has none.
  std::string bundle_identifier;
  bool operator==(const RunningApplication&) const = default;
};

// A CoreGraphics error code; 0 is success.
using CgError = std::int32_t;

// The reading of the cursor position through an event of the HID system state.
struct CursorReading {
  enum class Status { ok, no_event_source, no_event };
  Status status = Status::ok;
  double x = 0;
  double y = 0;
};

// A subscription to application activations; releasing it removes the observer.
class ActivationObserver {
 public:
  virtual ~ActivationObserver() = default;
};

class Desktop {
 public:
  virtual ~Desktop() = default;

  // AXIsProcessTrusted.
  virtual bool is_process_trusted() = 0;

  // CGEventTapCreate at the HID location, head insert, default (active) options, for the event
  // types whose bit (1 << type) is in `mask`. The error is the refusal.
  virtual Result<std::unique_ptr<EventTap>> create_event_tap(std::uint64_t mask,
                                                             TapCallback callback) = 0;
  // CFRunLoopGetCurrent: the calling thread's run loop, the same one every time on that thread.
  virtual std::shared_ptr<RunLoop> current_run_loop() = 0;

  // CGWindowListCopyWindowInfo of the on-screen windows without desktop elements, front to back.
  virtual Result<std::vector<WindowInfo>> window_list() = 0;

  // CGWarpMouseCursorPosition.
  virtual CgError warp_cursor(double x, double y) = 0;
  // CGAssociateMouseAndMouseCursorPosition.
  virtual CgError associate_mouse_and_cursor(bool associated) = 0;
  // CGDisplayHideCursor and CGDisplayShowCursor of the main display.
  virtual CgError hide_cursor() = 0;
  virtual CgError show_cursor() = 0;
  // CGEventCreate from a HID-state event source: the cursor's location.
  virtual CursorReading cursor_position() = 0;

  // NSWorkspace's frontmost application; none when the workspace reports none.
  virtual Result<std::optional<RunningApplication>> frontmost_application() = 0;
  // NSRunningApplication runningApplicationWithProcessIdentifier:.
  virtual Result<std::optional<RunningApplication>> running_application(std::int32_t pid) = 0;
  // activateWithOptions: NSApplicationActivateIgnoringOtherApps; false when the system refused.
  virtual Result<bool> activate_application(std::int32_t pid) = 0;
  // NSWorkspaceDidActivateApplicationNotification: `observer` runs on the thread that posts the
  // notice, once per activation.
  virtual Result<std::unique_ptr<ActivationObserver>> observe_activations(
      std::function<void(const RunningApplication&)> observer) = 0;
};

}  // namespace vessa::native::desktop
