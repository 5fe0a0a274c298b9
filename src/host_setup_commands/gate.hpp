#pragma once

// The window gate of the host setup commands: the onboarding window on the trusted front, a host
// word of "ppro" or "aeft", and the page at that host's setup route below the onboarding page
// ("hosts/premiere", "hosts/after-effects"), trailing slashes allowed, no query and no fragment
// (a bare "?" or "#" counts). Scheme, host and port are the trusted-front check's.
//
// Texts: the onboarding gate's own, "Adobe setup host must be ppro or aeft", the onboarding
// URL's error, "invalid Adobe setup route: {}" (the parser's text) and "Adobe setup for {} is
// restricted to its onboarding host route" (the host word).

#include <string_view>

#include "base/result.hpp"
#include "framework/channel.hpp"

namespace vessa::host_setup_commands {

Status require_host_setup_window(const framework::CallingWindow& window, std::string_view host);

}  // namespace vessa::host_setup_commands
