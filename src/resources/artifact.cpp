/*
 * Puts the download and the file check of resource_io behind the resource modules' error type.
 * Arguments are passed on, the work is done there, and a failure goes through one shared mapping;
 * no state is kept between calls.
 */
#include "resources/artifact.hpp"

#include "resource_io/verified_download.hpp"

namespace vessa::resources::artifact {
namespace {

// The switch names each kind and has no default, so a compiler can warn when a new kind is added.
// The io case leaves the switch for the shared return at the end.
ResourceError resource_error(const resource_io::ArtifactError& e) {
  switch (e.kind) {
    case resource_io::ArtifactError::Kind::manifest:
      return ResourceError::Manifest(e.text);
    case resource_io::ArtifactError::Kind::checksum_mismatch:
      return ResourceError::ChecksumMismatch(e.text, e.actual);
    case resource_io::ArtifactError::Kind::io:
      break;
  }
  return ResourceError::Io(e.text);
}

}  // namespace

ResourceResult<std::filesystem::path> download_verified_artifact_with_progress(
    std::string_view url, std::uint64_t size, std::string_view sha256,
    const std::filesystem::path& target, bool packaged, bool executable,
    const DownloadProgress& progress) {
  resource_io::ArtifactExpectation want;
  want.url = std::string(url);
  want.size = size;
  want.sha256 = std::string(sha256);
  want.target = target;
  want.packaged = packaged;
  want.executable = executable;
  // An empty progress function is allowed here, as it is the default of the called function.
  auto done = resource_io::download_verified_artifact(want, progress);
  if (done) return *done;
  return tl::unexpected(resource_error(done.error()));
}

ResourceStatus download_verified_artifact(std::string_view url, std::uint64_t size,
                                          std::string_view sha256,
                                          const std::filesystem::path& target, bool packaged,
                                          bool executable) {
  // The empty braces stand for no progress reports. The returned path is dropped, as a status
  // carries only success or an error.
  auto done =
      download_verified_artifact_with_progress(url, size, sha256, target, packaged, executable, {});
  if (!done) return tl::unexpected(done.error());
  return {};
}

// The one file check of the artifact services, in the resource modules' error type.
ResourceStatus verify_artifact_file(const std::filesystem::path& path, std::uint64_t expected_size,
                                    std::string_view expected_sha256) {
  auto checked = resource_io::verify_artifact_file(path, expected_size, expected_sha256);
  if (!checked) return tl::unexpected(resource_error(checked.error()));
  return {};
}

}  // namespace vessa::resources::artifact
