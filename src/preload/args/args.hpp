#pragma once

// The page's preload calls carry their arguments either as an array (by position) or as an object
// (by name); every namespace reads them through these three so the two forms behave alike.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/result.hpp"

namespace vessa::preload {

// An array is read by position only, an object by name only; any other value holds nothing.
const nlohmann::json* arg(const nlohmann::json& args, std::size_t index, std::string_view name);

// A copy of the string found, or "{name} must be a string" for anything else (absent included).
Result<std::string> string_arg(const nlohmann::json& args, std::size_t index,
                               std::string_view name);

// The string found; anything else, a value of another type included, is nothing.
std::optional<std::string> optional_string_arg(const nlohmann::json& args, std::size_t index,
                                               std::string_view name);

}  // namespace vessa::preload
