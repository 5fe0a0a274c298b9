#pragma once

#include "app_authority/invocation.hpp"
#include "build_config/build_config.hpp"

namespace vessa::app_authority {

// The command handler the framework calls for every application command: the calling page must
// be a built-in page or lie on the authorised front origin before the dispatcher even looks at the
// name. A refusal is logged (WARN "security.app_command_origin_rejected" with `command`, `window`,
// `error`) and answered with its text; the dispatcher is not called.
InvocationHandler guard_app_invoke(
    InvocationHandler dispatcher,
    const build_config::BuildSettings& build = build_config::compiled_settings());

}  // namespace vessa::app_authority
