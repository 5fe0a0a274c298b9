#pragma once

// The two changes of the privileged repair that differ by platform, on an open descriptor. On
// macOS they are fchflags(2) without UF_IMMUTABLE and SF_IMMUTABLE and acl_set_fd_np(3) with an
// empty extended list; this system's stand-ins clear the immutable attribute and remove the
// POSIX access lists. Each answers 0, or the system's error number; a file system that has no
// such attribute or list counts as done.

namespace vessa::adobe::macos_repair {

int clear_immutable_flags(int fd);
int remove_access_lists(int fd, bool folder);

}  // namespace vessa::adobe::macos_repair
