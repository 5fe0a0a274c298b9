#pragma once

// The Choice Ring's page commands over its shared states: the main page's readiness report and
// its hand-off, and the readers of the records the ring commands take from pages.

#include <functional>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "base/result.hpp"
#include "choice_ring/assignment.hpp"
#include "choice_ring/handoff.hpp"
#include "choice_ring/session/session.hpp"
#include "command_table/commands.hpp"
#include "command_table/dispatcher.hpp"
#include "docked_geometry/docked_geometry.hpp"
#include "framework/app.hpp"
#include "native/events.hpp"
#include "ring_readiness/ring_readiness.hpp"

template <>
struct vessa::command_table::RecordType<vessa::command_table::records::RingReadinessState> {
  using type = vessa::ring_readiness::RingReadinessState;
};
template <>
struct vessa::command_table::RecordType<vessa::command_table::records::RingAssignment> {
  using type = vessa::choice_ring::assignment::RingAssignment;
};
template <>
struct vessa::command_table::RecordType<vessa::command_table::records::IconBounds> {
  using type = vessa::native::IconBounds;
};
template <>
struct vessa::command_table::StateType<vessa::command_table::states::RingReadinessState> {
  using type = vessa::ring_readiness::SharedRingReadiness;
};
template <>
struct vessa::command_table::StateType<vessa::command_table::states::NavigationHandoffState> {
  using type = vessa::choice_ring::NavigationHandoffState;
};
// The session record itself; the launch lifecycle drives the ring through its own seam instead.
template <>
struct vessa::command_table::StateType<vessa::command_table::states::ChoiceRingController> {
  using type = vessa::choice_ring::SharedChoiceRing;
};

namespace vessa::choice_ring::commands {

// Sends a page event to every window; a failure's text is the command's answer.
using Emit = std::function<Status(const std::string& event, const nlohmann::json& payload)>;

// The framework's own event emission to the running application ("task was cancelled" once it
// has gone).
Emit framework_emit(std::function<framework::App*()> app);

struct Deps {
  // The running application; its registry holds the states below.
  std::function<framework::App*()> app;
  // Empty: `framework_emit(app)`.
  Emit emit;
};

// Reads the records RingReadinessState, RingAssignment and IconBounds, provides the
// RingReadinessState and NavigationHandoffState states from the application's registry, and
// registers navigation_report_ring_readiness and navigation_mark_ring_handoff_ready; provides the
// ChoiceRingController state (the session record) and registers ring_set_healthy,
// ring_heartbeat, ring_set_virtual_position, ring_set_trigger_enabled, ring_activate,
// ring_deactivate and ring_watchdog. The first failing registration's status.
Status register_commands(command_table::Registry& registry, const Deps& deps);

}  // namespace vessa::choice_ring::commands
