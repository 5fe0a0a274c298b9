#pragma once

#include <dirent.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <string>

namespace vessa::test {

// Runs `body` in a child process whose limit on open descriptors leaves only `spare` numbers free
// above the highest one open now, and answers whether the child ended with `body` answering true.
// A walk that keeps a descriptor per pending folder fails there with "Too many open files" once
// the tree is wider than `spare`; the parent process and its other threads are not limited.
inline bool runs_with_few_descriptors(int spare, const std::function<bool()>& body) {
  pid_t child = ::fork();
  if (child < 0) return false;
  if (child == 0) {
    int highest = 2;
    if (DIR* open_fds = ::opendir("/proc/self/fd")) {
      while (dirent* entry = ::readdir(open_fds)) {
        int fd = std::atoi(entry->d_name);
        if (fd > highest) highest = fd;
      }
      ::closedir(open_fds);
    }
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) ::_exit(2);
    limit.rlim_cur = static_cast<rlim_t>(highest) + 1 + static_cast<rlim_t>(spare);
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) ::_exit(2);
    ::_exit(body() ? 0 : 1);
  }
  int status = 0;
  if (::waitpid(child, &status, 0) != child) return false;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace vessa::test
