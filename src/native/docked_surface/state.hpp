#pragma once

// What the docked icon's operations, its travel animation and its proximity loop share: the
// window and event path, the animation generation and guard, and the surface state. Every
// rectangle and point is in desktop logical points (x right, y down).

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/executor.hpp"
#include "base/sync.hpp"
#include "base/thread_annotations.hpp"
#include "framework/app.hpp"
#include "native/events.hpp"
#include "native/queue.hpp"

namespace vessa::native::docked_surface {

using Clock = std::chrono::steady_clock;

// The side of the monitor the icon belongs to; "left" and "right" on the page.
enum class DockSide { left = 0, right = 1 };
std::string_view wire_word(DockSide side);

// The payload of "docked-icon:state": how the page draws the icon.
struct RenderState {
  std::string mode;  // "travel", "drag" or "docked"
  double opacity = 1.0;
  double px = 0;  // lean toward the cursor
  double py = 0;
  DockSide side = DockSide::left;
  double t = 0;  // reveal, 0 to 1
  bool operator==(const RenderState&) const = default;
};
// {"mode", "opacity", "px", "py", "side", "t"}.
nlohmann::json to_json(const RenderState& state);

struct SurfaceState {
  std::optional<IconBounds> bounds;  // the last rectangle of a drag move or a docked pose
  std::optional<Clock::time_point> hold_until;
  double hold_reveal = 0;  // the reveal kept at least until `hold_until`
  double offset_x = 0;     // the last px, py and t sent
  double offset_y = 0;
  double reveal = 0;
  bool docked = false;  // the proximity loop acts only while docked
  bool dragging = false;
  bool ignoring_cursor = true;
  DockSide side = DockSide::left;
};

struct Unit {};

inline constexpr std::string_view kStatePoisoned = "docked icon surface state poisoned";
inline constexpr std::string_view kGuardPoisoned = "docked icon animation guard poisoned";
inline constexpr double kIconSize = 76;

// The timers of the travels and the proximity loop. Closing it drops what is pending and refuses
// what comes later, so a task that outlives the surface schedules nothing more.
class Runtime {
 public:
  explicit Runtime(std::shared_ptr<base::TimerClock> clock);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;
  // Runs `job` on the runtime's worker after `delay` by the clock; dropped once closed.
  void after(Clock::duration delay, std::function<void()> job);
  // Drops pending jobs and waits for a running one.
  void close();

 private:
  base::Mutex mutex_;
  bool closed_ GUARDED_BY(mutex_) = false;
  base::Executor executor_;
};

// One set of references shared by the surface, each travel and the proximity loop, so that a
// travel may outlive the operation that started it.
struct Shared {
  framework::App* app = nullptr;
  framework::Window window;
  NativeEventDispatcher events;
  // Raised by every operation that takes the icon over; a travel stops once it differs from its
  // own. Sequentially consistent: the raise is the cancellation signal.
  std::shared_ptr<std::atomic<std::uint64_t>> generation;
  // Taken only on the application loop thread, by the operations that change the pose or the
  // generation and by each travel frame: a window call made under it then runs inline and never
  // waits for a loop that waits for the guard. Order: the guard before the state.
  std::shared_ptr<base::Poisonable<Unit>> animation_lock;
  std::shared_ptr<base::Poisonable<SurfaceState>> state;
  // The time of poses, frames and proximity passes; the runtime's timers run on it too.
  std::shared_ptr<base::TimerClock> clock;
  std::shared_ptr<Runtime> runtime;
};

}  // namespace vessa::native::docked_surface
