#include "filesystem/replace_file.hpp"

#include <cerrno>

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include "base/os_error.hpp"
#include "filesystem/file_ops.hpp"

namespace vessa::filesystem {
namespace {

int system_open(const char* path, int flags) {
  return ::open(path, flags);
}
int system_full_flush(int fd) {
  return ::fsync(fd);
}
int system_close(int fd) {
  return ::close(fd);
}
int system_rename(const char* from, const char* to) {
  return ::rename(from, to);
}

// Opens `path`, flushes it (an interrupted flush is repeated at once, without limit) and closes
// it whatever the flush did. Returns 0 or the error number of the open or the flush; a failing
// close is ignored.
int flush_path(const FileOps& ops, const std::filesystem::path& path, int flags) {
  int fd = ops.open(path.c_str(), flags);
  if (fd < 0) return errno;
  int flush_error = 0;
  while (ops.full_flush(fd) != 0) {
    if (errno == EINTR) continue;
    flush_error = errno;
    break;
  }
  (void)ops.close(fd);
  return flush_error;
}

}  // namespace

const FileOps& system_file_ops() {
  static const FileOps ops{system_open, system_full_flush, system_close, system_rename};
  return ops;
}

Status replace_file_with(const FileOps& ops, const std::filesystem::path& temporary,
                         const std::filesystem::path& destination) {
  // Write-only without O_CREAT: a missing temporary file is an error, never an empty new one.
  if (int error = flush_path(ops, temporary, O_WRONLY | O_CLOEXEC); error != 0) {
    return fail(fmt::format("failed to flush {}: {}", temporary.string(), base::os_error(error)));
  }
  if (ops.rename(temporary.c_str(), destination.c_str()) != 0) {
    return fail(base::os_error(errno));
  }
  if (destination == destination.root_path()) return ok();
  // A bare relative name lives in the working directory.
  std::filesystem::path parent = destination.parent_path();
  if (parent.empty()) parent = ".";
  if (int error = flush_path(ops, parent, O_RDONLY | O_CLOEXEC); error != 0) {
    return fail(fmt::format("failed to flush {}: {}", parent.string(), base::os_error(error)));
  }
  return ok();
}

Status replace_file(const std::filesystem::path& temporary,
                    const std::filesystem::path& destination) {
  return replace_file_with(system_file_ops(), temporary, destination);
}

}  // namespace vessa::filesystem
