#pragma once
// What the page reads of its configuration and of a few well-known folders. Read-only: nothing
// is cached or written.
//
// Texts: "electron.getPath({}) is not allowlisted", "home directory is unavailable", "Vessa setup
// invariant violated: {}".
#include <functional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/result.hpp"

namespace vessa::preload::environment {

// The 34 text entries, keys in ascending order.
Result<nlohmann::json> shared_variables();
// "userData", "appData", "temp", "home" or "logs", as a JSON string.
Result<nlohmann::json> get_path(std::string_view name);

// focused_host_mru::serialized of the native platform's focused-host watcher; src/app wires it.
// Until it is wired no host has been focused and the list is "[]".
void set_focused_hosts_source(std::function<std::string()> serialized);

}  // namespace vessa::preload::environment
