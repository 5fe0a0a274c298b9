#pragma once

// The application once its loop may run, for the plug-in callbacks and command bodies made before
// it was built, and the second launches that reach it.

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "framework/app.hpp"

namespace vessa::app {

// Null before `set` and once the loop has ended. The single instance is claimed while the
// application is built, so a second launch can arrive before the loop is handed the application:
// its arguments wait here and are posted, in the order they came, when it is. Posted tasks run
// once the loop runs. After the loop has ended a launch has nothing to reach and is dropped.
class RunningApp {
 public:
  using Deliver = std::function<void(framework::App&, const std::vector<std::string>& args)>;

  // `deliver` runs on the loop thread, once per second launch.
  explicit RunningApp(Deliver deliver) : deliver_(std::move(deliver)) {}

  framework::App* get() const { return app_.load(); }

  // The application (posts every waiting launch to it), or null once the loop has ended.
  void set(framework::App* app) {
    std::lock_guard lock(mutex_);
    app_.store(app);
    if (!app) {
      ended_ = true;
      waiting_.clear();
      return;
    }
    for (auto& args : waiting_) post(*app, std::move(args));
    waiting_.clear();
  }

  // A second launch's arguments, from the single instance's listener.
  void second_instance(std::vector<std::string> args) {
    std::lock_guard lock(mutex_);
    if (framework::App* app = app_.load()) {
      post(*app, std::move(args));
    } else if (!ended_) {
      waiting_.push_back(std::move(args));
    }
  }

 private:
  void post(framework::App& app, std::vector<std::string> args) {
    app.post([&app, deliver = deliver_, args = std::move(args)] { deliver(app, args); });
  }

  const Deliver deliver_;
  std::atomic<framework::App*> app_{nullptr};
  std::mutex mutex_;
  bool ended_ = false;                             // guarded by mutex_
  std::vector<std::vector<std::string>> waiting_;  // guarded by mutex_
};

}  // namespace vessa::app
