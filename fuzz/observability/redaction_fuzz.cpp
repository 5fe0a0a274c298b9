// Pages log whatever they like through the frontend log commands, and the log must not carry
// their secrets. Redaction must never crash, every member under a sensitive key must come out
// replaced, and the result must be writable as JSON text.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "observability/redaction.hpp"

namespace {

using nlohmann::json;
namespace obs = vessa::observability;

void check_redacted(const json& value) {
  if (value.is_object()) {
    for (const auto& [key, member] : value.items()) {
      if (obs::sensitive_key(key) && member != "[REDACTED]" && member != "[MAX_DEPTH]")
        __builtin_trap();
      check_redacted(member);
    }
  } else if (value.is_array()) {
    if (value.size() > 256) __builtin_trap();
    for (const auto& member : value) check_redacted(member);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)obs::redact_string(text);
  (void)obs::redact_urls(std::string(text));
  json value = json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded()) return 0;
  json redacted = obs::redact_value(value);
  check_redacted(redacted);
  (void)redacted.dump(-1, ' ', false, json::error_handler_t::replace);
  return 0;
}
