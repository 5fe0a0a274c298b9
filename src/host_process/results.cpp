/*
 * Turns the answer records into JSON objects and then into text: each body overload dumps what the
 * matching to_json builds. ordered_json keeps insertion order, so the order of the assignments is
 * the key order of the output.
 */
#include "host_process/results.hpp"

namespace vessa::host_process {

nlohmann::ordered_json to_json(const QueryResult& result) {
  nlohmann::ordered_json out;
  if (result.error) {
    nlohmann::ordered_json error;
    // The key stays present without an exit code, holding null.
    error["code"] = result.error->code ? nlohmann::ordered_json(*result.error->code) : nullptr;
    error["message"] = result.error->message;
    out["error"] = std::move(error);
  } else {
    out["error"] = nullptr;
  }
  out["stderr"] = result.stderr_text;
  out["stdout"] = result.stdout_text;
  return out;
}

nlohmann::ordered_json to_json(const AdobeHostRuntimeStatus& status) {
  nlohmann::ordered_json out;
  out["installed"] = status.installed;
  out["running"] = status.running;
  // Unlike the null code above, an absent value drops its key here.
  if (status.version) out["version"] = *status.version;
  if (status.year) out["year"] = *status.year;
  return out;
}

nlohmann::ordered_json to_json(const RestartAdobeHostResult& result) {
  nlohmann::ordered_json out;
  out["version"] = result.version;
  out["wasRunning"] = result.was_running;
  out["year"] = result.year;
  return out;
}

// dump() without an indent gives a single line, and throws on text that is not valid UTF-8.
std::string body(const QueryResult& result) {
  return to_json(result).dump();
}
std::string body(const AdobeHostRuntimeStatus& status) {
  return to_json(status).dump();
}
std::string body(const RestartAdobeHostResult& result) {
  return to_json(result).dump();
}

}  // namespace vessa::host_process
