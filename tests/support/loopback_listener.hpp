#pragma once

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <stdexcept>
#include <string>

namespace vessa::test {

// Opens a TCP socket listening on an ephemeral port of 127.0.0.1 into `fd` and `port`, and a pipe
// whose write end wakes the threads polling the socket when their server stops. Throws
// "<what> could not listen" when the system refuses.
inline void listen_on_loopback(int backlog, const std::string& what, int& fd, int& port,
                               int (&wake)[2]) {
  fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
      ::listen(fd, backlog) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0 ||
      ::pipe2(wake, O_CLOEXEC) != 0)
    throw std::runtime_error(what + " could not listen");
  port = ntohs(addr.sin_port);
}

// Hands each accepted connection to `take` until the wake pipe is written.
inline void accept_until_woken(int fd, int wake, const std::function<void(int)>& take) {
  for (;;) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {wake, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) continue;
    if (fds[1].revents) return;
    int c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (c >= 0) take(c);
  }
}

}  // namespace vessa::test
