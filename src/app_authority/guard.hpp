#pragma once

#include "build_config/build_config.hpp"
#include "framework/channel.hpp"

namespace vessa::app_authority {

// The command handler the framework calls for every application command: the calling page must
// be a built-in page or lie on the authorised front origin before the dispatcher even looks at the
// name. A refusal is logged (WARN "security.app_command_origin_rejected" with `command`, `window`,
// `error`) and answered with its text; the dispatcher is not called. The page is the one the call
// carries, parsed when the call was admitted.
framework::CommandHandler guard_app_invoke(
    framework::CommandHandler dispatcher,
    const build_config::BuildSettings& build = build_config::compiled_settings());

}  // namespace vessa::app_authority
