#pragma once

// The host setup commands that read where an Adobe host stands and drive its preparation one step
// at a time, and the main front's Adobe folder requests:
// - `host_setup_runtime_status`, `host_setup_installation_status`, `host_setup_prepare_resources`,
//   `host_setup_ensure_access`, `host_setup_install_extension`, `host_setup_save_directory`: the
//   host setup window gate, then the work on the blocking pool; a work error reaches the page
//   unchanged, a failed worker answers the command's "... worker failed: {}" text;
// - `host_setup_preparation_status`: the gate, then the configuration status answered at once as
//   {"supported": true} or {"supported": false, "message": "Adobe setup resources are unavailable
//   in the active App Resource: {}"}, both successful answers;
// - `adobe_directory_access`: the main front gate, then "Adobe directory access arguments exceed
//   64 KiB" when "args" is longer than 65,536 bytes of compact JSON, then the Adobe request
//   dispatch on the blocking pool.
// Nothing here keeps state or excludes a second call: any exclusion is the work's own.

#include "base/result.hpp"
#include "command_table/dispatcher.hpp"

namespace vessa::host_setup_commands {

inline constexpr std::size_t kMaxDirectoryAccessArgsBytes = 65'536;

Status register_status_commands(command_table::Registry& registry);

}  // namespace vessa::host_setup_commands
