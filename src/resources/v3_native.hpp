#pragma once
// Native-service manifests of an App Resources V3 document: twelve manifests, for the targets
// "macos-arm64", "macos-x64", "windows-arm64", "windows-x64" in that order, each host-server,
// compute-router, node-sidecar. The manifests are plain records (resources::ResourceManifest) so
// the native services can take them without knowing the document.
#include <string>
#include <string_view>
#include <vector>

#include "resources/resources.hpp"
#include "url/url.hpp"

namespace vessa::resources::v3_native {

inline constexpr std::string_view kNativeTargets[] = {"macos-arm64", "macos-x64", "windows-arm64",
                                                      "windows-x64"};

ResourceResult<std::vector<ResourceManifest>> app_resource_v3_native_manifests(const Json& document,
                                                                               bool packaged);

// The explicit node-sidecar slot of one target; `compute_router_bundle` is the compute-router
// bundle slot in the bundle layout, null otherwise.
ResourceResult<ResourceManifest> app_resource_v3_explicit_sidecar_manifest(
    const Json& slot, std::string_view target, const url::Url& storage_origin, bool packaged,
    const Json* compute_router_bundle);

}  // namespace vessa::resources::v3_native

namespace vessa::resources::v3_native_compat {

ResourceResult<ResourceManifest> app_resource_v3_legacy_native_manifest(
    const Json& slot, std::string_view service, std::string_view target,
    const url::Url& storage_origin, bool packaged);
ResourceResult<ResourceManifest> app_resource_v3_bundle_target_manifest(
    const Json& slot, std::string_view service, std::string_view target,
    const url::Url& storage_origin, bool packaged);
ResourceResult<ResourceManifest> app_resource_v3_nested_sidecar_manifest(
    const Json& slot, std::string_view target, const url::Url& storage_origin, bool packaged);
// "{} conflicts with the canonical resource for {}" unless service, version, target,
// architecture, url, size and sha256 (ASCII case ignored) agree.
ResourceStatus ensure_matching_native_manifests(const ResourceManifest& canonical,
                                                const ResourceManifest& other,
                                                std::string_view label);

}  // namespace vessa::resources::v3_native_compat
