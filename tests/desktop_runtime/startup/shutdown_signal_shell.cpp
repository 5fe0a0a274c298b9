// The shell's shutdown-signal watcher in a process of its own: both services started under one
// supervisor, then `install_service_shutdown_signal_handler`.
//   vessa_shutdown_signal_shell <work dir> once           waits for the test's signal
//   vessa_shutdown_signal_shell <work dir> second-signal  services that ignore SIGTERM, so their
//       stop lasts; once the watcher holds the supervisor for it, prints "second" and raises
//       SIGINT and SIGTERM
//   vessa_shutdown_signal_shell <work dir> slow-start     a service start holds the supervisor
//       when the signal comes; once the watcher waits for the lock the start goes on 3 s longer
//       (longer than an exit path that gave up after 2 s would wait), then lets it go
//   vessa_shutdown_signal_shell <work dir> poisoned       an earlier holder of the supervisor
//       ended by exception
// Prints "pids <host> <compute>" and then "ready" on standard output.

#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>

#include "base/env.hpp"
#include "desktop_runtime/startup/desktop.hpp"
#include "services/signal_shells.hpp"

using namespace vessa;

namespace {

// Whether the thread "service-shutdown-signals" sits in a futex wait, i.e. on the supervisor's
// lock: before the signal it waits in a read of its socket pair instead.
bool watcher_waits_for_lock() {
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::string name;
    std::getline(std::ifstream(task.path() / "comm"), name);
    if (name != "service-shutdow") continue;
    long call = -1;
    std::ifstream(task.path() / "syscall") >> call;
    return call == SYS_futex;
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  const std::string mode = argv[2];
  if (mode == "second-signal") base::env::set("VESSA_FAKE_SERVICE_START", "ignore-term");
  auto shared = test::start_both_services(argv[1]);
  if (!shared) return 3;
  if (auto installed = desktop_runtime::install_service_shutdown_signal_handler(shared);
      !installed) {
    std::fprintf(stderr, "install failed: %s\n", installed.error().c_str());
    return 4;
  }
  if (mode == "poisoned") {
    try {
      auto guard = shared->lock();
      throw std::runtime_error("holder failed");
    } catch (const std::runtime_error&) {
    }
  }
  std::thread slow_start;
  if (mode == "slow-start") {
    auto held = std::make_shared<services::SharedSupervisor::Guard>(*shared->lock());
    slow_start = std::thread([held]() mutable {
      while (!watcher_waits_for_lock()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      std::this_thread::sleep_for(std::chrono::seconds(3));
      held.reset();
    });
  }
  std::printf("ready\n");
  std::fflush(stdout);
  if (mode == "second-signal") {
    // Nothing else takes the lock here: once it stays busy, the watcher is stopping the services.
    while (auto free = shared->try_lock_for(std::chrono::milliseconds(0))) {
      free.reset();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    std::printf("second\n");
    std::fflush(stdout);
    // Both, so that whichever came first also comes again.
    ::kill(::getpid(), SIGINT);
    ::kill(::getpid(), SIGTERM);
  }
  while (true) ::pause();
}
