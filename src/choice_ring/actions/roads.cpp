/*
 * Binds each entry to the matching session function itself, so a copied or stored table holds no
 * session state of its own.
 */
#include "choice_ring/actions/roads.hpp"

namespace vessa::choice_ring::actions {

SessionRoads session_roads() {
  SessionRoads roads;
  roads.activate = activation::activate_ring_runtime_with_assignment;
  roads.release_input = cursor::release_choice_ring_input;
  roads.deactivate = commands::deactivate_ring_runtime;
  roads.return_to_origin = commands::return_to_assignment_origin;
  return roads;
}

}  // namespace vessa::choice_ring::actions
