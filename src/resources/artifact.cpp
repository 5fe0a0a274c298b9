#include "resources/artifact.hpp"

#include "resource_io/verified_download.hpp"

namespace vessa::resources::artifact {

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
  auto done = resource_io::download_verified_artifact(want, progress);
  if (done) return *done;
  auto& e = done.error();
  switch (e.kind) {
    case resource_io::ArtifactError::Kind::manifest:
      return manifest_error(e.text);
    case resource_io::ArtifactError::Kind::checksum_mismatch:
      return tl::unexpected(ResourceError::ChecksumMismatch(e.text, e.actual));
    case resource_io::ArtifactError::Kind::io:
      break;
  }
  return io_error(e.text);
}

ResourceStatus download_verified_artifact(std::string_view url, std::uint64_t size,
                                          std::string_view sha256,
                                          const std::filesystem::path& target, bool packaged,
                                          bool executable) {
  auto done =
      download_verified_artifact_with_progress(url, size, sha256, target, packaged, executable, {});
  if (!done) return tl::unexpected(done.error());
  return {};
}

}  // namespace vessa::resources::artifact
