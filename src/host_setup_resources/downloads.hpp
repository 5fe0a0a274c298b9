#pragma once

// The downloads of host setup: one archive per catalog entry below the user-data directory's
// "host-setup-resources", named by what it is ("{sha256(id NUL version NUL url)}.archive", so a
// new version or URL lands beside the old file and a repeat overwrites it), with the digest of
// the bytes taken right after the download. An entry that promises its size and SHA-256 is
// fetched through the verified download and must match them exactly (its texts:
// "resource checksum mismatch: expected {}, got {}" and the others of the resource layer); any
// other entry is streamed as it comes (the native download's texts), proving only that the
// archive does not change between its download and a later use.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "host_setup_resources/catalog.hpp"

namespace vessa::host_setup_resources {

struct PreparedResource {
  std::string id;
  std::filesystem::path path;
  std::string sha256;  // 64 lower-case hexadecimal digits
  std::string version;
  bool operator==(const PreparedResource&) const = default;
};

// "{64 hex}.archive".
std::string archive_file_name(const NativeHostResource& resource);

Result<PreparedResource> download_resource(NativeHostResource resource,
                                           const std::filesystem::path& directory);
// Streamed through one 64 KiB buffer; the system's text on a failed open or read.
Result<std::string> sha256_file(const std::filesystem::path& path);
// Every archive a regular file (links followed) whose digest is still the recorded one; an empty
// list is valid.
bool prepared_resources_are_valid(const std::vector<PreparedResource>& resources);

}  // namespace vessa::host_setup_resources
