/*
 * Writes bytes to a new file beside a destination and has it renamed into place. The durable write
 * draws a random sibling name, fills and closes the file through its owning object, then hands
 * only the path to the replace step, which reopens the file to flush it. Descriptor ownership
 * moves with the object; -1 marks one that holds none.
 */
#include "filesystem/temporary_file.hpp"

#include <cerrno>
#include <cstdint>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "base/os_error.hpp"
#include "base/uuid.hpp"

namespace vessa::filesystem {

TemporaryFile::TemporaryFile(TemporaryFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)) {}

TemporaryFile& TemporaryFile::operator=(TemporaryFile&& other) noexcept {
  if (this != &other) {
    // The descriptor held so far would leak if it were overwritten; its file stays on disk.
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    path_ = std::move(other.path_);
  }
  return *this;
}

TemporaryFile::~TemporaryFile() {
  if (fd_ >= 0) ::close(fd_);
}

Status write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t wrote = ::write(fd, bytes.data(), bytes.size());
    if (wrote < 0) {
      if (errno == EINTR) continue;
      return fail(base::os_error(errno));
    }
    // After a short write of 3 bytes out of 10, the next turn sends the remaining 7.
    bytes.remove_prefix(static_cast<std::size_t>(wrote));
  }
  return ok();
}

Status TemporaryFile::write_all(std::string_view bytes) {
  if (fd_ < 0) return fail(base::os_error(EBADF));
  return filesystem::write_all(fd_, bytes);
}

Status TemporaryFile::close() {
  if (fd_ < 0) return ok();
  // The field becomes -1 before the result is known, so the destructor cannot close the same
  // number again after it may have been reused. An interrupted close counts as done.
  int rc = ::close(std::exchange(fd_, -1));
  if (rc != 0 && errno != EINTR) return fail(base::os_error(errno));
  return ok();
}

Result<TemporaryFile> create_temporary_sibling(const std::filesystem::path& destination,
                                               mode_t mode) {
  auto failure = [&](int error) {
    return fail(fmt::format("failed to create a temporary file for {}: {}", destination.string(),
                            base::os_error(error)));
  };
  std::filesystem::path directory = destination.parent_path();
  std::string name = destination.filename().string();
  // A destination such as "dir/" has no final name to build the sibling's name from.
  if (name.empty()) return failure(EISDIR);
  // A name that already exists is another writer's; draw again.
  for (int attempt = 0; attempt < 16; ++attempt) {
    std::uint64_t token = 0;
    if (auto status = base::secure_random_bytes(&token, sizeof token); !status) {
      return fail(fmt::format("failed to create a temporary file for {}: {}", destination.string(),
                              status.error()));
    }
    std::filesystem::path candidate = directory / fmt::format("{}.{:016x}.tmp", name, token);
    int fd = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      return failure(errno);
    }
    if (::fchmod(fd, mode) != 0) {
      // Saved first, because the clean-up calls may overwrite errno.
      int error = errno;
      ::close(fd);
      ::unlink(candidate.c_str());
      return failure(error);
    }
    return TemporaryFile(fd, std::move(candidate));
  }
  return failure(EEXIST);
}

Status write_file_durably(const std::filesystem::path& destination, std::string_view bytes,
                          mode_t mode) {
  return write_file_durably_with(system_file_ops(), destination, bytes, mode);
}

Status write_file_durably_with(const FileOps& ops, const std::filesystem::path& destination,
                               std::string_view bytes, mode_t mode) {
  auto temporary = create_temporary_sibling(destination, mode);
  if (!temporary) return fail(temporary.error());
  Status written = temporary->write_all(bytes);
  // Skipped after a failed write, so the first error is the one returned; the destructor then
  // closes the descriptor.
  if (written) written = temporary->close();
  if (!written) {
    ::unlink(temporary->path().c_str());
    return written;
  }
  return replace_file_with(ops, temporary->path(), destination);
}

}  // namespace vessa::filesystem
