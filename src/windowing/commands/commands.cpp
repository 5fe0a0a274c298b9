/*
 * Answers the page's window commands: a handler passes a gate on the calling window, fetches the
 * running application, then works on windows through the framework and turns a failed step into
 * the command's failure text. The pinned flag lives in the shared DesktopState; its lock is held
 * for one read or write at a time and is released before the framework is called. Steps run in
 * order without rollback, so a failure halfway leaves the earlier ones in effect.
 */
#include "windowing/commands/commands.hpp"

#include <optional>
#include <string>

#include <fmt/format.h>

#include "app_authority/front_authority.hpp"
#include "app_authority/gates.hpp"
#include "app_authority/renderer.hpp"
#include "command_table/app_state.hpp"
#include "command_table/commands.hpp"
#include "url/url.hpp"
#include "windowing/builders/builders.hpp"

namespace vessa::windowing::commands {
namespace {

namespace ct = command_table;
namespace cmd = command_table::cmd;
using framework::App;
using framework::CallingWindow;
using framework::Window;

constexpr const char* kMain = "main";
constexpr const char* kOnboarding = "onboarding";
constexpr const char* kNoApp = "the application is not running";
constexpr const char* kMainMissing = "main Vessa window is not available";
constexpr const char* kLifecycleGate =
    "window lifecycle command is restricted to main or onboarding";
constexpr const char* kBadStatus = "visibility status must be hide, show, or toggle";

Result<Window> main_window(App& app) {
  auto main = app.get_window(kMain);
  if (!main) return fail(kMainMissing);
  return *main;
}

Status lifecycle_gate(const CallingWindow& caller) {
  if (caller.label == kMain || caller.label == kOnboarding) return ok();
  return fail(kLifecycleGate);
}

// The window a lifecycle command acts on: the main window for "main", the caller itself for
// "onboarding".
Result<Window> lifecycle_target(App& app, const CallingWindow& caller) {
  if (caller.label == kMain) return main_window(app);
  // Any label but "main" ends up here, so lifecycle_gate must have run first. The handle is made
  // from the label without a lookup, so this branch does not report a missing window itself.
  return Window(&app, caller.label);
}

// Hands back a copy, so the lock is free again when set_pin_state takes it to write.
Result<bool> pinned_now(app_lifecycle::DesktopState& desktop) {
  auto flags = desktop.lock();
  if (!flags) return fail(flags.error());
  return (*flags)->pinned;
}

Status show_and_focus(const Window& window) {
  if (auto shown = window.show(); !shown) return shown;
  return window.focus();
}

// The status word is reduced to one flag: "show" gives true, "hide" gives false, and "toggle"
// gives the opposite of the current visibility, so a visible window is hidden. Any other word
// fails before the window is changed.
Result<bool> toggle_visibility(App& app, const CallingWindow& caller, const std::string& status) {
  auto target = lifecycle_target(app, caller);
  if (!target) return fail(target.error());
  bool show = status == "show";
  if (status == "toggle") {
    auto visible = target->is_visible();
    if (!visible) return fail(visible.error());
    show = !*visible;
  } else if (!show && status != "hide") {
    return fail(kBadStatus);
  }
  if (show) {
    if (auto shown = show_and_focus(*target); !shown) return fail(shown.error());
    // The onboarding window is shown without an event. For the main window a failed emission fails
    // the command although the window is already on screen.
    if (target->label() == kMain) {
      if (auto emitted = app.emit("electron:window-shown", {{"source", "renderer"}}); !emitted)
        return fail(emitted.error());
    }
  } else if (auto hidden = target->hide(); !hidden) {
    return fail(hidden.error());
  }
  // Read back from the window after the change, so the page gets the state the framework reports
  // and not the one it asked for.
  return target->is_visible();
}

Status navigate_main(App& app, const std::string& text) {
  auto parsed = url::Url::parse(text);
  if (!parsed) return fail(fmt::format("invalid navigation URL: {}", parsed.error()));
  // Tested before the authorisation check, so a bundled page gets its own refusal text whatever
  // that check would answer.
  if (app_authority::is_trusted_local_renderer_url(*parsed))
    return fail("remote front navigation cannot target a bundled page");
  if (auto authorized = app_authority::require_authorized_renderer_url(*parsed); !authorized)
    return authorized;
  auto main = main_window(app);
  if (!main) return fail(main.error());
  // The parsed form is navigated to, not the caller's text, so the address loaded is the one the
  // two checks saw.
  return main->navigate(parsed->href());
}

ct::Outcome answer(const Result<bool>& result) {
  if (!result) return ct::Outcome::failure(result.error());
  return ct::Outcome::value(*result);
}

ct::Outcome answer_null(const Status& result) {
  if (!result) return ct::Outcome::failure(result.error());
  return ct::Outcome::value(nullptr);
}

// Runs `body` on the running application after the gate; "the application is not running"
// without one.
template <typename Body>
auto with_app(const Deps& deps, const CallingWindow& caller, Status (*gate)(const CallingWindow&),
              Body body) -> ct::Outcome {
  // The gate comes before the lookup, so a wrong window gets the gate's text even when no
  // application is running. An empty `deps.app` counts as no application, because calling an empty
  // std::function would throw. The body runs before this returns, which is why the handlers may
  // capture their parameters by reference.
  if (auto passed = gate(caller); !passed) return ct::Outcome::failure(passed.error());
  App* app = deps.app ? deps.app() : nullptr;
  if (!app) return ct::Outcome::failure(kNoApp);
  return body(*app);
}

Status main_gate(const CallingWindow& caller) {
  return app_authority::require_command_window(caller, kMain);
}

// The onboarding page hands over to the front: the hidden ring window first, so the page can
// open the ring at once, then the onboarding page of that front.
Status redirect_onboarding_to_front(App& app) {
  // Read once, so the ring window and the onboarding page come from the same front.
  const std::string front = app_authority::effective_front_url();
  if (auto ring = builders::ensure_choice_ring_window(app, front); !ring) return fail(ring.error());
  auto onboarding_url = app_authority::configured_onboarding_url(front);
  if (!onboarding_url) return fail(onboarding_url.error());
  // Looked up only after the ring window exists; when the onboarding window has gone, the ring
  // window stays.
  auto onboarding = app.get_window(kOnboarding);
  if (!onboarding) return fail("onboarding window is not available");
  return onboarding->navigate(onboarding_url->href());
}

}  // namespace

Result<bool> set_pin_state(App& app, app_lifecycle::DesktopState& desktop, bool pinned) {
  auto current = pinned_now(desktop);
  if (!current) return fail(current.error());
  // Returns before the main window is looked up, so asking for the state already held succeeds
  // even when that window is missing.
  if (*current == pinned) return pinned;
  auto main = main_window(app);
  if (!main) return fail(main.error());
  // The window changes before the flag: if this call fails, the flag still matches the window.
  if (auto layered = main->set_always_on_top(pinned); !layered) return fail(layered.error());
  {
    // The enclosing block ends the lock before the event is emitted, so code reached by the
    // emission can take it.
    auto flags = desktop.lock();
    if (!flags) return fail(flags.error());
    (*flags)->pinned = pinned;
  }
  if (auto emitted = app.emit("electron:pinnedStateChanged", pinned); !emitted)
    return fail(emitted.error());
  return pinned;
}

Result<framework::Monitor> active_monitor(App& app) {
  if (auto cursor = app.cursor_position()) {
    // The cursor comes in physical pixels, so the monitor holding it is found by its physical
    // rectangle: its logical one lies elsewhere on a scaled screen.
    auto monitors = app.available_monitors();
    // A monitor list that cannot be read ends the search with an error, while an unreadable cursor
    // only moves on to the primary monitor.
    if (!monitors) return fail(monitors.error());
    for (const auto& monitor : *monitors) {
      const double left = monitor.x;
      const double top = monitor.y;
      // The left and top edges belong to the monitor, the right and bottom ones do not, so
      // neighbours never both match. With two 1920-wide monitors at x = 0 and x = 1920, a cursor
      // at 1920 fails 1920 < 1920 on the first and passes 1920 >= 1920 on the second.
      if (cursor->x >= left && cursor->y >= top && cursor->x < left + monitor.width &&
          cursor->y < top + monitor.height) {
        return monitor;
      }
    }
  }
  // Also reached when the cursor was read but lies on none of the listed monitors.
  auto primary = app.primary_monitor();
  if (!primary) return fail(primary.error());
  // The lookup can succeed and still hold no monitor, hence the second test and the double
  // dereference.
  if (*primary) return **primary;
  auto listed = app.available_monitors();
  if (!listed) return fail(listed.error());
  if (listed->empty()) return fail("no monitor is available");
  return listed->front();
}

Status provide_desktop_state(ct::Registry& registry, std::function<App*()> app) {
  return ct::provide_app_state<ct::states::DesktopState>(registry, std::move(app));
}

Status register_commands(ct::Registry& registry, const Deps& deps) {
  if (auto s = provide_desktop_state(registry, deps.app); !s) return s;

  using IsPinned = cmd::window_is_pinned;
  // The handlers keep their own copy of `deps`, because they run long after the reference passed
  // to this function may have ended.
  if (auto s = registry.add<IsPinned>([deps](IsPinned::Params p, const ct::Call<IsPinned>&) {
        return with_app(deps, p.caller, main_gate,
                        [&](App&) { return answer(pinned_now(p.state.get())); });
      });
      !s)
    return s;

  using TogglePin = cmd::window_toggle_pin;
  if (auto s = registry.add<TogglePin>([deps](TogglePin::Params p, const ct::Call<TogglePin>&) {
        return with_app(deps, p.caller, main_gate, [&](App& app) {
          auto current = pinned_now(p.state.get());
          if (!current) return ct::Outcome::failure(current.error());
          // set_pin_state compares again under its own lock; with the flag false this asks for
          // true, so the call goes on to the window.
          return answer(set_pin_state(app, p.state.get(), !*current));
        });
      });
      !s)
    return s;

  using SetPin = cmd::window_set_pin;
  if (auto s = registry.add<SetPin>([deps](SetPin::Params p, const ct::Call<SetPin>&) {
        return with_app(deps, p.caller, lifecycle_gate, [&](App& app) {
          if (p.caller.label == kMain) return answer(set_pin_state(app, p.state.get(), p.pinned));
          // The onboarding window's pin is its own: no flag, no event.
          if (auto layered = Window(&app, p.caller.label).set_always_on_top(p.pinned); !layered)
            return ct::Outcome::failure(layered.error());
          return ct::Outcome::value(p.pinned);
        });
      });
      !s)
    return s;

  using Visibility = cmd::window_toggle_visibility;
  if (auto s = registry.add<Visibility>([deps](Visibility::Params p, const ct::Call<Visibility>&) {
        return with_app(deps, p.caller, lifecycle_gate, [&](App& app) {
          return answer(toggle_visibility(app, p.caller, p.status));
        });
      });
      !s)
    return s;

  using Navigate = cmd::window_navigate;
  if (auto s = registry.add<Navigate>([deps](Navigate::Params p, const ct::Call<Navigate>&) {
        return with_app(deps, p.caller, main_gate,
                        [&](App& app) { return answer_null(navigate_main(app, p.url)); });
      });
      !s)
    return s;

  using Redirect = cmd::onboarding_redirect_to_front;
  if (auto s = registry.add<Redirect>([deps](Redirect::Params, const ct::Call<Redirect>& call) {
        // This command asks the gate that comes with the call: main_gate would refuse the
        // onboarding window, and lifecycle_gate would let the main window in as well. The
        // application is therefore fetched here and not through with_app.
        if (auto gate = call.gate(); !gate) return ct::Outcome::failure(gate.error());
        App* app = deps.app ? deps.app() : nullptr;
        if (!app) return ct::Outcome::failure(kNoApp);
        return answer_null(redirect_onboarding_to_front(*app));
      });
      !s)
    return s;

  using Focus = cmd::window_focus;
  return registry.add<Focus>([deps](Focus::Params p, const ct::Call<Focus>&) {
    return with_app(deps, p.caller, lifecycle_gate, [&](App& app) {
      // Focus is given without a show() first, unlike show_and_focus.
      auto target = lifecycle_target(app, p.caller);
      if (!target) return ct::Outcome::failure(target.error());
      return answer_null(target->focus());
    });
  });
}

}  // namespace vessa::windowing::commands
