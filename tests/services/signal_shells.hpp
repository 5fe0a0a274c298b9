#pragma once

// The signal path's small shells. In the shell: both services started under one supervisor. In
// the test: the shell run as a child process that prints "pids <host> <compute>" and "ready" once
// both services run and its watcher waits; the test then sends a signal and sees how the shell and
// the two services end. Programs that use it link `services`, `process` and `crypto`.

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/env.hpp"
#include "process/process.hpp"
#include "services/fake_resources.hpp"
#include "services/shared.hpp"
#include "support/child.hpp"
#include "support/eventually.hpp"

namespace vessa::test {

// For the shells: the environment of a working install under `dir`, one shared supervisor over it
// with both services started, and "pids <host> <compute>" on standard output. Null, after "start
// failed: {}" on standard error, when a service does not start.
inline std::shared_ptr<services::SharedSupervisor> start_both_services(const std::string& dir) {
  base::env::set("TEMP_FOLDER_PATH", dir + "/rt");
  base::env::set("KESTRO_USER_DATA_DIR", dir + "/data");
  base::env::remove("LOG_FOLDER_PATH");
  base::env::remove("APP_ID");
  auto resources = std::make_shared<FakeResources>(dir + "/cache");
  resources->add_working_install();
  resources->node = test_program("vessa_fake_service");
  resources->bundles = services::TaskBundles{dir + "/tasks", "{}"};
  auto shared = std::make_shared<services::SharedSupervisor>(
      services::SupervisorSettings{resources, "2.4.0", services::steady_supervisor_clock()});
  auto guard = shared->lock();
  for (auto kind : services::kServiceKinds) {
    if (auto started = (*guard)->start(kind); !started) {
      std::fprintf(stderr, "start failed: %s\n", started.error().c_str());
      return nullptr;
    }
  }
  std::printf("pids %d %d\n", *(*guard)->child_pid(services::ServiceKind::HostServer),
              *(*guard)->child_pid(services::ServiceKind::ComputeRouter));
  return shared;
}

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
  // A bounded wait for the lock and up to 2 s of termination per service; the guard only catches a
  // hang.
  auto ended = child->wait_for(kHangGuard);
  EXPECT_TRUE(ended && *ended) << "the shell did not end after the signal";
  if (!ended || !*ended) (void)child->kill();
  if (ended && *ended) outcome.shell = **ended;
  outcome.out = process::read_capped(child->output().get(), 65536).value().bytes;
  outcome.err = process::read_capped(child->error().get(), 65536).value().bytes;
  for (pid_t pid : {host, compute}) {
    auto end = wait_for_service(pid, kHangGuard);
    EXPECT_TRUE(end.ended) << "service " << pid << " outlived the shell";
    outcome.services.push_back(end);
  }
  return outcome;
}

}  // namespace vessa::test
