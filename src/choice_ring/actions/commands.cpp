/*
 * Binds the ring page's action command to the command table: a call passes the window check, then
 * the lookup of the application and its two states, and only then runs the action, the first
 * failure's text becoming the refusal.
 */
#include "choice_ring/actions/commands.hpp"

#include <memory>
#include <string>
#include <utility>

#include "app_authority/gates.hpp"
#include "app_lifecycle/commands.hpp"
#include "base/executor.hpp"
#include "choice_ring/actions/renderer_action.hpp"
#include "framework/state.hpp"

namespace vessa::choice_ring::actions {
namespace {

namespace ct = command_table;
using Action = ct::cmd::ring_renderer_action;

ct::Outcome refused(const std::string& text) {
  return ct::Outcome::failure(nlohmann::json(text));
}

ct::Outcome renderer_action(const Deps& deps, Action::Params p) {
  if (auto s = app_authority::require_command_window(p.window, "choice-ring"); !s)
    return refused(s.error());
  // Looked up on each call, so an application that has gone since registration is answered as a
  // cancelled task.
  framework::App* app = deps.app ? deps.app() : nullptr;
  if (app == nullptr) return refused(base::kTaskCancelled);
  auto assignments = app->state<assignment::RingAssignmentState>();
  if (!assignments) return refused(framework::state_not_managed_text("assignment", Action::name));
  auto handoff = app->state<NavigationHandoffState>();
  if (!handoff) return refused(framework::state_not_managed_text("handoff", Action::name));
  // The parts hold references, so they must not outlive this call.
  RendererActionParts parts{*app,     p.state.get(), p.backend.get(), *assignments,
                            *handoff, deps.roads,    deps.emit};
  if (auto s = carry_out_renderer_action(parts, p.action, p.payload); !s) return refused(s.error());
  return ct::Outcome::value(nullptr);
}

}  // namespace

Status register_commands(command_table::Registry& registry, const Deps& deps) {
  auto own = deps;
  // `carry_out_renderer_action` calls emit without testing for an empty one, so the default is set
  // before the copy becomes const and shared.
  if (!own.emit) own.emit = commands::framework_emit(own.app);
  auto shared = std::make_shared<const Deps>(std::move(own));
  return registry.add<Action>([shared](Action::Params p, const ct::Call<Action>&) {
    return renderer_action(*shared, std::move(p));
  });
}

}  // namespace vessa::choice_ring::actions
