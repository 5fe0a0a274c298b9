/*
 * Reaches the attribute through a pair of ioctls and the lists through extended attributes, on a
 * descriptor the caller keeps open and owns.
 */
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/xattr.h>

#include <cerrno>

#include "adobe/repair_attributes.hpp"

namespace vessa::adobe::macos_repair {
namespace {

bool unsupported(int code) {
  return code == ENOTTY || code == ENOTSUP || code == EOPNOTSUPP || code == EINVAL ||
         code == ENOSYS;
}

}  // namespace

int clear_immutable_flags(int fd) {
  int flags = 0;
  if (::ioctl(fd, FS_IOC_GETFLAGS, &flags) != 0) return unsupported(errno) ? 0 : errno;
  // Returning here spares an ordinary file the set call, which may need more rights.
  if ((flags & FS_IMMUTABLE_FL) == 0) return 0;
  flags &= ~FS_IMMUTABLE_FL;
  if (::ioctl(fd, FS_IOC_SETFLAGS, &flags) != 0) return errno;
  return 0;
}

int remove_access_lists(int fd, bool folder) {
  auto remove = [fd](const char* list) {
    // A list that is already absent is success, so repeating a repair gives the same answer.
    if (::fremovexattr(fd, list) == 0 || errno == ENODATA || unsupported(errno)) return 0;
    return errno;
  };
  if (int code = remove("system.posix_acl_access"); code != 0) return code;
  return folder ? remove("system.posix_acl_default") : 0;  // only folders carry a default list
}

}  // namespace vessa::adobe::macos_repair
