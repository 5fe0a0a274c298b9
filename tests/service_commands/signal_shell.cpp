// The shell's signal path in a small process: both services started under a supervisor, then a
// "service-shutdown-signals" thread waiting for SIGINT/SIGTERM that stops them (waiting at most
// 2 s for the supervisor lock) and ends the process with status 0.
//   vessa_signal_shell <work dir> free       the lock is free when the signal comes
//   vessa_signal_shell <work dir> hold-lock  another thread holds the lock (a long download)
// Prints "pids <host> <compute>" and then "ready" on standard output.

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <string>
#include <thread>

#include "services/fake_resources.hpp"
#include "services/shared.hpp"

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

  std::mutex m;
  std::condition_variable cv;
  bool holding = false;
  if (mode == "hold-lock") {
    std::thread([&] {
      auto guard = shared->lock();
      {
        std::lock_guard lock(m);
        holding = true;
      }
      cv.notify_all();
      while (true) std::this_thread::sleep_for(std::chrono::hours(1));
    }).detach();
    std::unique_lock lock(m);
    cv.wait(lock, [&] { return holding; });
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
