// Holds the runtime lock like a running shell would: opens the lock file, takes the exclusive
// lock, reports readiness by creating the marker file, then waits to be killed.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  int fd = ::open(argv[1], O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0 || ::flock(fd, LOCK_EX) != 0) return 3;
  int marker = ::open(argv[2], O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  if (marker < 0) return 4;
  ::close(marker);
  for (;;) ::pause();
}
