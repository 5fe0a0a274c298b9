#include "app_authority/origin_log.hpp"

#include <cstdio>
#include <string>

#include <nlohmann/json.hpp>

namespace vessa::app_authority {

// Until the event log lands the record goes to standard error in its JSON form.
void log_origin_rejection(std::string_view command, std::string_view window, std::string_view error) {
  nlohmann::json fields = {{"command", command}, {"window", window}, {"error", error}};
  std::string line = nlohmann::json{{"level", "WARN"}, {"process", "vessa"},
                                    {"event", "security.app_command_origin_rejected"}, {"fields", fields}}
                         .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  std::fprintf(stderr, "[security] %s\n", line.c_str());
}

}  // namespace vessa::app_authority
