/*
 * Listens on loopback and runs a scripted exchange for each connection on one background thread. A
 * connection is read up to its declared body, recorded under the mutex, handed to the script, then
 * closed. One byte written to the wake pipe ends the accept loop and cuts short both reads and
 * holds, because nothing ever drains it.
 */
#include "support/raw_server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <stdexcept>

#include "support/eventually.hpp"
#include "support/loopback_listener.hpp"

namespace vessa::test {
namespace {

using Clock = std::chrono::steady_clock;

// Waits for `fd` to become readable, or the wake descriptor, or the deadline; true when `fd` is.
bool wait_readable(int fd, int wake_fd, Clock::time_point deadline) {
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    // Stops before poll could get a negative timeout, which would wait forever.
    if (left.count() <= 0) return false;
    pollfd fds[2] = {{fd, POLLIN, 0}, {wake_fd, POLLIN, 0}};
    int r = ::poll(fds, 2, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    // The wake pipe wins even when the socket is readable too, so shutdown is not delayed by a
    // talking client.
    if (r <= 0 || fds[1].revents) return false;
    return true;
  }
}

// The declared Content-Length of a request head, 0 when none.
std::size_t declared_length(const std::string& head) {
  std::string lower;
  for (char c : head) lower += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  // The leading CR LF keeps a name such as X-Content-Length from matching. The whole needle is 17
  // characters, hence the offset below.
  auto at = lower.find("\r\ncontent-length:");
  if (at == std::string::npos) return 0;
  return static_cast<std::size_t>(std::strtoull(lower.c_str() + at + 17, nullptr, 10));
}

}  // namespace

std::string RawServer::Connection::target() const {
  auto first = request_.find(' ');
  if (first == std::string::npos) return {};
  auto second = request_.find(' ', first + 1);
  // For "GET /a?b HTTP/1.1" the spaces are at 3 and 8, so this takes 4 characters from 4: "/a?b".
  return request_.substr(first + 1,
                         second == std::string::npos ? std::string::npos : second - first - 1);
}

bool RawServer::Connection::send(std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL makes a vanished peer an error return instead of a SIGPIPE that would kill the
    // test process.
    ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

void RawServer::Connection::reset() {
  // A zero linger time turns the close into a reset.
  linger l{1, 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  // Tells serve() to skip its shutdown, so no orderly end precedes the reset at close.
  reset_ = true;
}

void RawServer::Connection::hold(std::chrono::milliseconds limit) {
  pollfd fds[1] = {{wake_fd_, POLLIN, 0}};
  auto deadline = Clock::now() + limit;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return;
    int r = ::poll(fds, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    return;
  }
}

RawServer::RawServer(Script script) : script_(std::move(script)) {
  listen_on_loopback(16, "raw server", listen_fd_, port_, wake_);
  thread_ = std::thread(
      [this] { accept_until_woken(listen_fd_, wake_[0], [this](int c) { serve(c); }); });
}

RawServer::~RawServer() {
  // Must precede the join, since the thread may be blocked in poll. The descriptors are closed
  // only after it has finished using them.
  if (::write(wake_[1], "x", 1) < 0) {
  }
  if (thread_.joinable()) thread_.join();
  ::close(listen_fd_);
  ::close(wake_[0]);
  ::close(wake_[1]);
}

void RawServer::serve(int fd) {
  std::string request;
  auto deadline = Clock::now() + kHangGuard;
  char buf[4096];
  std::size_t head_end = std::string::npos;
  std::size_t want = 0;
  // The head, then as much body as it declares (at most 1 MiB), within the deadline.
  while (request.size() < (1 << 20)) {
    if (head_end == std::string::npos) {
      head_end = request.find("\r\n\r\n");
      // A blank line found at 30 with a declared length of 5 gives 30 + 4 + 5 = 39 bytes.
      if (head_end != std::string::npos) want = head_end + 4 + declared_length(request);
    }
    if (head_end != std::string::npos && request.size() >= want) break;
    if (!wait_readable(fd, wake_[0], deadline)) break;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    request.append(buf, static_cast<std::size_t>(n));
  }
  {
    // Partial requests are recorded too, and before the script answers, so a client holding a
    // reply finds its request here.
    std::lock_guard g(mutex_);
    requests_.push_back(request);
  }
  Connection connection(fd, wake_[0], std::move(request));
  script_(connection);
  if (!connection.reset_) ::shutdown(fd, SHUT_WR);
  ::close(fd);
}

std::string RawServer::url(const std::string& path, const std::string& host) const {
  return "http://" + host + ":" + std::to_string(port_) + path;
}

std::vector<std::string> RawServer::requests() const {
  std::lock_guard g(mutex_);
  return requests_;
}

std::string RawServer::head(std::string_view status_line, const std::vector<std::string>& lines) {
  std::string out(status_line);
  out += "\r\n";
  for (const auto& l : lines) out += l + "\r\n";
  out += "Connection: close\r\n\r\n";
  return out;
}

std::string RawServer::chunk(std::string_view data) {
  char size[32];
  // 26 bytes give "1a"; empty data gives "0" and a blank line, which ends a chunked body.
  std::snprintf(size, sizeof size, "%zx\r\n", data.size());
  return std::string(size) + std::string(data) + "\r\n";
}

}  // namespace vessa::test
