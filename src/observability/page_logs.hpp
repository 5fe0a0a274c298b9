#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/result.hpp"

namespace vessa::observability {

// The page's log calls. Plain calls become "frontend.log" records of process "renderer" in the
// current event log; named scopes (at most 128) write "scoped.frontend.log" records into a file of
// their own. Page entries are redacted like shell events but never reach error reporting.

inline constexpr size_t kMaxScopes = 128;

Result<std::string> log_frontend(std::string_view level, const nlohmann::json& fields);

// Registers (or re-registers) a scope's file. The path is used as given: the bridge confines it
// to the runtime log directory before it gets here.
Status init_scoped_logger(std::string_view scope, const std::filesystem::path& path);

Result<std::string> log_scoped(std::string_view scope, std::string_view level,
                               const nlohmann::json& args);

}  // namespace vessa::observability
