/*
 * Connects six page commands to the docked icon's controller and the native platform. A handler
 * first checks that the call comes from the window it belongs to, and refusals are answered as
 * JSON strings. The two begins take a generation under the controller's lock, release it, ask the
 * platform to act, and cancel that generation if the platform fails; the page hands the number
 * back to the matching finish. The click instead looks up its state in the running application and
 * leaves the sequence to `click_docked_icon`.
 */
#include "choice_ring/docked_icon/commands/commands.hpp"

#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "app_authority/gates.hpp"
#include "app_lifecycle/commands.hpp"
#include "base/executor.hpp"
#include "choice_ring/commands/commands.hpp"
#include "choice_ring/docked_icon/operations.hpp"
#include "command_table/app_state.hpp"
#include "command_table/commands.hpp"
#include "command_table/params.hpp"

namespace vessa::choice_ring::docked_icon::commands {
namespace {

namespace ct = command_table;
namespace cmd = command_table::cmd;

constexpr std::string_view kMainWindow = "main";
constexpr std::string_view kIconWindow = "docked-icon";

ct::Outcome refused(const std::string& text) {
  return ct::Outcome::failure(nlohmann::json(text));
}

// The lock is held until `fn` has built its answer, so `fn` should stay a short transition or
// copy. A poisoned lock becomes a refusal and `fn` does not run.
template <typename Fn>
ct::Outcome answer_locked(SharedDockedIconController& shared, Fn&& fn) {
  auto controller = shared.lock();
  if (!controller) return refused(controller.error());
  return fn(**controller);
}

// A finish of the main page's own travel: the snapshot after the change.
ct::Outcome finish(SharedDockedIconController& shared,
                   Status (DockedIconController::*transition)(std::uint64_t),
                   std::uint64_t generation) {
  // Transition and snapshot share one lock, so the answer shows the state this finish produced and
  // not a change made by another caller in between.
  return answer_locked(shared, [&](DockedIconController& c) {
    if (auto s = (c.*transition)(generation); !s) return refused(s.error());
    return ct::Outcome::value(c.snapshot());
  });
}

// A begin of the main page's own travel: the new generation, undone by `cancel` when the
// platform's step fails.
ct::Outcome begin(SharedDockedIconController& shared, Result<std::uint64_t> began,
                  const std::function<Status()>& step,
                  Status (DockedIconController::*cancel)(std::uint64_t)) {
  // The begin has already run and released its lock by now. If it was refused, `step` is not
  // called, so the platform does nothing and there is no cycle to cancel.
  if (!began) return refused(began.error());
  // `step()` runs here without the controller's lock. If the begin took generation 4 and the step
  // fails, the cancel is tried with 4; should another begin have taken 5 meanwhile, that cancel is
  // refused and the newer cycle stays.
  if (auto s = cancel_unless(step(), shared, cancel, *began); !s) return refused(s.error());
  return ct::Outcome::value(*began);
}

template <typename T>
std::shared_ptr<T> registered(framework::App& app) {
  return app.state<T>();
}

ct::Outcome click(const Deps& deps) {
  // An unset `app` function and one that answers null are treated alike: the click is refused with
  // the cancelled-task text.
  framework::App* app = deps.app ? deps.app() : nullptr;
  if (app == nullptr) return refused(std::string(base::kTaskCancelled));
  // These shared pointers keep the objects alive until the click returns, which matters because
  // `DockedIconParts` holds references only.
  auto controller = registered<SharedDockedIconController>(*app);
  auto platform = registered<native::NativePlatform>(*app);
  auto desktop = registered<app_lifecycle::DesktopState>(*app);
  auto ring = registered<app_lifecycle::ChoiceRingController>(*app);
  // Each is registered at start-up (the native platform once setup has made it); one missing is
  // answered as the commands beside this one answer state that was never registered.
  constexpr std::string_view command = cmd::docked_icon_surface_click::name;
  // All four are checked before anything moves, so a missing one leaves the icon and the
  // controller as they were. The ring is needed only at the very end, yet it is checked here for
  // the same reason.
  if (!controller) return refused(ct::state_not_managed_error("state", command));
  if (!platform) return refused(ct::state_not_managed_error("backend", command));
  if (!desktop) return refused(ct::state_not_managed_error("desktop", command));
  if (!ring) return refused(ct::state_not_managed_error("ring", command));
  if (auto s =
          click_docked_icon({*app, *controller, *platform, *desktop, deps.preload_dispatch}, *ring);
      !s)
    return refused(s.error());
  return ct::Outcome::value(nullptr);
}

}  // namespace

Status register_commands(ct::Registry& registry, const Deps& deps) {
  // `deps` is only borrowed for this call, while the click handler runs later, so the handler
  // shares ownership of a copy.
  auto shared = std::make_shared<const Deps>(deps);
  if (auto s = ct::provide_app_state<ct::states::DockedIconController>(registry, deps.app); !s)
    return s;

  using BeginNest = cmd::docked_icon_begin_nest;
  // The bounds reach the platform only after `begin_nest` has accepted them, because a refusal
  // ends `begin` before its step.
  if (auto s = registry.add<BeginNest>([](BeginNest::Params p, const ct::Call<BeginNest>&) {
        if (auto gate = app_authority::require_command_window(p.window, kMainWindow); !gate)
          return refused(gate.error());
        auto& controller = p.state.get();
        const native::IconBounds bounds = p.bounds.get();
        // The lambda exists to limit the guard `c`: it is released on return, before the platform
        // call, and `cancel_unless` can then take the lock again.
        auto began = [&]() -> Result<std::uint64_t> {
          auto c = controller.lock();
          if (!c) return fail(c.error());
          return (*c)->begin_nest(bounds);
        }();
        auto& platform = p.backend.get();
        return begin(
            controller, began, [&] { return platform.start_docked_icon(bounds); },
            &DockedIconController::cancel_nest);
      });
      !s)
    return s;
  using FinishNest = cmd::docked_icon_finish_nest;
  // The page must pass the number its begin answered. After a begin that answered 3, a finish with
  // 3 succeeds while that nest is still running, and one with 2 is refused as stale.
  if (auto s = registry.add<FinishNest>([](FinishNest::Params p, const ct::Call<FinishNest>&) {
        if (auto gate = app_authority::require_command_window(p.window, kMainWindow); !gate)
          return refused(gate.error());
        return finish(p.state.get(), &DockedIconController::finish_nest, p.generation);
      });
      !s)
    return s;
  using BeginRestore = cmd::docked_icon_begin_restore;
  // Mirrors the nest, with no rectangle to pass. A platform failure puts the controller back to
  // Docked, not MainWindow, since the icon was docked when the restore began.
  if (auto s =
          registry.add<BeginRestore>([](BeginRestore::Params p, const ct::Call<BeginRestore>&) {
            if (auto gate = app_authority::require_command_window(p.window, kMainWindow); !gate)
              return refused(gate.error());
            auto& controller = p.state.get();
            auto began = [&]() -> Result<std::uint64_t> {
              auto c = controller.lock();
              if (!c) return fail(c.error());
              return (*c)->begin_restore();
            }();
            auto& platform = p.backend.get();
            return begin(
                controller, began, [&] { return platform.restore_docked_icon(); },
                &DockedIconController::cancel_restore);
          });
      !s)
    return s;
  using FinishRestore = cmd::docked_icon_finish_restore;
  if (auto s =
          registry.add<FinishRestore>([](FinishRestore::Params p, const ct::Call<FinishRestore>&) {
            if (auto gate = app_authority::require_command_window(p.window, kMainWindow); !gate)
              return refused(gate.error());
            return finish(p.state.get(), &DockedIconController::finish_restore, p.generation);
          });
      !s)
    return s;
  using DragEnd = cmd::docked_icon_surface_drag_end;
  // The drop goes straight to the platform. The controller's state, bounds and generation are not
  // involved, and success answers null.
  if (auto s = registry.add<DragEnd>([](DragEnd::Params p, const ct::Call<DragEnd>&) {
        if (auto gate = app_authority::require_command_window(p.window, kIconWindow); !gate)
          return refused(gate.error());
        if (auto dropped = p.backend.get().finish_docked_icon_drag(p.screen_x, p.screen_y);
            !dropped)
          return refused(dropped.error());
        return ct::Outcome::value(nullptr);
      });
      !s)
    return s;
  using Click = cmd::docked_icon_surface_click;
  // Unlike the other five handlers, this one takes no state from its parameters; it uses them only
  // for the window check and finds the rest through `shared`.
  return registry.add<Click>([shared](Click::Params p, const ct::Call<Click>&) {
    if (auto gate = app_authority::require_command_window(p.window, kIconWindow); !gate)
      return refused(gate.error());
    return click(*shared);
  });
}

}  // namespace vessa::choice_ring::docked_icon::commands
