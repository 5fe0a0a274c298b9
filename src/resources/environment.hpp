#pragma once
// The environment export of the active document and the application version.
#include <string>
#include <utility>
#include <vector>

#include "resources/resources.hpp"

namespace vessa::resources::environment {

// The application version, trimmed ("2.4.0").
std::string current_app_version();

using EnvironmentList = std::vector<std::pair<std::string, std::string>>;
// The ordered (variable, value) list from a source object (the legacy form of a V3 document, or
// a schema-2 document), every check made; the first failure otherwise.
ResourceResult<EnvironmentList> dev_override_environment(const Json& source);

// Exports the verified active document: every check runs first, then every variable is written
// under one lock of the environment map, so a failing document changes nothing. False when no
// document is active.
ResourceResult<bool> hydrate_current_app_resource_environment();

}  // namespace vessa::resources::environment
