#pragma once
// Hands a validated web or mail link, or an existing folder, to the system's "open" tool (a
// system_tools setting). The tool is started and not waited for.
//
// Texts: "{} must be a string" ("url", "folderPath"), "browser URL must contain between 1 and 8192
// bytes", "invalid browser URL: {}", "only http, https, and mailto URLs can be opened", "browser
// URLs cannot contain credentials", "HTTP(S) browser URLs require a host", "failed to open
// browser: {}", "folderPath must be a bounded non-empty path", "folderPath must be absolute",
// "folderPath must identify an existing directory", "failed to open folder: {}"; a folder that
// cannot be resolved answers the system's text. An application bundle (a folder whose name ends
// in ".app") is refused with "folderPath must not be an application bundle": opening it would
// launch the application instead of showing a folder.
#include <filesystem>

#include <nlohmann/json.hpp>

#include "base/result.hpp"

namespace vessa::preload::browser {

Result<nlohmann::json> open_link_in_browser(const nlohmann::json& args);
Result<nlohmann::json> open_folder(const nlohmann::json& args);
Status open_folder_with_system_handler(const std::filesystem::path& path);

}  // namespace vessa::preload::browser
