#pragma once

#include <memory>

#include "update_framework/startup.hpp"
#include "updater/runtime.hpp"

// The update framework's start-up hooks of the shell: the first run is only told on standard
// error; a restart after an applied update records the version that came up as the relaunch
// evidence of this launch; an install the apply helper could not complete is logged
// ("updater.install_failed") and shown in the update info as "update install failed: {}", where
// this launch's deferrals leave it until the updater moves on.
namespace vessa::updater {

update_framework::StartupHooks velopack_hooks(std::shared_ptr<UpdaterRuntime> updater);

}  // namespace vessa::updater
