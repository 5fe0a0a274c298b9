#pragma once

// The directories the shell keeps its files in, as the framework answers them to pages
// (plugin:path|resolve_directory) and as setup uses them: one computation for both.

#include <filesystem>
#include <string>

#include "base/result.hpp"
#include "framework/query_commands.hpp"

namespace vessa::app {

// The framework's application-data directory: the application's own folder under the user's
// Application Support, named by its identifier. "unknown path" without an absolute HOME.
Result<std::filesystem::path> app_data_directory(const std::string& identifier);

// Every directory a page may ask for, computed anew from the environment at each question: the
// application's data, configuration and local data in its Application Support folder, its cache
// under Library/Caches, its logs and temporary files in the runtime folders the shell owns
// (`runtime_paths::log_directory`, `runtime_paths::temp_directory`), the user's home and its
// folders as the desktop lays them out. The bundle's resources, the executable's folder, a
// runtime folder and templates are "unknown path": this desktop has none for the shell.
framework::DirectoryResolver shell_directories(std::string identifier);

}  // namespace vessa::app
