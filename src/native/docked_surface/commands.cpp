/*
 * Registers one drag-move command whose handler checks the calling window before it touches the
 * backend, so a refused window never moves the icon; either error becomes a failed outcome, and
 * success carries only null.
 */
#include "native/docked_surface/commands.hpp"

#include "app_authority/gates.hpp"
#include "app_lifecycle/commands.hpp"
#include "command_table/commands.hpp"

namespace vessa::native::docked_surface {

namespace ct = command_table;

Status register_commands(ct::Registry& registry) {
  using Move = ct::cmd::docked_icon_surface_drag_move;
  return registry.add<Move>([](Move::Params p, const ct::Call<Move>&) {
    if (auto gate = app_authority::require_command_window(p.window, "docked-icon"); !gate)
      return ct::Outcome::failure(gate.error());
    if (auto moved = p.backend.get().move_docked_icon(p.screen_x, p.screen_y); !moved)
      return ct::Outcome::failure(moved.error());
    return ct::Outcome::value(nullptr);
  });
}

}  // namespace vessa::native::docked_surface
