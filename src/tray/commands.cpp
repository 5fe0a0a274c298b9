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
ct::Outcome hand_over(const ct::Call<C>& call, const CommandDeps& deps,
                      const std::function<Status(framework::App&)>& road) {
  if (auto gate = call.gate(); !gate) return ct::Outcome::failure(gate.error());
  framework::App* app = deps.app ? deps.app() : nullptr;
  if (!app) return ct::Outcome::failure(kNoApp);
  if (auto done = road(*app); !done) return ct::Outcome::failure(done.error());
  return ct::Outcome::value(nullptr);
}

}  // namespace

Status register_commands(command_table::Registry& registry, const CommandDeps& deps) {
  using Quit = cmd::app_quit;
  if (auto s = registry.add<Quit>([deps](Quit::Params, const ct::Call<Quit>& call) {
        return hand_over(call, deps, [](framework::App& app) {
          request_quit(app);
          return ok();
        });
      });
      !s)
    return s;
  using Relaunch = cmd::app_relaunch;
  if (auto s = registry.add<Relaunch>([deps](Relaunch::Params, const ct::Call<Relaunch>& call) {
        return hand_over(call, deps, [](framework::App& app) {
          request_restart(app);
          return ok();
        });
      });
      !s)
    return s;
  using Complete = cmd::onboarding_complete;
  return registry.add<Complete>([deps](Complete::Params, const ct::Call<Complete>& call) {
    return hand_over(call, deps, [](framework::App& app) -> Status {
      if (auto marked = launcher::mark_onboarding_complete(); !marked) return marked;
      request_restart(app);
      return ok();
    });
  });
}

}  // namespace vessa::tray
