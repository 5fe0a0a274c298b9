#pragma once
// The read side of the subsystem: the verified active document and what readers take from it,
// the schema-2 document rules, the bounded JSON file reader, the cached-artifact check and the
// fixed paths below the data root.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "resources/resources.hpp"

namespace vessa::resources::compute_prepare {
// KESTRO_USER_DATA_DIR (unchanged), else <system temp>/Kestro; read at every call.
std::filesystem::path data_root();
std::filesystem::path manifest_cache_path();           // app-resource-v2.json
std::filesystem::path pending_manifest_cache_path();   // app-resource-v2.pending.json
std::filesystem::path previous_manifest_cache_path();  // app-resource-v2.previous.json
std::filesystem::path service_cache_directory();       // services
std::filesystem::path compute_task_root_directory();   // compute-tasks
}  // namespace vessa::resources::compute_prepare

namespace vessa::resources::artifact {
// A regular file (links followed) of exactly `expected_size` bytes whose SHA-256 matches (case
// ignored). Anything else, a directory too, is a size mismatch with the length its metadata
// reports. The check is resource_io's, handed on in the resource modules' error type.
ResourceStatus verify_artifact_file(const std::filesystem::path& path, std::uint64_t expected_size,
                                    std::string_view expected_sha256);
}  // namespace vessa::resources::artifact

namespace vessa::resources::cache {

// "{} exceeds the 2 MiB metadata limit" (the path) above 2,097,152 bytes.
ResourceResult<Json> read_bounded_json_file(const std::filesystem::path& path);

ResourceResult<std::optional<Json>> verified_cached_app_resource_document();
bool cached_manifest_is_usable();
ResourceResult<std::optional<std::string>> current_app_resource_id();
ResourceResult<std::vector<ResourceManifest>> active_app_resource_native_manifests();
ResourceResult<Json> aeft_resources_from_document(const Json& document);
ResourceResult<Json> additional_resources_from_document(const Json& document);
// "{}-{}-{}{}": service, version with characters outside [A-Za-z0-9.-] as "_", target, ".cjs"
// for the sidecar; in the service cache directory.
std::filesystem::path cached_artifact_path(const ResourceManifest& manifest);

// The Node.js runtime's own readiness check belongs to the native services; they hand it over.
using NodeRuntimeReady = std::function<bool()>;
bool cached_native_services_ready(const NodeRuntimeReady& node_runtime_ready);

ResourceStatus validate_dev_remote_url(std::string_view name, std::string_view url);
ResourceResult<std::string> normalize_front_base_url(std::string_view url);

// ---- schema-2 documents ----
ResourceResult<std::optional<std::string>> app_resource_id_from_document(const Json& document);
ResourceResult<std::string> canonical_signed_app_resource_id(const Json& document);

}  // namespace vessa::resources::cache

namespace vessa::resources::legacy_manifest {
// A V3 document's native manifests; a schema-2 document's service manifests after its signature.
ResourceResult<std::vector<ResourceManifest>> app_resource_v2_manifests(
    const Json& document, bool packaged, std::string_view public_key);
}  // namespace vessa::resources::legacy_manifest
