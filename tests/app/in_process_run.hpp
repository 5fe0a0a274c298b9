#pragma once

// One start-up of the shell as `main` runs it, in this process on the sim backend: the options
// record with this test's folders as the system temporary directory, home and user data, and
// `run` on its own thread until the user quits.

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app/options.hpp"
#include "base/env.hpp"
#include "framework/sim/sim.hpp"
#include "observability/event_log.hpp"
#include "support/temp_dir.hpp"

namespace vessa::app::test_run {

namespace fw = framework;

// The record of one in-process start: a sim backend, this test's folders as the system temporary
// directory and home, and the arguments after the program path.
struct Start {
  explicit Start(const test::TempDir& dir) {
    std::filesystem::create_directories(dir / "tmp");
    std::filesystem::create_directories(dir / "home");
    env.set("TMPDIR", (dir / "tmp").string())
        .set("HOME", (dir / "home").string())
        .set("KESTRO_USER_DATA_DIR", (dir / "user").string())
        .set("VITE_SENTRY_DSN", "")
        .set("VESSA_PACKAGED", "0")
        .set("KESTRO_APP_VERSION", "0.0.1")
        .set("TEMP_FOLDER_PATH", std::nullopt);
    EXPECT_TRUE(observability::set_log_path(dir / "events.log"));
    // Past the bound the process would end under the test, with the loop's status, which reads
    // as a pass; a test that means to reach it sets its own inside a death test.
    options.exit_job_bound = std::chrono::hours(1);
  }

  // The sim backend for the next `run`; its driver steers that run.
  fw::sim::Driver sim_backend() {
    auto pair = fw::sim::make();
    auto holder = std::make_shared<std::unique_ptr<fw::Backend>>(std::move(pair.backend));
    options.backend = [holder]() -> Result<std::unique_ptr<fw::Backend>> {
      if (!*holder) return fail("the sim backend was taken already");
      return std::move(*holder);
    };
    return pair.driver;
  }

  Options with_args(std::vector<std::string> args) const {
    Options copy = options;
    copy.args = {"/opt/kestro/kestro-vessa"};
    copy.args.insert(copy.args.end(), args.begin(), args.end());
    return copy;
  }

  base::env::ScopedOverride env;
  Options options;
};

// `run` on its own thread over a new sim backend, as `main` would run it; `quit` is the user's.
class RunningShell {
 public:
  RunningShell(Start& start, std::vector<std::string> args) : driver(start.sim_backend()) {
    loop_ = std::thread([this, options = start.with_args(std::move(args))] {
      status_ = run(options);
      ended_ = true;
    });
  }
  ~RunningShell() {
    if (loop_.joinable()) (void)quit();
  }
  RunningShell(const RunningShell&) = delete;
  RunningShell& operator=(const RunningShell&) = delete;

  // The status `run` answered once the user quit.
  int quit() {
    driver.request_exit();
    return wait();
  }
  // The status `run` answered, once it has ended by itself.
  int wait() {
    loop_.join();
    return status_;
  }
  // Whether `run` has returned.
  bool ended() const { return ended_; }

  fw::sim::Driver driver;

 private:
  int status_ = -1;
  std::atomic<bool> ended_{false};
  std::thread loop_;
};

}  // namespace vessa::app::test_run
