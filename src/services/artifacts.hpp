#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace vessa::services {

// What the services read of a signed native-service manifest of the active App Resources
// document. The resources subsystem owns the record and its rules; this is its view here.
struct ServiceManifest {
  std::string service;  // artifact id: "host-server", "compute-router", "node-sidecar"
  std::string version;
  std::string target;  // "macos-x64"
  std::string url;
  std::uint64_t size = 0;
  std::string sha256;
  std::string key_id;
};

struct TaskBundles {
  std::filesystem::path task_root;
  std::string configs;  // the task bundle configuration JSON text
};

// The operations of the App Resources and artifacts subsystems the supervisor calls. Every
// error is the owning subsystem's display text (a ResourceError's text), passed on unchanged.
class ServiceResources {
 public:
  virtual ~ServiceResources() = default;

  // The native service manifests of the active document, validated again.
  virtual Result<std::vector<ServiceManifest>> active_native_manifests() = 0;
  // The manifest's application-version window against `app_version`.
  virtual Status ensure_app_compatible(const ServiceManifest& manifest,
                                       std::string_view app_version) = 0;
  // The manifest's own rules under the packaged policy (HTTPS required).
  virtual Status validate_packaged(const ServiceManifest& manifest) = 0;
  // The Ed25519 signature against the build's resource public key.
  virtual Status verify_signature(const ServiceManifest& manifest) = 0;
  // A regular file of exactly `size` bytes whose SHA-256 is `sha256`.
  virtual Status verify_artifact_file(const std::filesystem::path& path, std::uint64_t size,
                                      std::string_view sha256) = 0;
  // The verified download of the manifest's file to `target` (mode 0755 when executable);
  // nothing at `target` after a failure.
  virtual Status download_verified_artifact(const ServiceManifest& manifest,
                                            const std::filesystem::path& target,
                                            bool executable) = 0;
  // Where cached service files live.
  virtual std::filesystem::path service_cache_directory() = 0;
  // The Node.js runtime the compute router's sidecar runs on.
  virtual Result<std::filesystem::path> ensure_node_runtime() = 0;
  // Installs the compute router's task bundles.
  virtual Result<TaskBundles> prepare_compute_task_bundles() = 0;
};

inline constexpr std::string_view kPlatformTarget = "macos-x64";
inline constexpr std::string_view kRequiredKeyId = "core-app-resources-v3";

// The manifest version made safe for a file name: ASCII letters, digits, "-" and "." stay,
// every other character becomes "_".
std::string safe_version(std::string_view version);

// "{artifact}-{safe version}-{target}{extension}"
std::string cache_file_name(const ServiceManifest& manifest, std::string_view extension);

// The verified cached file of an artifact, downloading it when missing or wrong. Texts:
// "manifest has no {} artifact for target {}", "cached {} artifact is invalid and could not be
// removed: {}", "failed to cache {} artifact: {}", or the resources' own texts.
Result<std::filesystem::path> resolve_resource(ServiceResources& resources,
                                               std::string_view app_version,
                                               std::string_view artifact,
                                               std::string_view extension);

// Checks a file against its manifest, key id and signature included. Texts: "manifest does not
// contain {} for target {}", "resource signature error: packaged Vessa only trusts Core App
// Resources V3", or the resources' own texts.
Status verify_packaged_resource(ServiceResources& resources, std::string_view app_version,
                                std::string_view artifact, const std::filesystem::path& path);

// Resolve then verify one of "host-server", "compute-router", "node-sidecar" without starting
// anything; "unknown runtime artifact: {}" for any other id.
Result<std::filesystem::path> prepare_runtime_artifact(ServiceResources& resources,
                                                       std::string_view app_version,
                                                       std::string_view artifact);

}  // namespace vessa::services
