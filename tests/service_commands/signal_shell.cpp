// The shell's signal path in a small process: both services started under a supervisor, then a
// "service-shutdown-signals" thread waiting for SIGINT/SIGTERM that stops them (waiting for the
// supervisor lock, leaving a poisoned one alone) and ends the process with status 0.
//   vessa_signal_shell <work dir> free       the lock is free when the signal comes
//   vessa_signal_shell <work dir> poisoned   an earlier holder of the lock ended by exception
// Prints "pids <host> <compute>" and then "ready" on standard output.

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <stdexcept>
#include <string>
#include <thread>

#include "services/shared.hpp"
#include "services/signal_shells.hpp"

using namespace vessa;

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  std::string dir = argv[1];
  std::string mode = argv[2];
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  auto shared = test::start_both_services(dir);
  if (!shared) return 3;

  if (mode == "poisoned") {
    try {
      auto guard = shared->lock();
      throw std::runtime_error("holder failed");
    } catch (const std::runtime_error&) {
    }
  }

  std::thread watcher([&] {
    pthread_setname_np(pthread_self(), "service-shutdo");
    int signal = 0;
    sigwait(&signals, &signal);
    if (auto stopped = services::stop_all_for_exit(*shared); !stopped) {
      std::fprintf(stderr, "[services] shutdown after signal %d failed: %s\n", signal,
                   stopped.error().c_str());
    }
    std::fflush(stderr);
    ::_exit(0);
  });
  std::printf("ready\n");
  std::fflush(stdout);
  watcher.join();
}
