#include "support/connect_proxy.hpp"

#include "support/loopback_listener.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <stdexcept>
#include <string_view>

namespace vessa::test {
namespace {

constexpr std::size_t kMaxHead = std::size_t{16} * 1024;

bool send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// A relay passes each piece on at once: with Nagle's rule a small piece would wait for the
// acknowledgement of the one before it, which the peer delays (40 ms on Linux).
void send_at_once(int fd) {
  int on = 1;
  (void)::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

int connect_loopback(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Reads up to the blank line ending the request head; `rest` keeps what came after it (the start
// of the tunnelled bytes). False when the peer went away or the head is too long.
bool read_head(int fd, int wake, std::string& head, std::string& rest) {
  std::array<char, 4096> buffer{};
  while (head.size() < kMaxHead) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {wake, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) continue;
    if (fds[1].revents) return false;
    ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
    if (n <= 0) return false;
    head.append(buffer.data(), static_cast<std::size_t>(n));
    if (auto end = head.find("\r\n\r\n"); end != std::string::npos) {
      rest = head.substr(end + 4);
      head.resize(end + 4);
      return true;
    }
  }
  return false;
}

// Copies bytes both ways until either side closes or the proxy stops.
void pump(int a, int b, int wake) {
  std::array<char, std::size_t{16} * 1024> buffer{};
  for (;;) {
    pollfd fds[3] = {{a, POLLIN, 0}, {b, POLLIN, 0}, {wake, POLLIN, 0}};
    if (::poll(fds, 3, -1) < 0) continue;
    if (fds[2].revents) return;
    for (int i = 0; i < 2; ++i) {
      if (!fds[i].revents) continue;
      ssize_t n = ::recv(fds[i].fd, buffer.data(), buffer.size(), 0);
      if (n <= 0) return;
      if (!send_all(fds[1 - i].fd, std::string_view(buffer.data(), static_cast<std::size_t>(n))))
        return;
    }
  }
}

}  // namespace

ConnectProxy::ConnectProxy(std::vector<Route> routes) : routes_(std::move(routes)) {
  listen_on_loopback(64, "connect proxy", listen_fd_, port_, wake_);
  thread_ = std::thread([this] {
    accept_until_woken(listen_fd_, wake_[0], [this](int client) {
      std::lock_guard guard(lock_);
      connections_.emplace_back([this, client] { serve(client); });
    });
  });
}

ConnectProxy::~ConnectProxy() {
  // The wake pipe stays readable once written: every poll of every thread sees it.
  if (::write(wake_[1], "x", 1) < 0) {
  }
  if (thread_.joinable()) thread_.join();
  for (auto& c : connections_) c.join();
  ::close(listen_fd_);
  ::close(wake_[0]);
  ::close(wake_[1]);
}

std::string ConnectProxy::uri() const {
  return "http://127.0.0.1:" + std::to_string(port_);
}

std::vector<std::string> ConnectProxy::tunnels() const {
  std::lock_guard guard(lock_);
  return tunnels_;
}

void ConnectProxy::serve(int client) {
  std::string head, rest;
  if (read_head(client, wake_[0], head, rest)) {
    // "CONNECT host:port HTTP/1.1"
    std::string_view line = std::string_view(head).substr(0, head.find("\r\n"));
    std::string authority;
    if (line.substr(0, 8) == "CONNECT ") {
      auto end = line.find(' ', 8);
      if (end != std::string_view::npos) authority = std::string(line.substr(8, end - 8));
    }
    const Route* route = nullptr;
    for (const auto& r : routes_)
      if (authority == r.host + ":" + std::to_string(r.port)) route = &r;
    int upstream = route ? connect_loopback(route->target_port) : -1;
    if (!route) {
      send_all(client, "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    } else if (upstream < 0) {
      send_all(client,
               "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    } else {
      {
        std::lock_guard guard(lock_);
        tunnels_.push_back(authority);
      }
      send_at_once(client);
      send_at_once(upstream);
      if (send_all(client, "HTTP/1.1 200 Connection established\r\n\r\n") &&
          send_all(upstream, rest))
        pump(client, upstream, wake_[0]);
      ::close(upstream);
    }
  }
  ::close(client);
}

}  // namespace vessa::test
