#pragma once
// The legacy form of a V3 document (the shape of the older schema-2 document) and the compute
// bundle integrity metadata that its compute slots carry.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "resources/resources.hpp"
#include "url/url.hpp"

namespace vessa::resources::v3_legacy {

// Derived anew by every reader; never stored.
ResourceResult<Json> app_resource_v3_legacy_document(const Json& document, bool packaged);
ResourceResult<Json> app_resource_v3_legacy_artifact(const Json& artifact,
                                                     const std::optional<std::string>& id,
                                                     const url::Url& storage_origin, bool packaged);

}  // namespace vessa::resources::v3_legacy

namespace vessa::resources::migration_download {

struct ComputeBundleFileIntegrity {
  std::string path;
  std::uint64_t size = 0;
  std::string sha256;
};
struct ComputeBundleIntegrity {
  std::vector<ComputeBundleFileIntegrity> files;
  std::uint64_t total_size = 0;
};

bool normalized_compute_bundle_path(std::string_view path, bool allow_task_router_json);
bool compute_bundle_paths_are_non_overlapping(const std::vector<std::string>& paths);
bool compute_bundle_location_matches(const Json& entry);
// The checked `computeBundle` metadata of a compute slot (or of a legacy `computes` entry).
ResourceResult<ComputeBundleIntegrity> compute_bundle_integrity(const Json& entry);
// The bundle digest input: "compute-bundle-v1\0" then "path\0size\0sha256\n" per file.
std::string compute_bundle_digest_input(const std::vector<ComputeBundleFileIntegrity>& files);

}  // namespace vessa::resources::migration_download

namespace vessa::resources::compute_prepare {
bool portable_compute_path_component(std::string_view text);
}  // namespace vessa::resources::compute_prepare
