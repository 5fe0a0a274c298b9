#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "resources/resources.hpp"

// The pinned Node.js runtime the compute router's sidecar runs on: read from the active App
// Resources document, downloaded as a gzip archive, unpacked to one executable, each checked
// against the document's size and SHA-256, and published to later children as KESTRO_NODE_BIN.
//
// Cache (below the root <user data>/additional-resources/node-runtime, the user data being
// KESTRO_USER_DATA_DIR or <system temp>/Kestro):
//   <safe version>/darwin-x64/node                       the executable
//   .archives/<safe id>-<safe version>-darwin-x64.gz     the verified archive, kept for repairs
namespace vessa::node_runtime {

using resources::ResourceError;
using resources::ResourceResult;
using resources::ResourceStatus;

inline constexpr std::string_view kPlatform = "darwin";
inline constexpr std::string_view kArch = "x64";
inline constexpr std::uint64_t kMaxBytes = 268'435'456;  // 256 MiB, archive and executable

struct NodeRuntimeManifest {
  std::string id;
  std::string version;              // normalised release version
  std::string node_source_version;  // normalised Node.js version
  std::string url;
  std::uint64_t size = 0;  // the archive
  std::string sha256;
  std::uint64_t binary_size = 0;  // the executable
  std::string binary_sha256;

  // The one "node-runtime" entry for darwin-x64 of the document's additionalResources, read and
  // validated under the packaged URL rule. Texts (as ResourceError::Manifest unless the
  // resources' own): "additionalResources must contain a Node.js runtime", "additionalResources
  // must contain exactly one node-runtime for darwin-x64", "Node runtime metadata is missing",
  // "Node runtime {} is required", "Node runtime release version must be an exact semver",
  // "Node source version must be an exact semver", and those of `validate`.
  static ResourceResult<NodeRuntimeManifest> from_document(const resources::Json& document);
  // "Node source runtime {} does not match required version {}", "Node runtime id contains
  // unsafe characters", the download URL policy's text, "Node runtime sizes or SHA-256 values
  // are invalid".
  ResourceStatus validate(bool packaged) const;

  std::filesystem::path binary_path() const;
  std::filesystem::path archive_path() const;
};

// Letters, digits, "-", "." and "_" stay; every other character (non-ASCII included) is "_".
std::string safe_component(std::string_view text);

std::filesystem::path cache_root();

// (status word, downloaded bytes, total bytes): ("checking",0,0), ("downloading",0,size),
// ("downloading",n,size) per chunk, ("installing",size,size), ("ready",size,size). A ready
// executable reports only checking and ready; a valid archive skips the downloading calls.
using Progress = std::function<void(std::string_view, std::uint64_t, std::uint64_t)>;

// The executable of the active document's runtime, made available (no document: "no
// app-resource document is available for Node.js").
ResourceResult<std::filesystem::path> ensure_node_runtime(const Progress& progress);
// The same for an entry already read (the steps after the document).
ResourceResult<std::filesystem::path> ensure_node_runtime_for(const NodeRuntimeManifest& manifest,
                                                              const Progress& progress);

// Unpacks the archive's one gzip member to a unique temporary beside the executable, at most
// `binary_size` bytes ("size:{}" against "size:>{}"), verifies it and moves it into place. An
// archive with data after its member is refused. No temporary is left after a failure.
ResourceStatus install_binary(const std::filesystem::path& archive,
                              const std::filesystem::path& binary,
                              const NodeRuntimeManifest& manifest);
// Mode exactly 0755.
ResourceStatus ensure_executable(const std::filesystem::path& path);
// KESTRO_NODE_BIN = the canonical executable, which must lie below the canonical cache root
// ("Node runtime escapes its additional-resource cache").
ResourceStatus configure_node_runtime(const std::filesystem::path& binary);

// Whether the active document's executable is in the cache with its size and SHA-256; changes
// nothing.
bool cached_node_runtime_ready();

}  // namespace vessa::node_runtime
