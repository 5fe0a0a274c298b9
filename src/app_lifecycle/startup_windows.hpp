#pragma once

// The first windows after the connectivity phase: the hidden Choice Ring window when the front
// answers, then exactly one of main, migration setup, onboarding or announcement, online or on a
// built-in offline page, with the ring's start-up gate closed while a start-up window is in the
// way.

#include <functional>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "framework/app.hpp"
#include "launcher/launcher.hpp"

namespace vessa::app_lifecycle {

// Opens the first window for `kind`. `show` is false when the process was launched at login.
// Answers true only on the main-window path with the front online: the main window then exists
// hidden behind the resource splash and the splash is closed.
Result<bool> open_startup_windows(framework::App& app, launcher::LauncherKind kind,
                                  bool front_online, bool show);
// The same at the front the start-up probed (the other form takes `launcher::front_url`).
Result<bool> open_startup_windows(framework::App& app, launcher::LauncherKind kind,
                                  bool front_online, bool show, const std::string& front);
// The same with the launcher asked only once the Choice Ring window is there: `choose_kind` runs
// after the ring window was created or reused, so a ring failure ends the step before anything
// the launcher's choice does (the migration check may record a file).
Result<bool> open_startup_windows(framework::App& app,
                                  const std::function<launcher::LauncherKind()>& choose_kind,
                                  bool front_online, bool show, const std::string& front);

// False when one of the process arguments is exactly "--autostart".
bool show_startup_windows(const std::vector<std::string>& process_args);

}  // namespace vessa::app_lifecycle
