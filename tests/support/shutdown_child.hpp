#pragma once

// Runs a small shell of the signal path as a child process: it prints "pids <host> <compute>" and
// "ready" once both services run and its watcher waits; the test then sends a signal and sees how
// the shell and the two services end. Test programs that use it link `process`.

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "process/process.hpp"
#include "support/child.hpp"

namespace vessa::test {

struct ServiceEnd {
  bool ended = false;
  // Set when the service was orphaned and came to this process; absent when the shell reaped it.
  std::optional<process::ExitStatus> orphan_status;
};

// Waits for a service to end: reaped by the shell already, or re-parented to this process (the
// subreaper) and reaped here.
inline ServiceEnd wait_for_service(pid_t pid, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    int raw;
    pid_t got = ::waitpid(pid, &raw, WNOHANG);
    if (got == pid) return {true, process::ExitStatus::from_wait_status(raw)};
    if (got < 0 && ::kill(pid, 0) != 0) return {true, std::nullopt};
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::kill(pid, SIGKILL);
  return {};
}

// Reads one line from a pipe.
inline std::string read_line(int fd) {
  std::string line;
  char c;
  while (::read(fd, &c, 1) == 1 && c != '\n') line.push_back(c);
  return line;
}

struct ShutdownOutcome {
  process::ExitStatus shell;
  std::string out;  // what the shell printed after "ready"
  std::string err;
  std::vector<ServiceEnd> services;
};

// Starts `program` with `args`, waits for its "ready", sends `signal` and collects the ends.
inline ShutdownOutcome run_shutdown_child(const std::filesystem::path& program,
                                          std::vector<std::string> args, int signal) {
  using namespace std::chrono_literals;
  // Services whose shell ends come to this process, so the test sees how they end.
  EXPECT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  process::Command command;
  command.program = program;
  command.args = std::move(args);
  command.output = process::Redirect::pipe();
  command.error = process::Redirect::pipe();
  auto child = process::spawn(std::move(command));
  EXPECT_TRUE(child) << child.error();
  std::istringstream pids(read_line(child->output().get()));
  std::string word;
  pid_t host = 0, compute = 0;
  pids >> word >> host >> compute;
  EXPECT_EQ(word, "pids");
  EXPECT_EQ(read_line(child->output().get()), "ready");
  EXPECT_EQ(child->send_signal(signal), 0);
  ShutdownOutcome outcome;
  // A bounded wait for the lock and up to 2 s of termination per service; 30 s only catches a
  // hang.
  auto ended = child->wait_for(30s);
  EXPECT_TRUE(ended && *ended) << "the shell did not end after the signal";
  if (!ended || !*ended) (void)child->kill();
  if (ended && *ended) outcome.shell = **ended;
  outcome.out = process::read_capped(child->output().get(), 65536).value().bytes;
  outcome.err = process::read_capped(child->error().get(), 65536).value().bytes;
  for (pid_t pid : {host, compute}) {
    auto end = wait_for_service(pid, 10s);
    EXPECT_TRUE(end.ended) << "service " << pid << " outlived the shell";
    outcome.services.push_back(end);
  }
  return outcome;
}

}  // namespace vessa::test
