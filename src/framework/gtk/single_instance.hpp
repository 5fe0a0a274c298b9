#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/result.hpp"

namespace vessa::framework::gtk {

struct SecondLaunch {
  std::vector<std::string> args;
  std::string cwd;
};

// The per-user socket of one application: $XDG_RUNTIME_DIR/<identifier>.instance when the runtime
// folder is ours and private, else <temp>/<identifier>-<uid>/instance (created 0700).
Result<std::filesystem::path> instance_socket_path(const std::string& identifier);

// One running instance per user. The first launch listens on the socket (0600); a later launch
// connects, hands over its arguments and working folder, and learns it is not the primary.
// Connections from another user id are closed unread.
class SingleInstance {
 public:
  // `on_second_launch` runs on the listener thread.
  static Result<std::unique_ptr<SingleInstance>> acquire(
      const std::filesystem::path& socket_path, const SecondLaunch& self,
      std::function<void(SecondLaunch)> on_second_launch);
  ~SingleInstance();
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;

  // False when another instance runs and received this launch's arguments.
  bool primary() const { return listen_fd_ >= 0; }

 private:
  SingleInstance() = default;
  void serve();

  std::filesystem::path path_;
  int listen_fd_ = -1;
  int wake_[2] = {-1, -1};
  std::function<void(SecondLaunch)> on_second_launch_;
  std::thread thread_;
};

}  // namespace vessa::framework::gtk
