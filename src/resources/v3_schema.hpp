#pragma once
// The App Resources V3 document: its validation, slot names and artifact URLs. Pure functions;
// every failure is a ResourceError::Manifest.
#include <string>
#include <string_view>
#include <vector>

#include "resources/resources.hpp"
#include "url/url.hpp"

namespace vessa::resources::v3_schema {

// The full validation, in the order of its checks; returns the `appResourceId`.
ResourceResult<std::string> validate_app_resource_v3_manifest(const Json& document);
bool valid_app_resource_v3_slot(std::string_view name);
// Every member name of the object is among `allowed` (a non-object has none).
bool exact_object_keys(const Json& object, const std::vector<std::string_view>& allowed);
// "App Resources V3 bucket value must be a normalized relative path"
ResourceStatus validate_v3_bucket_path(std::string_view value);
ResourceResult<url::Url> app_resource_v3_storage_origin(const Json& document, bool https_required);
ResourceResult<std::string> app_resource_v3_value_url(std::string_view type, std::string_view value,
                                                      const url::Url& storage_origin,
                                                      bool https_required);
ResourceResult<std::string> app_resource_v3_artifact_url(const Json& artifact,
                                                         const url::Url& storage_origin,
                                                         bool https_required);
// "{} {} is missing" (context, key) unless the member is a non-blank trimmed string.
ResourceResult<std::string> required_v3_metadata_string(const Json& metadata, std::string_view key,
                                                        std::string_view context);
// "node-runtime.{darwin|win32}.{architecture}"; "unsupported App Resources V3 native target {}".
ResourceResult<std::string> node_runtime_resource_id(std::string_view target,
                                                     std::string_view architecture);

}  // namespace vessa::resources::v3_schema

namespace vessa::resources::activation {
// The slot's absolute URL with HTTPS required.
ResourceResult<std::string> app_resource_v3_slot_url(const Json& document, std::string_view slot);
}  // namespace vessa::resources::activation
