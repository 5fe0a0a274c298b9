// The strict reader faces documents and page arguments from outside: it must never crash, and
// what it accepts must be what the library itself reads (or a duplicate-key refusal). Taken apart
// member by member, a document reads exactly as it does whole.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/json.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  namespace json = vessa::base::json;
  auto strict = json::parse_strict(text);
  json::ParseOptions lenient;
  lenient.refuse_duplicate_keys = false;
  lenient.max_depth = 1u << 20;
  auto loose = json::parse_strict(text, lenient);
  if (strict && !loose) __builtin_trap();
  json::ParseOptions defaults;
  for (json::ParseOptions* options : {&defaults, &lenient}) {
    const auto whole = json::parse_strict(text, *options);
    json::Json rebuilt = json::Json::object();
    auto members = json::parse_strict_members(
        text, [&](std::string& key, json::Json&& value) { rebuilt[key] = std::move(value); },
        *options);
    if (members.has_value() != whole.has_value()) __builtin_trap();
    if (!whole) {
      if (members.error() != whole.error()) __builtin_trap();
    } else if (*members != whole->is_object() || (*members && rebuilt != *whole)) {
      __builtin_trap();
    }
  }
  if (loose) {
    auto reference = json::Json::parse(text, nullptr, /*allow_exceptions=*/false);
    if (reference.is_discarded() || reference != *loose) __builtin_trap();
    // Serialising and reading back gives the same document.
    auto again = json::parse_strict(loose->dump(), lenient);
    if (!again || *again != *loose) __builtin_trap();
    if (strict) {
      json::RecordReader reader(*strict, "struct Fuzzed");
      (void)reader.optional<std::string>("id");
      (void)reader.optional<std::uint32_t>("epoch");
      (void)reader.refuse_unknown();
    }
  }
  return 0;
}
