#pragma once

// The gate of every host setup command of the onboarding pages: the onboarding window on the
// configured front, a host of exactly "ppro" or "aeft", and the page of that very host (the
// onboarding URL's "hosts/premiere" or "hosts/after-effects", trailing slashes allowed, no query
// and no fragment, not even an empty one).
//
// Texts: the onboarding front gate's, "Adobe setup host must be ppro or aeft", the framework's
// text for an unreadable page URL, the onboarding URL's, "invalid Adobe setup route: {}" and
// "Adobe setup for {} is restricted to its onboarding host route".

#include <string_view>

#include "base/result.hpp"
#include "build_config/build_config.hpp"
#include "framework/channel.hpp"

namespace vessa::host_setup_commands {

Status require_host_setup_window(
    const framework::CallingWindow& window, std::string_view host,
    const build_config::BuildSettings& build = build_config::compiled_settings());

}  // namespace vessa::host_setup_commands
