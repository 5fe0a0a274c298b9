// Appends one line per run to the file named by its first argument; on the first run (file
// empty) it asks the framework for a restart, which starts this program again with the same
// arguments once the loop has ended. The second argument picks a variant:
//   fail-setup  setup fails
//   hold        the restart's exit request is held back; a plain exit follows and must relaunch
//   dirty       before the restart the process leaves a descriptor open without close-on-exec,
//               blocks SIGUSR1 and ignores SIGPIPE; each run reports what it inherited
//   drop        the restart starts the program with the log path alone (its relaunch arguments)
//   locked      each run takes an exclusive lock on a file beside the log (waiting up to the tests'
//   hang guard) and
//               gives it up in the loop-end hook; the first run then stays, as a process waiting
//               for its jobs would, until the relaunched run has written its line
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>

#include "app_config/context.hpp"
#include "base/env.hpp"
#include "framework/app.hpp"
#include "framework/sim/sim.hpp"
#include "support/eventually.hpp"

namespace {

constexpr int kLeakedFd = 57;

// What this run inherited: the leaked descriptor, the blocked signal and SIGPIPE's disposition.
std::string inherited() {
  sigset_t mask;
  sigemptyset(&mask);
  pthread_sigmask(SIG_BLOCK, nullptr, &mask);
  struct sigaction pipe {};
  sigaction(SIGPIPE, nullptr, &pipe);
  return std::string(" fd=") + (fcntl(kLeakedFd, F_GETFD) >= 0 ? "open" : "closed") +
         " usr1=" + (sigismember(&mask, SIGUSR1) ? "blocked" : "free") +
         " sigpipe=" + (pipe.sa_handler == SIG_IGN ? "ignored" : "default");
}

// Takes the exclusive lock on `fd`, trying until it is free or the hang guard has passed.
bool take_lock(int fd) {
  auto deadline = std::chrono::steady_clock::now() + vessa::test::kHangGuard;
  while (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// How many lines the log holds.
int line_count(const std::string& log) {
  std::ifstream in(log);
  std::string line;
  int lines = 0;
  while (std::getline(in, line)) ++lines;
  return lines;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  std::string log = argv[1];
  std::string mode = argc > 2 ? argv[2] : "";
  int runs = line_count(log);
  std::string report = mode == "dirty" ? inherited() : "";
  int lock_fd = -1;
  if (mode == "locked") {
    lock_fd = open((log + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    report = take_lock(lock_fd) ? " lock=taken" : " lock=busy";
  }
  if (mode == "dirty" && runs == 0) {
    int fd = open("/dev/null", O_RDONLY);
    if (fd < 0 || dup2(fd, kLeakedFd) < 0) return 5;
    sigset_t mask;
    sigemptyset(&mask);
    sigaddset(&mask, SIGUSR1);
    pthread_sigmask(SIG_BLOCK, &mask, nullptr);
    std::signal(SIGPIPE, SIG_IGN);
  }
  auto pair = vessa::framework::sim::make();
  vessa::framework::Builder builder(std::move(pair.backend));
  builder.args(std::vector<std::string>(argv, argv + argc));
  if (mode == "drop") builder.relaunch_args({log});
  if (mode == "locked") builder.on_loop_end([&](vessa::framework::App&) { close(lock_fd); });
  builder.setup([&](vessa::framework::App& app) -> vessa::Status {
    if (mode == "fail-setup") return vessa::fail("no runtime directory");
    if (runs == 0)
      app.request_restart();
    else
      app.exit(0);
    return vessa::ok();
  });
  auto context = vessa::app_config::make_context();
  if (!context) return 3;
  auto app = builder.build(std::move(*context));
  if (!app) return 4;
  std::string events;
  bool held = false;
  int status = (*app)->run([&](vessa::framework::App& a, const vessa::framework::RunEvent& e) {
    if (e.kind == vessa::framework::RunEventKind::ready) events += "ready ";
    if (e.kind == vessa::framework::RunEventKind::exit_requested && mode == "hold" && !held &&
        e.restart) {
      held = true;
      events += "held ";
      e.prevent_exit();
      a.exit(0);
    }
    // Written from the Exit event, before the clean-up and the relaunch.
    if (e.kind == vessa::framework::RunEventKind::exit) {
      std::ofstream(log, std::ios::app)
          << "run " << runs << " " << events << "exit args=" << argc - 1 << report << "\n";
    }
  });
  if (mode == "locked" && runs == 0) {
    auto deadline = std::chrono::steady_clock::now() + vessa::test::kHangGuard;
    while (line_count(log) < 2 && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return status;
}
