#pragma once

// Reads the event log a test pointed the shell at.

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/temp_dir.hpp"

namespace vessa::test {

// The records of the log, in order.
inline std::vector<nlohmann::json> log_records(const std::filesystem::path& path) {
  std::vector<nlohmann::json> out;
  if (!std::filesystem::exists(path)) return out;
  std::istringstream lines(read_file(path));
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty()) out.push_back(nlohmann::json::parse(line));
  }
  return out;
}

// {event, fields} of the records whose event starts with `prefix`.
inline std::vector<std::pair<std::string, nlohmann::json>> events_with_prefix(
    const std::filesystem::path& path, const std::string& prefix) {
  std::vector<std::pair<std::string, nlohmann::json>> out;
  for (const auto& record : log_records(path)) {
    const auto& event = record["event"].get_ref<const std::string&>();
    if (event.rfind(prefix, 0) == 0) out.emplace_back(event, record["fields"]);
  }
  return out;
}

}  // namespace vessa::test
