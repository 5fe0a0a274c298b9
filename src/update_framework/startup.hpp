#pragma once

#include <functional>
#include <optional>
#include <string>

#include "semver/semver.hpp"
#include "update_framework/manager.hpp"

// The framework's start-up routine, run first thing in the application: it tells the
// application whether this launch is the first after an installation or a restart after an
// applied update, each with the installed version.
namespace vessa::update_framework {

struct StartupHooks {
  std::function<void(const semver::Version&)> first_run;
  std::function<void(const semver::Version&)> restarted;
  // The apply helper could not install an update since the last start: its reason.
  std::function<void(const std::string&)> install_failed;
};

// Reads and clears the hook variable the apply helper (restart) or an installer (first run) set,
// so the application's own children never inherit it; takes the apply helper's install failure
// record, if one was left, and calls the install-failed hook with its reason; then calls the
// matching hook with the installed version. A process that is not an installed application
// calls none.
void run_startup(const StartupHooks& hooks, std::optional<Locator> locator = std::nullopt);

}  // namespace vessa::update_framework
