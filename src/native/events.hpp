#pragma once

// What the native side observes and hands to the application: the events of the native input
// path, the docked icon's rectangle and the frontmost application.

#include <cmath>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace vessa::native {

// A rectangle of the docked icon in logical screen points.
struct IconBounds {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
  bool operator==(const IconBounds&) const = default;
};

// The desktop's coordinate range in logical points. The window systems place and size windows in
// whole 32-bit numbers; a rectangle inside ±2^30, centred, travelled or grown by the icon's own
// size, stays inside them.
inline constexpr double kDesktopCoordinateLimit = 1073741824.0;
inline constexpr std::string_view kIconBoundsOutOfRange =
    "docked icon bounds lie outside the desktop's coordinate range";
inline constexpr std::string_view kPointerOutOfRange =
    "docked icon pointer coordinates lie outside the desktop's coordinate range";

// False for NaN as well.
inline bool within_desktop_range(double value) {
  return std::fabs(value) <= kDesktopCoordinateLimit;
}
inline bool within_desktop_range(const IconBounds& b) {
  return within_desktop_range(b.x) && within_desktop_range(b.y) && within_desktop_range(b.width) &&
         within_desktop_range(b.height);
}

// The answer of the frontmost-application question.
struct FrontmostApplication {
  // Empty when the application has none.
  std::string bundle_identifier;
  std::int32_t pid = 0;
  bool operator==(const FrontmostApplication&) const = default;
};

// Which docked-icon animation ended; written "nest" and "restore" on the page.
enum class DockedIconOperation { Nest, Restore };
std::string_view wire_word(DockedIconOperation operation);

namespace events {

// A ring trigger was recognised at this global screen point over an allowed application.
struct Activate {
  double x = 0;
  double y = 0;
  bool operator==(const Activate&) const = default;
};
// The virtual cursor of the open ring moved to this point (ring origin plus the clamped offset).
struct MouseMove {
  double x = 0;
  double y = 0;
  bool operator==(const MouseMove&) const = default;
};
// Left, right and middle button pressed while the ring is open.
struct Confirm {
  bool operator==(const Confirm&) const = default;
};
struct Back {
  bool operator==(const Back&) const = default;
};
struct Dismiss {
  bool operator==(const Dismiss&) const = default;
};
// The native side ended a stale or broken capture on its own.
struct SelfRecovery {
  bool operator==(const SelfRecovery&) const = default;
};
// The user dropped the docked icon: `y_percent` in 0..1, `is_left` when it belongs on the left.
struct DockedIconDragEnd {
  double y_percent = 0;
  bool is_left = false;
  bool operator==(const DockedIconDragEnd&) const = default;
};
// A nest or restore animation ended; `error` is absent on success.
struct DockedIconAnimationFinished {
  std::optional<std::string> error;
  DockedIconOperation operation = DockedIconOperation::Nest;
  bool operator==(const DockedIconAnimationFinished&) const = default;
};

}  // namespace events

// One observation of the native side; moved, not shared.
using NativeEvent = std::variant<events::Activate, events::MouseMove, events::Confirm, events::Back,
                                 events::Dismiss, events::SelfRecovery, events::DockedIconDragEnd,
                                 events::DockedIconAnimationFinished>;

// The one receiver of native events, called on the thread "kestro-native-events", one event at a
// time; it must be safe to call from that thread and must not install a sink itself.
using NativeEventSink = std::function<void(NativeEvent)>;

// A short description for logs and test failures: "Activate(10, 20)", "Confirm", ...
std::string describe(const NativeEvent& event);

}  // namespace vessa::native
