// The shell's shutdown-signal watcher in a process of its own: both services started under one
// supervisor, then `install_service_shutdown_signal_handler`.
//   vessa_shutdown_signal_shell <work dir> once           waits for the test's signal
//   vessa_shutdown_signal_shell <work dir> second-signal  services that ignore SIGTERM, so their
//       stop lasts; once the watcher holds the supervisor for it, prints "second" and raises
//       SIGINT and SIGTERM
// Prints "pids <host> <compute>" and then "ready" on standard output.

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "base/env.hpp"
#include "desktop_runtime/startup/desktop.hpp"
#include "services/fake_resources.hpp"

using namespace vessa;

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
