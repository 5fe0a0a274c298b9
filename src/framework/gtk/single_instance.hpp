#pragma once

#include <sys/types.h>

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

// One running instance per user. The claim is an exclusive `flock` on "<socket>.lock" (0600,
// never a link, never another user's), held for the primary's whole life: exactly one launch
// holds it, listens on the socket (0600) and removes only its own socket when it ends. Every
// other launch connects, hands over its arguments and working folder once, and learns it is not
// the primary; one that finds the holder not listening yet, or ending, asks again until it is
// answered or the claim is free. Connections from another user id are closed unread; the rest
// are all served, those beyond the ones served at once waiting in the socket's queue.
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
  int lock_fd_ = -1;
  int listen_fd_ = -1;
  // The socket file this instance bound, told apart from one another process put there.
  dev_t bound_dev_ = 0;
  ino_t bound_ino_ = 0;
  int wake_[2] = {-1, -1};
  std::function<void(SecondLaunch)> on_second_launch_;
  std::thread thread_;
};

}  // namespace vessa::framework::gtk
