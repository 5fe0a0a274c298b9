#include "framework/gtk/single_instance.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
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
// Connections served at once; later ones wait in the socket's queue until one of these ends.
constexpr size_t kMaxConnections = 32;
// How long a launch keeps asking while the claim's holder is not listening (it has just taken
// the claim, or is giving it up), and the pause between two questions.
constexpr int kClaimTimeoutMs = 10000;
constexpr int kClaimRetryMs = 5;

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

// Reads until end of stream, the cap or the deadline. A connection the other side reset reads
// as an empty text: nothing was said on it.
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
    if (n < 0 && errno == ECONNRESET && data.empty()) return data;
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

enum class HandOver {
  taken,    // a running instance answered: it has the arguments
  nobody,   // nobody listens on the socket
  dropped,  // the connection was closed unanswered: the instance is ending
};

// Hands this launch to a running instance.
Result<HandOver> hand_over(const std::filesystem::path& path, const SecondLaunch& self) {
  sockaddr_un addr{};
  if (!set_sockaddr(path, addr))
    return fail(fmt::format("socket path {} is too long", path.string()));
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return fail(fmt::format("cannot create a socket: {}", os_error(errno)));
  if (int code =
          connect_before(fd, addr, Clock::now() + std::chrono::milliseconds(kConnectTimeoutMs));
      code != 0) {
    ::close(fd);
    if (code == ENOENT || code == ECONNREFUSED) return HandOver::nobody;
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
  auto answer = read_all(fd, deadline);
  ::close(fd);
  // The instance takes a launch before it answers, so one closed without a word never took it.
  if (answer && answer->empty()) return HandOver::dropped;
  if (!sent || !answer || *answer != "ok") {
    return fail("the running instance did not take the arguments");
  }
  return HandOver::taken;
}

// The claim's lock file, opened as ours alone: created 0600, never through a link, refused when it
// is no regular file or another user's.
Result<int> open_claim_lock(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    return fail(
        fmt::format("cannot open the instance lock {}: {}", path.string(), os_error(errno)));
  }
  struct stat st {};
  std::string refused;
  if (::fstat(fd, &st) != 0) {
    refused = fmt::format("cannot inspect {}: {}", path.string(), os_error(errno));
  } else if (!S_ISREG(st.st_mode)) {
    refused = fmt::format("{} is not a regular file", path.string());
  } else if (st.st_uid != ::getuid()) {
    refused = fmt::format("{} belongs to another user", path.string());
  } else if ((st.st_mode & 07777) != 0600 && ::fchmod(fd, 0600) != 0) {
    refused = fmt::format("cannot make {} private: {}", path.string(), os_error(errno));
  }
  if (!refused.empty()) {
    ::close(fd);
    return fail(refused);
  }
  return fd;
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
  auto lock = open_claim_lock(socket_path.native() + ".lock");
  if (!lock) return fail(lock.error());
  // Closed with the instance; while it is open and locked, this process holds the claim.
  instance->lock_fd_ = *lock;
  auto deadline = Clock::now() + std::chrono::milliseconds(kClaimTimeoutMs);
  for (;;) {
    bool claimed = ::flock(instance->lock_fd_, LOCK_EX | LOCK_NB) == 0;
    if (!claimed && errno == EINTR) continue;
    if (!claimed && errno != EWOULDBLOCK) {
      return fail(fmt::format("cannot lock {}.lock: {}", socket_path.string(), os_error(errno)));
    }
    // With the claim nobody else who claims can listen; an instance that never takes the claim
    // (a build from before it) still may, and is handed the launch as before.
    auto handed = hand_over(socket_path, self);
    if (!handed) return fail(handed.error());
    if (*handed == HandOver::taken) return instance;  // secondary; the lock goes with it
    if (claimed && *handed == HandOver::nobody) break;
    if (claimed) ::flock(instance->lock_fd_, LOCK_UN);
    // The holder has just claimed and does not listen yet, or it is giving the claim up.
    if (remaining_ms(deadline) == 0) {
      return fail(fmt::format("cannot take the instance socket {}", socket_path.string()));
    }
    ::poll(nullptr, 0, kClaimRetryMs);
  }

  // The claim is ours, so whatever socket is at the path was left by an instance that ended.
  struct stat st {};
  if (::lstat(socket_path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) && st.st_uid == ::getuid()) {
    ::unlink(socket_path.c_str());
  }
  sockaddr_un addr{};
  set_sockaddr(socket_path, addr);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail(fmt::format("cannot create a socket: {}", os_error(errno)));
  // The folder is private, so the moment before chmod exposes nothing; umask is left alone
  // because it is process-wide and other threads create files.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::lstat(socket_path.c_str(), &st) != 0) {
    int code = errno;
    ::close(fd);
    return fail(fmt::format("cannot listen on {}: {}", socket_path.string(), os_error(code)));
  }
  instance->bound_dev_ = st.st_dev;
  instance->bound_ino_ = st.st_ino;
  ::chmod(socket_path.c_str(), 0600);
  if (::listen(fd, 64) != 0 || ::pipe2(instance->wake_, O_CLOEXEC) != 0) {
    int code = errno;
    ::close(fd);
    ::unlink(socket_path.c_str());
    return fail(fmt::format("cannot listen on {}: {}", socket_path.string(), os_error(code)));
  }
  instance->listen_fd_ = fd;
  instance->on_second_launch_ = std::move(on_second_launch);
  instance->thread_ = std::thread([raw = instance.get()] { raw->serve(); });
  return instance;
}

SingleInstance::~SingleInstance() {
  if (listen_fd_ >= 0) {
    char byte = 1;
    [[maybe_unused]] auto n = ::write(wake_[1], &byte, 1);
    thread_.join();
    // Removed while the claim is still held, and only when it is the socket this instance
    // bound: a launch from now on finds nobody and waits for the claim to come free.
    struct stat st {};
    if (::lstat(path_.c_str(), &st) == 0 && st.st_dev == bound_dev_ && st.st_ino == bound_ino_) {
      ::unlink(path_.c_str());
    }
    ::close(listen_fd_);
    ::close(wake_[0]);
    ::close(wake_[1]);
  }
  if (lock_fd_ >= 0) ::close(lock_fd_);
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
// closed at its deadline and holds back no other. Past the bound no connection is accepted: the
// later ones wait in the socket's queue (their launches keep waiting for the answer) until a
// served one ends.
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
    const bool room = clients.size() < kMaxConnections;
    std::vector<pollfd> fds = {{room ? listen_fd_ : -1, POLLIN, 0}, {wake_[0], POLLIN, 0}};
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
      if (!peer_is_us(client)) {
        ::close(client);
        continue;
      }
      clients.push_back({client, {}, Clock::now() + std::chrono::milliseconds(kServeDeadlineMs)});
    }
  }
  for (auto& c : clients) ::close(c.fd);
}

}  // namespace vessa::framework::gtk
