#pragma once

// The script every web view that shows the front runs at document start (top frame only): it
// builds the page's preload interface `__app_preload__` over the framework's `__VESSA__`.

#include <optional>
#include <string>
#include <string_view>

namespace vessa::preload::bridge {

// The six renderer modes; any other word is "full".
std::string renderer_mode(std::string_view mode);

// The script for a mode in this build: packaged when VESSA_PACKAGED is "1" or "true" in any
// letter case; the developer configuration is offered only in a packaged build whose compiled
// environment is staging.
std::string preload_bridge_for_mode(std::string_view mode);

// The same assembly with the two inputs given.
std::string assemble_preload_bridge(std::string_view mode, bool packaged,
                                    std::optional<std::string_view> compiled_environment);

// The fixed script alone.
std::string_view preload_bridge_script();

}  // namespace vessa::preload::bridge
