// Links come from any web page or application: arbitrary bytes as a link must never crash the
// check, and an accepted link's payload must hold identifiers that pass the identifier rule.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "deep_link/deep_link.hpp"
#include "url/url.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto link = vessa::url::Url::parse(text);
  if (!link) return 0;
  auto payload = vessa::deep_link::parse(*link, "kestro-vessa");
  if (!payload) return 0;
  auto zerka = (*payload)["zerkaId"].get<std::string>();
  if (!vessa::deep_link::validate_id("zerkaId", zerka)) std::abort();
  const auto& action = (*payload)["instantActionId"];
  if (!action.is_null() &&
      !vessa::deep_link::validate_id("instantActionId", action.get<std::string>())) {
    std::abort();
  }
  return 0;
}
