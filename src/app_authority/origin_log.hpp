#pragma once

#include <string_view>

namespace vessa::app_authority {

// The refusal record of the command guard: WARN "security.app_command_origin_rejected" from the
// process "vessa" with exactly the text fields `command`, `window` and `error`. Never fails.
void log_origin_rejection(std::string_view command, std::string_view window,
                          std::string_view error);

}  // namespace vessa::app_authority
