#pragma once

// The ring page's action command: `ring_renderer_action`, answered on an async worker over the
// session record and the native platform the table injects (the loop thread stays free for the
// windows the action shows and the events it sends).

#include <functional>

#include "base/result.hpp"
#include "choice_ring/actions/roads.hpp"
#include "choice_ring/commands/commands.hpp"
#include "command_table/dispatcher.hpp"
#include "framework/app.hpp"

namespace vessa::choice_ring::actions {

struct Deps {
  // The running application; its registry holds the assignment and hand-off states.
  std::function<framework::App*()> app;
  // Empty: `commands::framework_emit(app)`.
  commands::Emit emit;
  // The session's close and its return to an assignment's origin.
  SessionRoads roads;
};

// Registers `ring_renderer_action`: from the "choice-ring" window only ("command is restricted to
// the {} window"), then `carry_out_renderer_action`; answers null or the refusal's text.
Status register_commands(command_table::Registry& registry, const Deps& deps);

}  // namespace vessa::choice_ring::actions
