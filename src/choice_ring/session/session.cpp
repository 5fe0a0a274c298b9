/*
 * Opens, resets and copies out the session record. Nothing here takes a lock, so callers must hold
 * the record's guard; a snapshot is a plain copy that can be turned into JSON after the guard is
 * released.
 */
#include "choice_ring/session/session.hpp"

#include <cmath>

namespace vessa::choice_ring {

std::string_view to_string(RingState state) {
  switch (state) {
    case RingState::Active:
      return "Active";
    case RingState::Deactivating:
      return "Deactivating";
    // Breaking out to the shared return also gives a value outside the enumerators a name.
    case RingState::Idle:
      break;
  }
  return "Idle";
}

nlohmann::json to_json(const RingSnapshot& snapshot) {
  return {{"state", to_string(snapshot.state)},
          {"healthy", snapshot.healthy},
          {"renderer_ready", snapshot.renderer_ready},
          {"heartbeat_seen", snapshot.heartbeat_seen},
          {"native_capture_started", snapshot.native_capture_started},
          {"screen_x", snapshot.screen_x},
          {"screen_y", snapshot.screen_y},
          {"generation", snapshot.generation}};
}

bool ChoiceRingController::activate(RingInstant now, double x, double y) {
  if (!std::isfinite(x) || !std::isfinite(y) || state != RingState::Idle) return false;
  state = RingState::Active;
  healthy = renderer_ready;
  heartbeat_seen = false;
  native_capture_started = false;
  activated_at = now;
  // Heartbeat age counts from the opening, so an unhealthy session without any heartbeat outlives
  // its 1.5 s limit just after now + 1.5 s.
  last_heartbeat_at = now;
  screen_x = x;
  screen_y = y;
  ++generation;
  return true;
}

void ChoiceRingController::release_reset() {
  state = RingState::Idle;
  healthy = false;
  heartbeat_seen = false;
  native_capture_started = false;
  activated_at.reset();
  last_heartbeat_at.reset();
}

RingSnapshot ChoiceRingController::snapshot() const {
  // Filled by position: keep the order of RingSnapshot's fields, since swapped flags would still
  // compile.
  return {state,    healthy,  renderer_ready, heartbeat_seen, native_capture_started,
          screen_x, screen_y, generation};
}

}  // namespace vessa::choice_ring
