/*
 * Connects the docked-mode commands to the setting and to the nest and restore runtimes, each
 * handler refusing other windows before it reads or changes anything. The setting is held twice,
 * in the page's store and as a flag in DesktopState, and a change goes through both in that order.
 * Nest and restore fetch the running application at call time and pass on the controller and
 * platform that arrive as command parameters.
 */
#include "windowing/docked_mode/commands.hpp"

#include <exception>
#include <memory>
#include <string>
#include <utility>

#include "app_authority/gates.hpp"
#include "app_lifecycle/commands.hpp"
#include "app_lifecycle/desktop_state.hpp"
#include "base/executor.hpp"
#include "command_table/commands.hpp"

namespace vessa::windowing::docked_mode {
namespace {

namespace ct = command_table;
namespace cmd = command_table::cmd;

constexpr std::string_view kMainWindow = "main";

ct::Outcome refused(const std::string& text) {
  return ct::Outcome::failure(nlohmann::json(text));
}

ct::Outcome answer(const Result<nlohmann::json>& result) {
  if (!result) return refused(result.error());
  return ct::Outcome::value(*result);
}

ct::Outcome set_docked(const Deps& deps, bool docked, app_lifecycle::DesktopState& desktop) {
  // The store first: a setting the store refused is not taken up.
  auto stored = deps.preload_dispatch(
      "storage", "setStorage", nlohmann::json::array({"default", "dockedModeEnabled", docked}));
  if (!stored) return refused(stored.error());
  auto flags = desktop.lock();
  // A lock failure is reported after the store has taken the new value, so the store and the flag
  // then differ.
  if (!flags) return refused(flags.error());
  (*flags)->docked = docked;
  return ct::Outcome::value(nullptr);
}

}  // namespace

Status register_commands(ct::Registry& registry, const Deps& deps) {
  auto own = deps;
  // Filled in before the block becomes constant, so the handlers can pass the monitor picker on
  // without testing it for empty.
  if (!own.active_monitor) own.active_monitor = active_monitor;
  // One constant copy is shared by the handlers and lives as long as the last of them, independent
  // of the caller's `deps`.
  auto shared = std::make_shared<const Deps>(std::move(own));

  using Get = cmd::window_get_docked;
  // Captures nothing: the flag is reached through the command's state parameter, and no
  // application is needed.
  if (auto s = registry.add<Get>([](Get::Params p, const ct::Call<Get>&) {
        if (auto gate = app_authority::require_command_window(p.caller, kMainWindow); !gate)
          return refused(gate.error());
        auto flags = p.state.get().lock();
        if (!flags) return refused(flags.error());
        return ct::Outcome::value((*flags)->docked);
      });
      !s)
    return s;
  using Set = cmd::window_set_docked;
  if (auto s = registry.add<Set>([shared](Set::Params p, const ct::Call<Set>&) {
        if (auto gate = app_authority::require_command_window(p.caller, kMainWindow); !gate)
          return refused(gate.error());
        return set_docked(*shared, p.docked, p.state.get());
      });
      !s)
    return s;
  using Nest = cmd::window_request_nest;
  if (auto s = registry.add<Nest>([shared](Nest::Params p, const ct::Call<Nest>&) {
        if (auto gate = app_authority::require_command_window(p.window, kMainWindow); !gate)
          return refused(gate.error());
        framework::App* app = shared->app ? shared->app() : nullptr;
        // Without a running application the answer is the executor's cancelled-task text, not the
        // text the window commands use.
        if (app == nullptr) return refused(std::string(base::kTaskCancelled));
        return answer(nest_main_window_runtime(*app, p.state.get(), p.backend.get(),
                                               shared->preload_dispatch, shared->active_monitor));
      });
      !s)
    return s;
  using Restore = cmd::window_request_restore;
  return registry.add<Restore>([shared](Restore::Params p, const ct::Call<Restore>&) {
    if (auto gate = app_authority::require_command_window(p.window, kMainWindow); !gate)
      return refused(gate.error());
    framework::App* app = shared->app ? shared->app() : nullptr;
    if (app == nullptr) return refused(std::string(base::kTaskCancelled));
    // The state parameter of this command is the docked icon controller, as in nest, so the
    // desktop flags have to come from the application's registry.
    auto desktop = app->state<app_lifecycle::DesktopState>();
    // Registered at start-up with the other shared states; missing is a fault of the wiring.
    if (!desktop) std::terminate();
    return answer(restore_docked_runtime(*app, p.state.get(), p.backend.get(), *desktop,
                                         shared->active_monitor));
  });
}

}  // namespace vessa::windowing::docked_mode
