/*
 * Closes the held descriptor, if any, and takes over another.
 */
#include "process/fd.hpp"

#include <unistd.h>

namespace vessa::process {

void Fd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

}  // namespace vessa::process
