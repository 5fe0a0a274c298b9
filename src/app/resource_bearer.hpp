#pragma once

// The bearer the App Resources synchronisation asks for once: the user's key and token as the
// page's store holds them, refreshed at the Core API with this computer's identity.

#include <functional>
#include <memory>
#include <string>

#include "resources/activation.hpp"

namespace vessa::app {

using RefreshBearer = std::function<std::unique_ptr<resources::activation::BearerLease>(
    const std::string& api_url, bool https_required)>;

// Over the process-wide page store and the preload computer identity; null when the store holds
// no usable key and token.
RefreshBearer resource_bearer_refresh();

}  // namespace vessa::app
