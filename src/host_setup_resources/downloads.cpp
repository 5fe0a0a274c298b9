/*
 * Fetches a catalog entry to a file and fingerprints what landed on disk, then later decides
 * whether a list of such files can still be used. The target name is worked out before the fetch
 * and the hash is read back from the file after it, so the recorded digest describes the stored
 * bytes. The later check runs the same hash again and compares.
 */
#include "host_setup_resources/downloads.hpp"

#include <array>
#include <cerrno>

#include <fcntl.h>
#include <unistd.h>

#include "base/os_error.hpp"
#include "crypto/crypto.hpp"
#include "resource_io/native_download.hpp"
#include "resources/artifact.hpp"

namespace vessa::host_setup_resources {
namespace {

constexpr std::size_t kDigestBuffer = 65'536;

// Picks the route by whether the entry carries an expected size and digest; either way only
// success or an error comes back, and the caller hashes the file itself.
Status fetch(const NativeHostResource& resource, const std::filesystem::path& path) {
  if (!resource.expected) return resource_io::download_native_resource(resource.url, path);
  auto verified = resources::artifact::download_verified_artifact(
      resource.url, resource.expected->size, resource.expected->sha256, path, true, false);
  if (!verified) return fail(verified.error().message());
  return ok();
}

}  // namespace

// The NUL bytes keep field borders in the hash input: id "ab" with version "1" and id "a" with
// version "b1" would otherwise both start "ab1".
std::string archive_file_name(const NativeHostResource& resource) {
  std::string key = resource.id;
  key.push_back('\0');
  key += resource.version;
  key.push_back('\0');
  key += resource.url;
  return crypto::sha256_hex(key) + ".archive";
}

Result<PreparedResource> download_resource(NativeHostResource resource,
                                           const std::filesystem::path& directory) {
  // Must come before the return below, which moves the id out of `resource`.
  std::filesystem::path path = directory / archive_file_name(resource);
  if (auto fetched = fetch(resource, path); !fetched) return fail(fetched.error());
  auto digest = sha256_file(path);
  if (!digest) return fail(digest.error());
  return PreparedResource{std::move(resource.id), std::move(path), std::move(*digest),
                          std::move(resource.version)};
}

Result<std::string> sha256_file(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(base::os_error(errno));
  crypto::Digest digest(crypto::DigestAlgorithm::sha256);
  std::array<char, kDigestBuffer> buffer{};
  for (;;) {
    ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved first because close may overwrite errno.
      int error = errno;
      ::close(fd);
      return fail(base::os_error(error));
    }
    if (n == 0) break;
    digest.update(buffer.data(), static_cast<std::size_t>(n));
  }
  ::close(fd);
  return digest.finish_hex();
}

bool prepared_resources_are_valid(const std::vector<PreparedResource>& resources) {
  for (const auto& resource : resources) {
    std::error_code ec;
    // With an error code argument a missing path gives false instead of throwing.
    if (!std::filesystem::is_regular_file(resource.path, ec)) return false;
    auto digest = sha256_file(resource.path);
    if (!digest || *digest != resource.sha256) return false;
  }
  return true;
}

}  // namespace vessa::host_setup_resources
