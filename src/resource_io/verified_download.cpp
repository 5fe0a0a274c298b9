/*
 * Fetches a file whose exact size and SHA-256 are known beforehand and puts it in place only after
 * both have been confirmed. The body is streamed into a temporary sibling of the target, flushed,
 * read back and hashed, then moved over the target. A guard object owns the temporary file on the
 * way, so each early return closes and removes it. Errors separate faults in the request or
 * response, system failures and content that does not match.
 */
#include "resource_io/verified_download.hpp"

#include <cerrno>
#include <chrono>
#include <limits>
#include <system_error>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "base/os_error.hpp"
#include "base/uuid.hpp"
#include "crypto/crypto.hpp"
#include "filesystem/replace_file.hpp"
#include "resource_io/url_policy.hpp"

namespace vessa::resource_io {
namespace {

constexpr std::size_t kChunk = 65536;

// Returns the bare `unexpected` so the same helper serves functions with different success types.
tl::unexpected<ArtifactError> io_failure(std::string text) {
  return tl::unexpected(ArtifactError::io(std::move(text)));
}

// `write` may accept only part of the data, so the loop advances until nothing is left and retries
// after a signal. On false, `errno` holds the cause.
bool write_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// An interrupted flush is repeated; any other failure leaves its reason in `errno`.
bool sync_fd(int fd) {
  while (::fsync(fd) != 0) {
    if (errno != EINTR) return false;
  }
  return true;
}

// Owns the temporary file until it is moved into place; removes it on any early exit.
struct TemporaryGuard {
  // An empty path means there is no file to remove, just as a negative `fd` means there is nothing
  // to close.
  std::filesystem::path path;
  int fd = -1;
  // Set only after the move has succeeded; from then on the destructor closes the descriptor but
  // unlinks nothing.
  bool keep = false;
  ~TemporaryGuard() {
    if (fd >= 0) ::close(fd);
    if (!keep && !path.empty()) ::unlink(path.c_str());
  }
};

}  // namespace

std::filesystem::path artifact_temporary_path(const std::filesystem::path& target,
                                              std::string_view uuid) {
  // Only the last extension is replaced: `tool.tar.gz` becomes `tool.tar.download-<uuid>.tmp`. The
  // folder stays the same, which keeps the later move within one file system.
  std::filesystem::path temporary = target;
  temporary.replace_extension(fmt::format("download-{}.tmp", uuid));
  return temporary;
}

// Size and type are compared before any byte is read, so a wrong length costs no hashing.
ArtifactResult<void> verify_artifact_file(const std::filesystem::path& path, std::uint64_t size,
                                          std::string_view sha256) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return io_failure(base::os_error(errno));
  // Something that is not a regular file, such as a directory, is also reported as a size
  // mismatch.
  if (!S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) != size) {
    return tl::unexpected(
        ArtifactError::mismatch(fmt::format("size:{}", size), fmt::format("size:{}", st.st_size)));
  }
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return io_failure(base::os_error(errno));
  crypto::Digest digest(crypto::DigestAlgorithm::sha256);
  std::vector<char> buffer(kChunk);
  for (;;) {
    ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved at once, because `close` may overwrite `errno`.
      int e = errno;
      ::close(fd);
      return io_failure(base::os_error(e));
    }
    if (n == 0) break;
    digest.update(buffer.data(), static_cast<std::size_t>(n));
  }
  ::close(fd);
  std::string actual = digest.finish_hex();
  // An expected hash in upper case is accepted by lowering a copy; the mismatch error still shows
  // the caller's spelling.
  std::string expected_lower(sha256);
  for (char& c : expected_lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (expected_lower != actual)
    return tl::unexpected(ArtifactError::mismatch(std::string(sha256), std::move(actual)));
  return {};
}

// On success the target has been replaced by content that passed `verify_artifact_file`. A failure
// before the move leaves an existing target as it was.
ArtifactResult<std::filesystem::path> download_verified_artifact(const ArtifactExpectation& want,
                                                                 const ArtifactProgress& progress) {
  // Checked before any connection is made. Zero is refused under the same text as a size above the
  // limit.
  if (want.size == 0 || want.size > kMaxSignedArtifactBytes)
    return tl::unexpected(ArtifactError::manifest("signed artifact exceeds the 512 MiB limit"));
  auto parsed = validate_download_url(want.url, want.packaged);
  if (!parsed) return tl::unexpected(ArtifactError::manifest(parsed.error()));

  net::ClientOptions options;
  options.connect_timeout = std::chrono::seconds(5);
  options.total_timeout = std::chrono::seconds(900);
  options.redirects = download_redirect_policy(want.packaged, "too many signed artifact redirects");
  options.connect_check = validate_download_address;
  net::Client client(options);
  auto response = client.get(parsed->href());
  if (!response) return io_failure(response.error().message);
  if (response->status() < 200 || response->status() > 299)
    return io_failure(fmt::format("resource download failed: {}", response->status_line()));
  // Only a declared length above the expected size is refused here; a shorter or missing one is
  // left to the count in the read loop.
  if (auto declared = response->content_length(); declared && *declared > want.size)
    return tl::unexpected(ArtifactError::manifest("resource response exceeds its signed size"));

  // A bare file name has no parent, and `create_directories` must not be given an empty path.
  if (want.target.has_parent_path()) {
    std::error_code ec;
    std::filesystem::create_directories(want.target.parent_path(), ec);
    if (ec) return io_failure(base::os_error(ec.value()));
  }
  auto uuid = base::Uuid::generate();
  if (!uuid) return io_failure(uuid.error());
  TemporaryGuard temporary;
  temporary.path = artifact_temporary_path(want.target, uuid->to_string());
  temporary.fd =
      ::open(temporary.path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (temporary.fd < 0) {
    int e = errno;
    temporary.path.clear();  // not ours: never remove what we did not create
    return io_failure(base::os_error(e));
  }

  std::vector<char> buffer(kChunk);
  std::uint64_t received = 0;
  for (;;) {
    // Never more than one byte past the expected size is taken from the body.
    std::uint64_t room = want.size - received + 1;
    // With a size of 100000 and 65536 received, `room` is 34465. Once all 100000 bytes are in, it
    // is 1: that last read returns nothing for a complete body, or one byte that proves it too
    // long. `received` never exceeds the size at this point, so the subtraction cannot wrap.
    std::size_t ask = room < kChunk ? static_cast<std::size_t>(room) : kChunk;
    auto n = response->read(buffer.data(), ask);
    if (!n) return io_failure(n.error().message);
    // The end of the body counts as success only at exactly the expected size, so a connection
    // that ends early is reported as a mismatch.
    if (*n == 0) {
      if (received != want.size)
        return tl::unexpected(ArtifactError::mismatch(fmt::format("size:{}", want.size),
                                                      fmt::format("size:{}", received)));
      break;
    }
    if (received > std::numeric_limits<std::uint64_t>::max() - *n)
      return tl::unexpected(ArtifactError::manifest("resource size overflow"));
    received += *n;
    // Tested before the write, so surplus data never reaches the temporary file.
    if (received > want.size)
      return tl::unexpected(ArtifactError::mismatch(fmt::format("size:{}", want.size),
                                                    fmt::format("size:>{}", want.size)));
    if (!write_all(temporary.fd, buffer.data(), *n)) return io_failure(base::os_error(errno));
    // The callback is optional and runs after the chunk is written; on a complete body its last
    // call reports the full size.
    if (progress) progress(received, want.size);
  }
  if (!sync_fd(temporary.fd)) return io_failure(base::os_error(errno));
  // Opens the file again by its path and hashes what it holds, so a fault in writing is caught as
  // well as one in transfer.
  if (auto checked = verify_artifact_file(temporary.path, want.size, want.sha256); !checked)
    return tl::unexpected(checked.error());
  // The mode goes on the open temporary file, so the target never exists with other bits.
  if (want.executable && ::fchmod(temporary.fd, 0755) != 0)
    return io_failure(base::os_error(errno));
  if (auto replaced = filesystem::replace_file(temporary.path, want.target); !replaced) {
    // A failed directory flush comes after the rename: the temporary name is gone already.
    return io_failure(replaced.error());
  }
  // The temporary name no longer belongs to this function, so the guard must not unlink it on
  // return.
  temporary.keep = true;
  return want.target;
}

}  // namespace vessa::resource_io
