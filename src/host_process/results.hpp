#pragma once

// The records three host commands answer with, each written as one compact JSON object with
// fixed keys in a fixed order.

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace vessa::host_process {

struct QueryError {
  std::optional<std::int32_t> code;  // none when a signal ended the listing
  std::string message;

  bool operator==(const QueryError&) const = default;
};

// The answer of the process query: {"error": null or {"code", "message"}, "stderr", "stdout"}.
struct QueryResult {
  std::optional<QueryError> error;
  std::string stderr_text;
  std::string stdout_text;  // the canonical lines
};

// {"installed", "running", "version", "year"}; the last two left out when not installed.
struct AdobeHostRuntimeStatus {
  bool installed = false;
  bool running = false;
  std::optional<std::string> version;
  std::optional<std::uint32_t> year;
};

// {"version", "wasRunning", "year"}.
struct RestartAdobeHostResult {
  std::string version;
  bool was_running = false;
  std::uint32_t year = 0;
};

nlohmann::ordered_json to_json(const QueryResult& result);
nlohmann::ordered_json to_json(const AdobeHostRuntimeStatus& status);
nlohmann::ordered_json to_json(const RestartAdobeHostResult& result);
std::string body(const QueryResult& result);
std::string body(const AdobeHostRuntimeStatus& status);
std::string body(const RestartAdobeHostResult& result);

}  // namespace vessa::host_process
