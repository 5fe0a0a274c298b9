/*
 * Registers three page commands that end or restart the application. Each passes through
 * hand_over, which checks the calling window, finds the running application and only then calls
 * the command's road, turning the first error into the answer.
 */
#include "tray/commands.hpp"

#include "command_table/commands.hpp"
#include "launcher/state.hpp"
#include "tray/tray.hpp"

namespace vessa::tray {
namespace {

namespace ct = command_table;
namespace cmd = command_table::cmd;

constexpr const char* kNoApp = "the application is not running";

// The gate, then `road` on the running application; null once it has been handed over.
template <typename C>
ct::Outcome hand_over(const ct::Call<C>& call, const Deps& deps,
                      const std::function<Status(framework::App&)>& road) {
  // The gate comes first, so a refused window gets the gate's text whether or not an application
  // is running.
  if (auto gate = call.gate(); !gate) return ct::Outcome::failure(gate.error());
  framework::App* app = deps.app ? deps.app() : nullptr;
  if (!app) return ct::Outcome::failure(kNoApp);
  if (auto done = road(*app); !done) return ct::Outcome::failure(done.error());
  return ct::Outcome::value(nullptr);
}

// A command whose body is one road of the tray, answered null once handed over.
template <typename C>
Status add_road(command_table::Registry& registry, const Deps& deps,
                Status (*road)(framework::App&)) {
  // The handler holds its own copy of deps, since it is called after register_commands has
  // returned.
  return registry.add<C>([deps, road](typename C::Params, const ct::Call<C>& call) {
    return hand_over(call, deps, road);
  });
}

Status quit(framework::App& app) {
  // Nothing comes back from the request, so a second quit while one is under way is also answered
  // with null.
  request_quit(app);
  return ok();
}

Status relaunch(framework::App& app) {
  request_restart(app);
  return ok();
}

Status complete_onboarding(framework::App& app) {
  // Marked before the restart is requested: a failed write returns here and the application keeps
  // running.
  if (auto marked = launcher::mark_onboarding_complete(); !marked) return marked;
  request_restart(app);
  return ok();
}

}  // namespace

Status register_commands(command_table::Registry& registry, const Deps& deps) {
  if (auto s = add_road<cmd::app_quit>(registry, deps, quit); !s) return s;
  if (auto s = add_road<cmd::app_relaunch>(registry, deps, relaunch); !s) return s;
  return add_road<cmd::onboarding_complete>(registry, deps, complete_onboarding);
}

}  // namespace vessa::tray
