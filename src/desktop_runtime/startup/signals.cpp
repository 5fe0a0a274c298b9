// The SIGINT/SIGTERM watcher. The handler only records the signal by writing its number into one
// end of a connected socket pair (a self-pipe); the watcher thread, blocked on the other end, does
// the work a handler may not: the supervisor's lock, the service stop, the report flush and the
// exit.

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <string>

#include <fmt/format.h>

#include "base/os_error.hpp"
#include "base/thread.hpp"
#include "desktop_runtime/startup/desktop.hpp"
#include "observability/sentry_native/sentry_native.hpp"

namespace vessa::desktop_runtime {
namespace {

// The write end the handler records into; -1 before the watcher is installed.
std::atomic<int> signal_write_end{-1};
static_assert(std::atomic<int>::is_always_lock_free, "the signal handler reads it");

constexpr int kWatchedSignals[] = {SIGINT, SIGTERM};

extern "C" void record_shutdown_signal(int signal_number) {
  const int saved_errno = errno;
  const int fd = signal_write_end.load(std::memory_order_acquire);
  if (fd >= 0) {
    const auto byte = static_cast<unsigned char>(signal_number);
    // A full pair means a signal is already waiting to be read; one is enough.
    (void)::write(fd, &byte, 1);
  }
  errno = saved_errno;
}

void print_to_stderr(const std::string& text) {
  std::fputs(text.c_str(), stderr);
}

[[noreturn]] void stop_services_and_exit(int signal_number,
                                         services::SharedSupervisor& supervisor) {
  // Waits for the supervisor however long a holder (a service start) keeps it, so the services
  // are stopped through it; a poisoned one is left alone and the children end with the shell
  // through their standard-input pipes.
  if (auto stopped = services::stop_all_for_exit(supervisor); !stopped) {
    print_to_stderr(fmt::format("[services] shutdown after signal {} failed: {}\n", signal_number,
                                stopped.error()));
  }
  observability::sentry_native::flush_sentry();
  // Neither the event loop's exit nor the framework's clean-up runs: the services are stopped and
  // the reports flushed, which is all this exit owes.
  ::_exit(0);
}

void watch_shutdown_signals(int read_end,
                            const std::shared_ptr<services::SharedSupervisor>& supervisor) {
  unsigned char byte = 0;
  while (true) {
    const ssize_t got = ::read(read_end, &byte, 1);
    if (got == 1) break;
    if (got == 0) {
      // The registration was closed (a newer watcher replaced this one).
      ::close(read_end);
      return;
    }
    if (errno == EINTR) continue;
    print_to_stderr(fmt::format("Unexpected error: {}\n", base::os_error(errno)));
    ::close(read_end);
    return;
  }
  // The process ends inside this call, so a second signal is only ever recorded, never acted on.
  stop_services_and_exit(byte, *supervisor);
}

void close_pair(const int (&pair)[2]) {
  ::close(pair[0]);
  ::close(pair[1]);
}

// What an installation changed, so a failed one can put it back.
struct Registration {
  struct sigaction previous[std::size(kWatchedSignals)] = {};
  std::size_t registered = 0;
  int replaced_write_end = -1;
};

void undo(const Registration& registration, const int (&pair)[2]) {
  for (std::size_t i = 0; i < std::size(kWatchedSignals) && i < registration.registered; ++i) {
    (void)::sigaction(kWatchedSignals[i], &registration.previous[i], nullptr);
  }
  signal_write_end.store(registration.replaced_write_end, std::memory_order_release);
  close_pair(pair);
}

}  // namespace

Status install_service_shutdown_signal_handler(
    std::shared_ptr<services::SharedSupervisor> supervisor) {
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
    return fail(base::os_error(errno));
  }
  // The handler must never block on a full pair.
  if (int flags = ::fcntl(pair[1], F_GETFL);
      flags < 0 || ::fcntl(pair[1], F_SETFL, flags | O_NONBLOCK) != 0) {
    const int error = errno;
    close_pair(pair);
    return fail(base::os_error(error));
  }
  Registration registration;
  registration.replaced_write_end = signal_write_end.exchange(pair[1], std::memory_order_acq_rel);
  struct sigaction action {};
  action.sa_handler = record_shutdown_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (int signal_number : kWatchedSignals) {
    if (::sigaction(signal_number, &action, &registration.previous[registration.registered]) != 0) {
      const int error = errno;
      undo(registration, pair);
      return fail(base::os_error(error));
    }
    ++registration.registered;
  }
  auto thread = base::spawn_thread({"service-shutdown-signals", std::nullopt},
                                   [read_end = pair[0], supervisor = std::move(supervisor)] {
                                     watch_shutdown_signals(read_end, supervisor);
                                   });
  if (!thread) {
    undo(registration, pair);
    return fail(thread.error());
  }
  thread->detach();
  // A watcher installed before sees its registration closed and ends without acting.
  if (registration.replaced_write_end >= 0) ::close(registration.replaced_write_end);
  return ok();
}

}  // namespace vessa::desktop_runtime
