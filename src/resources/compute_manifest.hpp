#pragma once
// The signed manifest of one compute task bundle archive (schema-2 documents list them under
// `resources.computeTaskBundles`), and the reader of that list.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "resources/resources.hpp"

namespace vessa::resources {

inline constexpr std::uint64_t kMaxComputeTaskBundleBytes = 536'870'912;  // 512 MiB
inline constexpr std::string_view kComputeTaskBundleFormat = "task-router-zip-v1";

struct ComputeTaskBundleManifest {
  std::string url;
  std::string version;
  std::string target;
  std::string architecture;
  std::uint64_t size = 0;
  std::string sha256;
  std::string signature;
  std::string keyId;
  std::string minAppVersion;
  std::optional<std::string> maxAppVersion;
  std::string scope;
  std::string bundleFormat;
  // Set by the list reader once the enclosing document's own signature has been checked; never
  // read from or written to JSON.
  bool document_signed = false;

  // An object (members matched exactly, unknown ones ignored, `maxAppVersion` missing or null
  // is absent) or an array of exactly twelve values in declaration order. Errors are Manifest
  // with the reader's text.
  static ResourceResult<ComputeTaskBundleManifest> from_json(const Json& value);
  // The twelve members in declaration order (`maxAppVersion` left out when absent).
  Json to_json() const;

  // The field rules, first failure wins: "{} is required", "compute task bundles must be
  // platform independent", "unsupported compute task bundle format", "compute task bundle scope
  // contains unsafe characters", "compute task bundle size or sha256 is invalid", the Base64
  // decoder's text (Signature), "compute task bundle signature or keyId is invalid"
  // (Signature), the URL policy's text, the version parser's text, "maxAppVersion must be
  // greater than or equal to minAppVersion", and in packaged mode "compute task bundle metadata
  // was not document-signed" (Signature).
  ResourceStatus validate(bool packaged) const;
  // Ed25519 over the canonical compact JSON of the record without `signature` and `keyId`.
  ResourceStatus verify_signature(std::string_view public_key) const;
  // "compute task bundle {} requires app version >= {}" / "... <= {}" (scope, bound as written);
  // both bounds inclusive.
  ResourceStatus ensure_app_compatible(std::string_view app_version) const;

  bool operator==(const ComputeTaskBundleManifest&) const = default;
};

}  // namespace vessa::resources

namespace vessa::resources::legacy_manifest {

inline constexpr std::size_t kMaxComputeTaskBundles = 128;

// The compute task bundles of a signed schema-2 document, in entry order: the document's
// signature is verified first, then every entry (its `manifest` member or the entry itself) is
// read, marked document-signed, validated in packaged mode and signature-checked, and a repeated
// scope is refused ("duplicate compute task bundle scope {}"). Other texts:
// "unsupported app-resource-v2 schemaVersion", "app-resource-v2 has no computeTaskBundles",
// "computeTaskBundles must be an array", "computeTaskBundles must contain 1-{} entries".
ResourceResult<std::vector<ComputeTaskBundleManifest>> compute_task_bundle_manifests(
    const Json& document, std::string_view public_key);

}  // namespace vessa::resources::legacy_manifest
