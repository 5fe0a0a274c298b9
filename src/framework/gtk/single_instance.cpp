#include "framework/gtk/single_instance.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/env.hpp"

namespace vessa::framework::gtk {
namespace {

constexpr size_t kMaxMessage = 1 << 20;
constexpr int kAnswerTimeoutMs = 5000;

std::string os_error(int code) {
  return fmt::format("{} (os error {})", std::strerror(code), code);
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

bool write_all(int fd, const std::string& data) {
  size_t sent = 0;
  while (sent < data.size()) {
    ssize_t n = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    sent += static_cast<size_t>(n);
  }
  return true;
}

// Reads until end of stream, the cap or the time-out.
std::optional<std::string> read_all(int fd, int timeout_ms) {
  std::string data;
  char buffer[4096];
  while (data.size() <= kMaxMessage) {
    pollfd p{fd, POLLIN, 0};
    int ready = ::poll(&p, 1, timeout_ms);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return std::nullopt;
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) return data;
    data.append(buffer, static_cast<size_t>(n));
  }
  return std::nullopt;
}

// Hands this launch to a running instance. Ok(true) when one answered, Ok(false) when nobody
// listens on the socket.
Result<bool> hand_over(const std::filesystem::path& path, const SecondLaunch& self) {
  sockaddr_un addr{};
  if (!set_sockaddr(path, addr))
    return fail(fmt::format("socket path {} is too long", path.string()));
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail(fmt::format("cannot create a socket: {}", os_error(errno)));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    int code = errno;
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
  bool sent = write_all(fd, message.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  ::shutdown(fd, SHUT_WR);
  auto answer = sent ? read_all(fd, kAnswerTimeoutMs) : std::nullopt;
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
    if (::listen(fd, 8) != 0 || ::pipe2(instance->wake_, O_CLOEXEC) != 0) {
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

void SingleInstance::serve() {
  for (;;) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents) return;
    int client = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    if (!peer_is_us(client)) {
      ::close(client);
      continue;
    }
    auto text = read_all(client, kAnswerTimeoutMs);
    nlohmann::json message = text ? nlohmann::json::parse(*text, nullptr, false) : nlohmann::json();
    SecondLaunch launch;
    bool valid = message.is_object() && message.contains("args") && message["args"].is_array();
    if (valid) {
      for (const auto& a : message["args"]) {
        if (!a.is_string())
          valid = false;
        else
          launch.args.push_back(a.get<std::string>());
      }
      if (message.contains("cwd") && message["cwd"].is_string())
        launch.cwd = message["cwd"].get<std::string>();
    }
    if (valid) write_all(client, "ok");
    ::close(client);
    if (valid && on_second_launch_) on_second_launch_(std::move(launch));
  }
}

}  // namespace vessa::framework::gtk
