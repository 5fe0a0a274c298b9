#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <chrono>
#include <sstream>
#include <thread>

#include "process/process.hpp"
#include "support/child.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace std::chrono_literals;
namespace process = vessa::process;

struct ServiceEnd {
  bool ended = false;
  // Set when the service was orphaned and came to this process; absent when the shell reaped it.
  std::optional<process::ExitStatus> orphan_status;
};

// Waits for a service to end: reaped by the shell already, or re-parented to this process (the
// subreaper) and reaped here.
ServiceEnd wait_for_service(pid_t pid, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    int raw;
    pid_t got = ::waitpid(pid, &raw, WNOHANG);
    if (got == pid) return {true, process::ExitStatus::from_wait_status(raw)};
    if (got < 0 && ::kill(pid, 0) != 0) return {true, std::nullopt};
    std::this_thread::sleep_for(10ms);
  }
  ::kill(pid, SIGKILL);
  return {};
}

struct Outcome {
  process::ExitStatus shell;
  std::string err;
  std::vector<ServiceEnd> services;
};

// Reads one line from the shell's output pipe.
std::string read_line(int fd) {
  std::string line;
  char c;
  while (::read(fd, &c, 1) == 1 && c != '\n') line.push_back(c);
  return line;
}

Outcome run_shell(const std::string& mode) {
  // Services whose shell ends come to this process, so the test sees how they end.
  EXPECT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  vessa::test::TempDir dir;
  process::Command command;
  command.program = vessa::test::test_program("vessa_signal_shell");
  command.args = {dir.path().string(), mode};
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
  EXPECT_EQ(child->send_signal(SIGTERM), 0);
  Outcome outcome;
  // "Within a few seconds": the bounded wait for the lock is 2 s; 15 s only catches a hang.
  auto ended = child->wait_for(15s);
  EXPECT_TRUE(ended && *ended) << "the shell did not end after SIGTERM";
  if (!ended || !*ended) (void)child->kill();
  if (ended && *ended) outcome.shell = **ended;
  outcome.err = process::read_capped(child->error().get(), 65536).value().bytes;
  for (pid_t pid : {host, compute}) {
    auto end = wait_for_service(pid, 10s);
    EXPECT_TRUE(end.ended) << "service " << pid << " outlived the shell";
    outcome.services.push_back(end);
  }
  return outcome;
}

TEST(SignalShutdown, StopsEveryServiceAndEnds) {
  auto outcome = run_shell("free");
  EXPECT_EQ(outcome.shell.code(), 0);
  EXPECT_EQ(outcome.err, "");
  ASSERT_EQ(outcome.services.size(), 2u);
  // stop_all ended and reaped them before the shell exited: none was orphaned.
  for (const auto& end : outcome.services) {
    EXPECT_FALSE(end.orphan_status) << end.orphan_status->to_string();
  }
}

TEST(SignalShutdown, BusySupervisorLockDoesNotHangTheShell) {
  auto outcome = run_shell("hold-lock");
  EXPECT_EQ(outcome.shell.code(), 0);
  EXPECT_EQ(outcome.err, "[services] shutdown after signal 15 failed: service supervisor busy\n");
  ASSERT_EQ(outcome.services.size(), 2u);
  // They end on their own once the shell's end of their standard input closes.
  for (const auto& end : outcome.services) {
    ASSERT_TRUE(end.orphan_status);
    EXPECT_EQ(end.orphan_status->code(), 0) << end.orphan_status->to_string();
  }
}

}  // namespace
