#pragma once

// The end of a launcher window's flow (onboarding, migration setup): the already hidden window
// hands over to the resource splash, the main window is built hidden and the Choice Ring opens
// once the runtime resources are ready.

#include <string>
#include <string_view>

#include "base/result.hpp"
#include "framework/app.hpp"

namespace vessa::app_lifecycle {

// Closes the Choice Ring's start-up gate, shows the resource splash at the front URL, sets
// OPEN_RING_AFTER_RESOURCES and clears REVEAL_MAIN_AFTER_RESOURCES, builds the main window hidden
// and closes `label`, logging INFO "{area}.window_closed" and "{area}.transition_completed".
// When the splash, the main window or the close fails, `label` is shown and focused again if it
// still exists, ERROR "{area}.transition_failed" {"error"} is logged and the error answered;
// nothing else is undone.
Status hand_over_to_resource_splash(framework::App& app, const std::string& label,
                                    std::string_view area);

}  // namespace vessa::app_lifecycle
