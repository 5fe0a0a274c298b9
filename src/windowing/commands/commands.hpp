#pragma once

// The window commands of the front: pin the main window above the others, show, hide or focus
// it, move it to another page of the authorised front; the onboarding window may pin, show, hide
// and focus itself. All run synchronously on the loop thread.
//
// Gates, checked first:
//   main only ("command is restricted to the main window"): window_is_pinned, window_toggle_pin,
//     window_navigate;
//   main or onboarding ("window lifecycle command is restricted to main or onboarding"):
//     window_set_pin, window_toggle_visibility, window_focus.
// Texts: "desktop state poisoned", "main Vessa window is not available", "visibility status must
// be hide, show, or toggle", "invalid navigation URL: {}", "remote front navigation cannot target
// a bundled page", the front origin check's own text, and the framework's texts unchanged.
//
// Events, to every window: "electron:pinnedStateChanged" (the new pinned value) and
// "electron:window-shown" {"source": "renderer"} when the main window is shown here.

#include <functional>

#include "app_lifecycle/desktop_state.hpp"
#include "base/result.hpp"
#include "command_table/dispatcher.hpp"
#include "framework/app.hpp"

namespace vessa::windowing::commands {

// The one writer of the pinned flag. Already at `pinned`: answered at once, nothing else. Else
// the main window's always-on-top property, then the flag, then "electron:pinnedStateChanged";
// a failed emission fails the call with the window and the flag already changed.
Result<bool> set_pin_state(framework::App& app, app_lifecycle::DesktopState& desktop, bool pinned);

// The monitor window placement works on: under the cursor (a cursor that cannot be read is
// passed over), else the primary one, else the first listed; "no monitor is available".
Result<framework::Monitor> active_monitor(framework::App& app);

struct Deps {
  // The running application; null answers "the application is not running".
  std::function<framework::App*()> app;
};

// Provides the DesktopState command state from the running application's registry: the one
// provider of it, which docked mode's commands read too.
Status provide_desktop_state(command_table::Registry& registry,
                             std::function<framework::App*()> app);

// Provides the DesktopState state from the application's registry and registers the six
// window_* commands above and onboarding_redirect_to_front (window "onboarding": the hidden
// Choice Ring window at the effective front, then the onboarding window navigated to the
// configured onboarding page; "onboarding window is not available" when it has gone). The first
// failing registration's status.
Status register_commands(command_table::Registry& registry, const Deps& deps);

}  // namespace vessa::windowing::commands
