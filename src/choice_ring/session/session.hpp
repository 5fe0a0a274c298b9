#pragma once

// The Choice Ring session that the ring page and the native platform share: one record per
// process behind one lock (the ring state lock), the copy of it that ring commands answer, and the
// ring page's own state (whether it reported itself ready, and a "ring:show" waiting for that).

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/result.hpp"
#include "base/sync.hpp"

namespace vessa::choice_ring {

// The monotonic clock of sessions: the executor's timer clock, so tests move it by hand.
using RingInstant = std::chrono::steady_clock::time_point;

inline constexpr std::string_view kRingStatePoisoned = "ring state poisoned";
inline constexpr std::string_view kRendererStatePoisoned = "ring renderer state poisoned";

// Idle: no session, the only state a session opens from. Active: the ring is shown at a point.
// Deactivating: being closed in two steps; open for opening, not active for heartbeats.
enum class RingState { Idle, Active, Deactivating };

// "Idle", "Active", "Deactivating".
std::string_view to_string(RingState state);

// The session as answered to pages (the record without its instants).
struct RingSnapshot {
  RingState state = RingState::Idle;
  bool healthy = false;
  bool renderer_ready = false;
  bool heartbeat_seen = false;
  bool native_capture_started = false;
  double screen_x = 0;
  double screen_y = 0;
  std::uint64_t generation = 0;
  bool operator==(const RingSnapshot&) const = default;
};

// {"state", "healthy", "renderer_ready", "heartbeat_seen", "native_capture_started", "screen_x",
// "screen_y", "generation"}: snake_case keys, unlike the shell's other records.
nlohmann::json to_json(const RingSnapshot& snapshot);

// The session record. Only `activate` opens a session; every road out applies `release_reset`.
struct ChoiceRingController {
  std::optional<RingInstant> activated_at;       // none until opened, and after a release
  std::optional<RingInstant> last_heartbeat_at;  // opening, a heartbeat, a healthy report
  double screen_x = 0;                           // the session's point (where the ring opened)
  double screen_y = 0;
  std::uint64_t generation = 0;  // sessions opened since the process started
  bool healthy = false;          // the ring page is healthy in this session
  bool renderer_ready = false;   // the ring page's last health report; outlives sessions
  bool heartbeat_seen = false;
  bool native_capture_started = false;
  RingState state = RingState::Idle;
  // When the kill switch last released the ring, until the user's own next trigger: pages may not
  // open the ring again meanwhile (for a while), or a misbehaving page would take the pointer back
  // at once. Outlives sessions.
  std::optional<RingInstant> kill_switch_released_at;

  // Opens a session at (x, y): false, changing nothing, for a point that is not finite or a
  // session that is not Idle. Otherwise Active, healthy = renderer_ready, both instants `now`,
  // the point kept, the flags cleared and the generation one higher.
  bool activate(RingInstant now, double x, double y);

  // Idle; healthy, heartbeat_seen and native_capture_started false; both instants cleared. The
  // point, renderer_ready and the generation stay.
  void release_reset();

  [[nodiscard]] RingSnapshot snapshot() const;
};

// The one session record of the process (the first of the registered states), behind its lock.
// The lock is held only for short sections: never across a platform call, an emit, a log write,
// a window request, the emergency release or another lock.
class SharedChoiceRing {
 public:
  using Guard = base::Poisonable<ChoiceRingController>::Guard;

  // Fails with "ring state poisoned" when an earlier holder ended by exception.
  Result<Guard> lock() { return record_.lock(kRingStatePoisoned); }

 private:
  base::Poisonable<ChoiceRingController> record_;
};

// The ring page's state: `ready` is set by its healthy report and cleared when the ring window is
// built and whenever its page starts loading; `buffered_show` is a "ring:show" payload kept until
// the page reports healthy, then sent and emptied, and dropped with a new window or page load.
struct RendererState {
  bool ready = false;
  std::optional<nlohmann::json> buffered_show;

  // A new ring page (window built, page load started): unready, nothing waiting for it.
  void page_started() {
    ready = false;
    buffered_show.reset();
  }
};

class SharedRendererState {
 public:
  using Guard = base::Poisonable<RendererState>::Guard;

  // Fails with "ring renderer state poisoned" when an earlier holder ended by exception.
  Result<Guard> lock() { return state_.lock(kRendererStatePoisoned); }

 private:
  base::Poisonable<RendererState> state_;
};

}  // namespace vessa::choice_ring
