#pragma once

// The roads into and out of a Choice Ring session that the ring page's actions and the native
// events take. They are the session's own operations; the application hands them over when it
// wires the ring, so these handlers never reach around the session for them.

#include <functional>

#include "base/result.hpp"
#include "choice_ring/session/activation.hpp"
#include "choice_ring/session/release.hpp"
#include "framework/app.hpp"
#include "native/events.hpp"

namespace vessa::choice_ring::actions {

struct SessionRoads {
  // Opens a session (the one activation path).
  std::function<decltype(activation::activate_ring_runtime_with_assignment)> activate;
  // Hands the mouse back, logging the stop when capture had started.
  std::function<decltype(cursor::release_choice_ring_input)> release_input;
  // The normal close, in any state.
  std::function<decltype(commands::deactivate_ring_runtime)> deactivate;
  // Ends an assignment session at the item it came from.
  std::function<decltype(commands::return_to_assignment_origin)> return_to_origin;
};

// The session's own operations.
SessionRoads session_roads();

// Finishes a nest or restore travel of the docked icon as its controller does it.
using CompleteDockedIconAnimation =
    std::function<Status(framework::App& app, const native::events::DockedIconAnimationFinished&)>;

}  // namespace vessa::choice_ring::actions
