/*
 * Turns a refused command into one structured event, keeping command, window and error as separate
 * fields rather than one formatted message.
 */
#include "app_authority/origin_log.hpp"

#include <nlohmann/json.hpp>

#include "observability/event_log.hpp"

namespace vessa::app_authority {

void log_origin_rejection(std::string_view command, std::string_view window,
                          std::string_view error) {
  observability::log_event(
      "WARN", "vessa", "security.app_command_origin_rejected",
      nlohmann::json{{"command", command}, {"window", window}, {"error", error}});
}

}  // namespace vessa::app_authority
