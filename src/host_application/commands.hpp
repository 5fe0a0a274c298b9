#pragma once

// The main window's page command `open_host_application`: the window, then the host word, then
// the choice of bundle and project and the launch on the blocking pool. Texts: "Adobe launch is
// restricted to the main window", "host application must be ppro or aeft", or the launch's.

#include "base/result.hpp"
#include "command_table/dispatcher.hpp"

namespace vessa::host_application {

Status register_commands(command_table::Registry& registry);

}  // namespace vessa::host_application
