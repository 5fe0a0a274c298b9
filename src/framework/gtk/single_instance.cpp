#include "framework/gtk/single_instance.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/env.hpp"
#include "base/os_error.hpp"

namespace vessa::framework::gtk {
namespace {

using base::os_error;

constexpr size_t kMaxMessage = 1 << 20;
// A second launch connects within this, and then waits this long for the running instance's
// answer; the running instance gives each connection this long to send its arguments.
constexpr int kConnectTimeoutMs = 2000;
constexpr int kAnswerTimeoutMs = 5000;
constexpr int kServeDeadlineMs = 2000;
// Connections served at once; one more is closed at once rather than queued behind them.
constexpr size_t kMaxConnections = 32;

using Clock = std::chrono::steady_clock;

int remaining_ms(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return left.count() < 0 ? 0 : static_cast<int>(left.count());
}

// A folder that is ours alone: not a link, owned by us, no access for group or others.
Status check_private_folder(const std::filesystem::path& dir) {
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0)
    return fail(fmt::format("cannot inspect {}: {}", dir.string(), os_error(errno)));
  if (S_ISLNK(st.st_mode) || !S_ISDIR(st.st_mode))
    return fail(fmt::format("{} is not a folder", dir.string()));
  if (st.st_uid != ::getuid()) return fail(fmt::format("{} belongs to another user", dir.string()));
  if ((st.st_mode & 077) != 0) return fail(fmt::format("{} is open to other users", dir.string()));
  return ok();
}

bool set_sockaddr(const std::filesystem::path& path, sockaddr_un& addr) {
  addr = {};
  addr.sun_family = AF_UNIX;
  const std::string& text = path.native();
  if (text.size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, text.c_str(), text.size() + 1);
  return true;
}

bool peer_is_us(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && cred.uid == ::getuid();
}

// Writes all of `data` to a non-blocking socket before the deadline.
bool write_all(int fd, const std::string& data, Clock::time_point deadline) {
  size_t sent = 0;
  while (sent < data.size()) {
    ssize_t n = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd p{fd, POLLOUT, 0};
      if (::poll(&p, 1, remaining_ms(deadline)) <= 0) return false;
      continue;
    }
    if (n <= 0) return false;
    sent += static_cast<size_t>(n);
  }
  return true;
}

// Reads until end of stream, the cap or the deadline.
std::optional<std::string> read_all(int fd, Clock::time_point deadline) {
  std::string data;
  char buffer[4096];
  while (data.size() <= kMaxMessage) {
    pollfd p{fd, POLLIN, 0};
    int ready = ::poll(&p, 1, remaining_ms(deadline));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return std::nullopt;
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) return data;
    data.append(buffer, static_cast<size_t>(n));
  }
  return std::nullopt;
}

// Connects a non-blocking socket before the deadline. A listener whose queue is full makes a
// local connect fail with EAGAIN at once; it is tried again until the deadline.
int connect_before(int fd, const sockaddr_un& addr, Clock::time_point deadline) {
  for (;;) {
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) return 0;
    int code = errno;
    if (code == EINTR) continue;
    if (code == EINPROGRESS) {
      pollfd p{fd, POLLOUT, 0};
      if (::poll(&p, 1, remaining_ms(deadline)) <= 0) return ETIMEDOUT;
      int error = 0;
      socklen_t len = sizeof error;
      ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len);
      return error;
    }
    if (code != EAGAIN) return code;
    if (remaining_ms(deadline) == 0) return ETIMEDOUT;
    ::poll(nullptr, 0, 20);
  }
}

// Hands this launch to a running instance. Ok(true) when one answered, Ok(false) when nobody
// listens on the socket.
Result<bool> hand_over(const std::filesystem::path& path, const SecondLaunch& self) {
  sockaddr_un addr{};
  if (!set_sockaddr(path, addr))
    return fail(fmt::format("socket path {} is too long", path.string()));
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return fail(fmt::format("cannot create a socket: {}", os_error(errno)));
  if (int code =
          connect_before(fd, addr, Clock::now() + std::chrono::milliseconds(kConnectTimeoutMs));
      code != 0) {
    ::close(fd);
    if (code == ENOENT || code == ECONNREFUSED) return false;
    return fail(
        fmt::format("cannot reach the running instance at {}: {}", path.string(), os_error(code)));
  }
  if (!peer_is_us(fd)) {
    ::close(fd);
    return fail(fmt::format("the instance socket {} belongs to another user", path.string()));
  }
  nlohmann::json message{{"args", self.args}, {"cwd", self.cwd}};
  auto deadline = Clock::now() + std::chrono::milliseconds(kAnswerTimeoutMs);
  bool sent = write_all(fd, message.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace),
                        deadline);
  ::shutdown(fd, SHUT_WR);
  auto answer = sent ? read_all(fd, deadline) : std::nullopt;
  ::close(fd);
  if (!answer || *answer != "ok") return fail("the running instance did not take the arguments");
  return true;
}

}  // namespace

Result<std::filesystem::path> instance_socket_path(const std::string& identifier) {
  if (auto runtime = base::env::get("XDG_RUNTIME_DIR");
      runtime && !runtime->empty() && (*runtime)[0] == '/') {
    if (check_private_folder(*runtime))
      return std::filesystem::path(*runtime) / (identifier + ".instance");
  }
  std::string temp = base::env::get_or_empty("TMPDIR");
  if (temp.empty() || temp[0] != '/') temp = "/tmp";
  std::filesystem::path dir =
      std::filesystem::path(temp) / fmt::format("{}-{}", identifier, ::getuid());
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return fail(fmt::format("cannot create {}: {}", dir.string(), os_error(errno)));
  }
  if (auto checked = check_private_folder(dir); !checked) return fail(checked.error());
  return dir / "instance";
}

Result<std::unique_ptr<SingleInstance>> SingleInstance::acquire(
    const std::filesystem::path& socket_path, const SecondLaunch& self,
    std::function<void(SecondLaunch)> on_second_launch) {
  auto instance = std::unique_ptr<SingleInstance>(new SingleInstance());
  instance->path_ = socket_path;
  // Two tries: a stale socket is removed once, and a racing first launch is met on the second.
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto handed = hand_over(socket_path, self);
    if (!handed) return fail(handed.error());
    if (*handed) return instance;  // secondary

    sockaddr_un addr{};
    set_sockaddr(socket_path, addr);
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return fail(fmt::format("cannot create a socket: {}", os_error(errno)));
    // The folder is private, so the moment before chmod exposes nothing; umask is left alone
    // because it is process-wide and other threads create files.
    int bound = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    int code = errno;
    if (bound != 0) {
      ::close(fd);
      if (code == EADDRINUSE && attempt == 0) {
        // Nobody answered on it: a socket left by an instance that died.
        struct stat st {};
        if (::lstat(socket_path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) &&
            st.st_uid == ::getuid()) {
          ::unlink(socket_path.c_str());
        }
        continue;
      }
      return fail(fmt::format("cannot listen on {}: {}", socket_path.string(), os_error(code)));
    }
    ::chmod(socket_path.c_str(), 0600);
    if (::listen(fd, 64) != 0 || ::pipe2(instance->wake_, O_CLOEXEC) != 0) {
      code = errno;
      ::close(fd);
      return fail(fmt::format("cannot listen on {}: {}", socket_path.string(), os_error(code)));
    }
    instance->listen_fd_ = fd;
    instance->on_second_launch_ = std::move(on_second_launch);
    instance->thread_ = std::thread([raw = instance.get()] { raw->serve(); });
    return instance;
  }
  return fail(fmt::format("cannot take the instance socket {}", socket_path.string()));
}

SingleInstance::~SingleInstance() {
  if (listen_fd_ < 0) return;
  char byte = 1;
  [[maybe_unused]] auto n = ::write(wake_[1], &byte, 1);
  thread_.join();
  ::close(listen_fd_);
  ::close(wake_[0]);
  ::close(wake_[1]);
  ::unlink(path_.c_str());
}

namespace {

// The arguments a second launch sent, or nothing when the message is not one.
std::optional<SecondLaunch> read_launch(const std::string& text) {
  nlohmann::json message = nlohmann::json::parse(text, nullptr, false);
  if (!message.is_object() || !message.contains("args") || !message["args"].is_array())
    return std::nullopt;
  SecondLaunch launch;
  for (const auto& a : message["args"]) {
    if (!a.is_string()) return std::nullopt;
    launch.args.push_back(a.get<std::string>());
  }
  if (message.contains("cwd") && message["cwd"].is_string())
    launch.cwd = message["cwd"].get<std::string>();
  return launch;
}

}  // namespace

// One thread serves every connection at once: a connection that sends nothing (or too much) is
// closed at its deadline and holds back no other, and past the bound new ones are closed unread.
void SingleInstance::serve() {
  struct Client {
    int fd;
    std::string data;
    Clock::time_point deadline;
  };
  std::vector<Client> clients;
  auto drop = [&](size_t i) {
    ::close(clients[i].fd);
    clients.erase(clients.begin() + static_cast<std::ptrdiff_t>(i));
  };
  for (;;) {
    std::vector<pollfd> fds = {{listen_fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    int timeout = -1;
    for (const auto& c : clients) {
      fds.push_back({c.fd, POLLIN, 0});
      int left = remaining_ms(c.deadline);
      timeout = timeout < 0 ? left : std::min(timeout, left);
    }
    if (::poll(fds.data(), fds.size(), timeout) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[1].revents) break;
    // Clients first, from the back, so erasing keeps the indices of those not yet seen.
    for (size_t i = clients.size(); i-- > 0;) {
      Client& c = clients[i];
      if (fds[i + 2].revents) {
        char buffer[4096];
        ssize_t n = ::recv(c.fd, buffer, sizeof buffer, 0);
        if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
        if (n > 0) {
          c.data.append(buffer, static_cast<size_t>(n));
          if (c.data.size() > kMaxMessage) drop(i);
          continue;
        }
        if (n < 0) {
          drop(i);
          continue;
        }
        // End of stream: the whole message is in. The launch is taken before it hears "ok", so
        // by the time the second process ends its arguments have arrived.
        auto launch = read_launch(c.data);
        if (launch) {
          if (on_second_launch_) on_second_launch_(std::move(*launch));
          write_all(c.fd, "ok", Clock::now() + std::chrono::milliseconds(kServeDeadlineMs));
        }
        drop(i);
        continue;
      }
      if (remaining_ms(c.deadline) == 0) drop(i);
    }
    if (fds[0].revents) {
      int client = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (client < 0) continue;
      if (!peer_is_us(client) || clients.size() >= kMaxConnections) {
        ::close(client);
        continue;
      }
      clients.push_back({client, {}, Clock::now() + std::chrono::milliseconds(kServeDeadlineMs)});
    }
  }
  for (auto& c : clients) ::close(c.fd);
}

}  // namespace vessa::framework::gtk
