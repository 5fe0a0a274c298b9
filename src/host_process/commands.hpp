#pragma once

// The page commands `restart_after_update` (the resource splash reopens a host the user closed
// for an update) and `query` (the main window's allow-listed process query). Each tests its
// window first, then its argument, then works on the blocking pool.

#include "base/result.hpp"
#include "command_table/dispatcher.hpp"

namespace vessa::host_process {

Status register_commands(command_table::Registry& registry);

}  // namespace vessa::host_process
