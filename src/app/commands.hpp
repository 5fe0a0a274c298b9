#pragma once

#include "base/result.hpp"
#include "build_config/build_config.hpp"
#include "command_table/dispatcher.hpp"

namespace vessa::app {

// What the shell's own command bodies need.
struct Deps {
  build_config::BuildSettings build = build_config::compiled_settings();
};

// Registers the bodies the shell answers itself: `health` and the developer hand-over status
// `migration_request_dev_handover`.
Status register_commands(command_table::Registry& registry, const Deps& deps);

}  // namespace vessa::app
