// App Resources documents arrive from the Core API: the checks must never crash, and the
// canonical text behind every digest and signature must read back to the same value and be
// written again byte for byte.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/json.hpp"
#include "resources/activation.hpp"
#include "resources/environment.hpp"
#include "resources/signature.hpp"
#include "resources/v3_legacy.hpp"
#include "resources/v3_native.hpp"
#include "resources/v3_schema.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace json = vessa::base::json;
  namespace res = vessa::resources;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  json::ParseOptions options;
  options.refuse_duplicate_keys = false;
  auto doc = json::parse_strict(text, options);
  if (!doc) return 0;
  auto canonical = res::signature::canonical_compact_text(*doc);
  if (!canonical) __builtin_trap();
  auto again = json::parse_strict(*canonical, options);
  if (!again || *again != *doc) __builtin_trap();
  auto twice = res::signature::canonical_compact_text(*again);
  if (!twice || *twice != *canonical) __builtin_trap();

  auto checked = res::activation::verify_app_resource_document_with(*doc, true);
  if (checked && doc->value("schemaVersion", 0) == 3 &&
      !res::v3_schema::validate_app_resource_v3_manifest(*doc)) {
    __builtin_trap();
  }
  (void)res::v3_native::app_resource_v3_native_manifests(*doc, false);
  if (auto legacy = res::v3_legacy::app_resource_v3_legacy_document(*doc, false)) {
    (void)res::environment::dev_override_environment(*legacy);
  }
  (void)res::signature::verify_signed_document(*doc, std::string(32, '\0'));
  return 0;
}
