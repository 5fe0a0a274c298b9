#pragma once

// Starts the stand-in native service (fake_service.cpp) on a given socket for IPC tests. The
// service gets a standard-input pipe and KESTRO_PARENT_LIFETIME_STDIN=1, so it ends with the
// test even when the test dies; the runner also kills and reaps it when dropped.

#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/env.hpp"
#include "process/process.hpp"
#include "support/child.hpp"
#include "support/eventually.hpp"

namespace vessa::test {

inline bool socket_accepts(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.data(), std::min(path.size(), sizeof address.sun_path - 1));
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return ok;
}

class FakeServiceRunner {
 public:
  // `wrapper` runs before the program (for example setpriv and its options).
  explicit FakeServiceRunner(std::string socket_path, std::vector<std::string> wrapper = {},
                             base::env::Snapshot extra_environment = {})
      : socket_path_(std::move(socket_path)) {
    process::Command command;
    std::vector<std::string> argv = wrapper;
    argv.push_back(test_program("vessa_fake_service").string());
    argv.push_back("--socket");
    argv.push_back(socket_path_);
    command.program = argv.front();
    command.args.assign(argv.begin() + 1, argv.end());
    auto environment = base::env::snapshot();
    environment["KESTRO_PARENT_LIFETIME_STDIN"] = "1";
    for (auto& [k, v] : extra_environment) environment[k] = v;
    command.environment = environment;
    command.input = process::Redirect::pipe();
    command.output = process::Redirect::null();
    auto child = process::spawn(std::move(command));
    if (child) child_.emplace(std::move(*child));
  }
  ~FakeServiceRunner() {
    if (child_) {
      (void)child_->kill();
    }
  }
  FakeServiceRunner(const FakeServiceRunner&) = delete;
  FakeServiceRunner& operator=(const FakeServiceRunner&) = delete;

  // Waits (bounded) until the socket accepts a connection.
  bool ready(std::chrono::milliseconds limit = kHangGuard) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      if (!child_ || child_->try_wait().value_or(std::nullopt)) return false;
      if (socket_accepts(socket_path_)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  const std::string& socket() const { return socket_path_; }
  pid_t pid() const { return child_ ? child_->id() : -1; }

 private:
  std::string socket_path_;
  std::optional<process::Child> child_;
};

}  // namespace vessa::test
