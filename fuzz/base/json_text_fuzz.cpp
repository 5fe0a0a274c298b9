// The raw member reader faces the page's argument text: for every object the JSON library
// accepts, each member's raw text must exist, parse, and equal the value the library keeps.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/json_text.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto parsed = nlohmann::json::parse(text, nullptr, false);
  if (parsed.is_discarded() || !parsed.is_object()) {
    // Text the library refuses may give anything but must not crash; an accepted non-object has
    // no members.
    if (!parsed.is_discarded() && vessa::base::json::member_text(text, "a")) std::abort();
    return 0;
  }
  for (const auto& [key, value] : parsed.items()) {
    auto member = vessa::base::json::member_text(text, key);
    if (!member) std::abort();
    auto again = nlohmann::json::parse(*member, nullptr, false);
    if (again.is_discarded() || again != value) std::abort();
    auto count = vessa::base::json::count_member(text, key);
    if (!count || *count == 0) std::abort();
  }
  return 0;
}
