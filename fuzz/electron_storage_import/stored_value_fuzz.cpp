// The previous app's stored strings are decoded with shortcuts beside the strict reader: whatever
// the text, the decoded value must be the strict reader's value for it (down to the kind of each
// number), or the text itself where that reader refuses it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include <nlohmann/json.hpp>

#include "base/json.hpp"
#include "electron_storage_import/source.hpp"

namespace {

using nlohmann::json;

bool same_value(const json& a, const json& b) {
  if (a.type() != b.type()) return false;
  if (!a.is_structured()) return a == b;
  if (a.size() != b.size()) return false;
  if (a.is_object()) {
    for (auto member = a.begin(); member != a.end(); ++member) {
      auto other = b.find(member.key());
      if (other == b.end() || !same_value(member.value(), *other)) return false;
    }
    return true;
  }
  for (std::size_t k = 0; k < a.size(); ++k) {
    if (!same_value(a[k], b[k])) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  vessa::base::json::ParseOptions options;
  options.refuse_duplicate_keys = false;
  auto parsed = vessa::base::json::parse_strict(text, options);
  const json expected = parsed ? *parsed : json(text);
  if (!same_value(vessa::electron_storage_import::decode_stored_value(json(text)), expected)) {
    std::abort();
  }
  return 0;
}
