#pragma once

// Which native resources host setup fetches, and from where: the Premiere Pro manager extension
// from the environment the active App Resources document exported, the After Effects plug-in and
// main extension and the Core media tools from the document's own lists. Everything is validated
// before anybody downloads; nothing here downloads or writes.
//
// Texts: "Premiere Pro extension resource is unavailable", "Premiere Pro extension version is
// unavailable", "Adobe Host Setup requires an active App Resource document", "App Resource After
// Effects resources are invalid", "App Resource additional resources are invalid", "{} resource
// is unavailable for this platform", "{} resource id is unavailable", "{} resource URL is
// unavailable", "{} resource version is unavailable", "Adobe Host Setup resource metadata is
// invalid", "After Effects artifacts are unavailable for this platform", and the document
// services' and the URL policy's own texts.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.hpp"
#include "host_setup_resources/aeft_layout.hpp"

namespace vessa::host_setup_resources {

// The exact bytes an element promises when its "metadata" holds a well-formed "size" (1 to 512
// MiB) and "sha256" (64 hexadecimal digits); the download must then be exactly that.
struct ExpectedContent {
  std::uint64_t size = 0;
  std::string sha256;
  bool operator==(const ExpectedContent&) const = default;
};

struct NativeHostResource {
  std::string id;
  std::string url;      // exactly as the source wrote it
  std::string version;  // trimmed
  std::optional<ExpectedContent> expected;
  bool operator==(const NativeHostResource&) const = default;
};

namespace catalog {

inline constexpr std::string_view kPproResourceId = "ppro-main-manager";
inline constexpr std::string_view kAeftPlatformWord = "macos-universal";

struct ToolFilter {
  std::string platform;
  std::string arch;
};

Result<NativeHostResource> ppro_resource();
// [plug-in, main extension].
Result<std::vector<NativeHostResource>> aeft_resources();
// The active document's additional resources, in document order; read afresh on every call.
Result<std::vector<nlohmann::json>> current_additional_resources();
// The first element whose "id" equals `id`; later ones with the same id are never considered.
Result<NativeHostResource> resource_for_id(const std::vector<nlohmann::json>& list,
                                           std::string_view id);
// The first element whose "metadata"."toolId" equals `tool_id` (and platform and arch with a
// filter); its error is the answer even when a later element would be valid.
Result<NativeHostResource> resource_for_tool(const std::vector<nlohmann::json>& list,
                                             std::string_view tool_id,
                                             const std::optional<ToolFilter>& filter);
// Id: 1 to 256 of [A-Za-z0-9._-]; version: at most 128 bytes untrimmed, no control character,
// not blank; url: the packaged download policy whatever the build.
Result<NativeHostResource> bounded_resource(std::string_view id, std::string_view url,
                                            std::string_view version);

}  // namespace catalog

}  // namespace vessa::host_setup_resources
