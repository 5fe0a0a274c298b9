#pragma once

// What the null-answering page commands of this module give back: null, or the failure's text.

#include <nlohmann/json.hpp>

#include "base/result.hpp"
#include "command_table/dispatcher.hpp"

namespace vessa::system_commands {

inline constexpr const char* kNotRunning = "the application is not running";

inline command_table::Outcome null_or_error(const Status& status) {
  if (!status) return command_table::Outcome::failure(nlohmann::json(status.error()));
  return command_table::Outcome::value(nullptr);
}

}  // namespace vessa::system_commands
