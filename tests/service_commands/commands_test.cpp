// The service command bodies on a dispatcher whose pools the test drives: the async worker only
// checks, the blocking pool answers, and a job that never runs answers the command's own
// worker-failure answer.

#include <gtest/gtest.h>

#include <deque>
#include <functional>

#include "app_authority/gates.hpp"
#include "base/env.hpp"
#include "command_table/dispatcher.hpp"
#include "observability/event_log.hpp"
#include "service_commands/commands.hpp"
#include "service_ipc/errors.hpp"
#include "services/fake_resources.hpp"
#include "support/call_record.hpp"
#include "support/temp_dir.hpp"

namespace ct = vessa::command_table;
using nlohmann::json;

namespace vessa {
namespace {

const std::string kCommandsId = "m_000000000000000000a";

// Stands in for the two thread pools by queueing tasks until the test drains them on its own
// thread, so each stage can be looked at separately. The pool functions keep a pointer to this
// object, so it must stay in place and outlive the dispatcher that uses them.
struct ManualPools {
  std::deque<std::function<void()>> async, blocking;
  ct::Pools pools() {
    return {[this](std::function<void()> t) { async.push_back(std::move(t)); },
            [this](std::function<void()> t) { blocking.push_back(std::move(t)); }};
  }
  static void drain(std::deque<std::function<void()>>& queue) {
    while (!queue.empty()) {
      // The task is moved out and removed before it runs, so it may queue more work on the same
      // deque. The loop then runs that work too.
      auto task = std::move(queue.front());
      queue.pop_front();
      task();
    }
  }
};

class ServiceBodies : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.set("TEMP_FOLDER_PATH", (dir_ / "rt").string())
        .set("KESTRO_USER_DATA_DIR", (dir_ / "data").string());
    ASSERT_TRUE(observability::set_log_path(dir_ / "events.log"));
  }

  // May be called again within one test: the new dispatcher replaces the old one, while the pools
  // and recorded answers stay. A null supervisor is allowed and is what UnmanagedSupervisor
  // passes.
  void start(std::shared_ptr<services::SharedSupervisor> supervisor) {
    dispatcher_ = std::make_unique<ct::Dispatcher>(pools_.pools());
    // The window gates the table names, as the shell's dispatcher has them.
    for (auto& gate : app_authority::shared_gates()) {
      ASSERT_TRUE(dispatcher_->add_gate(gate.name, std::move(gate.check)));
    }
    service_commands::Deps deps;
    deps.supervisor = std::move(supervisor);
    ASSERT_TRUE(service_commands::register_commands(*dispatcher_, deps));
  }
  std::shared_ptr<services::SharedSupervisor> make_supervisor() {
    auto resources = std::make_shared<test::FakeResources>(dir_ / "cache");
    return std::make_shared<services::SharedSupervisor>(
        services::SupervisorSettings{resources, "2.4.0", services::steady_supervisor_clock()});
  }

  // Calls as the "main" window. This only queues work; an answer appears in answers_ once the
  // queues are drained or the dispatcher shuts down.
  void dispatch(const std::string& command, json args) {
    ASSERT_TRUE(dispatcher_->dispatch(calls_.make(command, "main", std::nullopt, std::move(args))));
  }

  test::TempDir dir_;
  base::env::ScopedOverride env_;
  // Declared before dispatcher_, so it is destroyed after it.
  ManualPools pools_;
  std::unique_ptr<ct::Dispatcher> dispatcher_;
  // Every answer is appended, so a size of 1 also proves that a command did not answer twice.
  // Tests that run several commands clear it in between.
  std::vector<ct::Answer> answers_;
  test::CallRecords calls_{[this](ct::Answer a) { answers_.push_back(std::move(a)); }};
};

struct Case {
  const char* command;
  json args;
};

// The order matters: CancelledJobsAnswerTheirWorkerFailure pairs these cases with its expected
// answers by index. compute_request is listed twice because "startTask" fails with a structured
// error and "getTasks" with plain text.
const std::vector<Case>& every_command() {
  static const std::vector<Case> cases = {
      {"host_server_request",
       {{"requestId", kCommandsId}, {"routeName", "ppro://p"}, {"args", nullptr}}},
      {"compute_request", {{"requestId", kCommandsId}, {"event", "getTasks"}, {"args", nullptr}}},
      {"compute_request", {{"requestId", kCommandsId}, {"event", "startTask"}, {"args", nullptr}}},
      {"service_start", {{"kind", "hostServer"}}},
      {"service_stop", {{"kind", "hostServer"}}},
      {"service_status", {{"kind", "compute"}}},
  };
  return cases;
}

// The async worker never waits for the blocking part: it checks, queues one job and returns.
TEST_F(ServiceBodies, AsyncWorkerOnlyHandsOff) {
  start(make_supervisor());
  for (const auto& c : every_command()) {
    SCOPED_TRACE(c.command);
    answers_.clear();
    ::testing::internal::CaptureStderr();
    dispatch(c.command, c.args);
    // Dispatching queues exactly one task and runs nothing by itself.
    ASSERT_EQ(pools_.async.size(), 1u);
    ManualPools::drain(pools_.async);
    EXPECT_TRUE(answers_.empty()) << "answered on the async worker";
    EXPECT_EQ(pools_.blocking.size(), 1u);
    // Stop the job before it runs: starting real services is the end-to-end test's business.
    pools_.blocking.clear();
    (void)::testing::internal::GetCapturedStderr();
  }
}

// The blocking job answers; a refusal needs no job at all.
TEST_F(ServiceBodies, BlockingPoolAnswers) {
  start(make_supervisor());
  struct Row {
    const char* command;
    json args;
    ct::Answer expected;
  };
  // Neither service was started. Status answers not connected, and stopping a service that is not
  // running still counts as a success.
  const std::vector<Row> rows = {
      {"service_status", {{"kind", "compute"}}, json{{"connected", false}}},
      {"service_stop", {{"kind", "hostServer"}}, json{{"connected", false}, {"success", true}}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.command);
    answers_.clear();
    dispatch(row.command, row.args);
    // The order is fixed, because draining the async queue is what puts the job on the blocking
    // queue.
    ManualPools::drain(pools_.async);
    ManualPools::drain(pools_.blocking);
    ASSERT_EQ(answers_.size(), 1u);
    EXPECT_EQ(answers_[0], row.expected);
  }
  answers_.clear();
  dispatch("service_status", {{"kind", "nope"}});
  ManualPools::drain(pools_.async);
  // The unknown kind is refused during the async check, so no blocking job is queued and the
  // answer is already there.
  EXPECT_TRUE(pools_.blocking.empty());
  ASSERT_EQ(answers_.size(), 1u);
  EXPECT_EQ(answers_[0], ct::Answer(tl::unexpected(json("unknown service: nope"))));
}

// A job the dispatcher cancels answers the command's worker-failure answer; the start-task form
// keeps its structured error and service_start still closes its "[services]" lines.
TEST_F(ServiceBodies, CancelledJobsAnswerTheirWorkerFailure) {
  // Taken from the error type itself, so this row checks that the command passes the structured
  // form on, not how that form is worded.
  const json unavailable = service_ipc::ServiceIpcError::service_ipc_unavailable().to_json();
  const std::vector<json> expected = {
      "host IPC worker failed: task was cancelled",
      "compute IPC worker failed: task was cancelled",
      unavailable,
      "service startup worker failed: task was cancelled",
      "service stop worker failed: task was cancelled",
      "service status worker failed: task was cancelled",
  };
  const auto& cases = every_command();
  // Guards the lookup by index below: a case added to one list alone stops the test here.
  ASSERT_EQ(cases.size(), expected.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].command);
    // Each case needs a new dispatcher, because the previous one has been shut down.
    start(make_supervisor());
    answers_.clear();
    ::testing::internal::CaptureStderr();
    dispatch(cases[i].command, cases[i].args);
    ManualPools::drain(pools_.async);
    ASSERT_EQ(pools_.blocking.size(), 1u);
    // The job is still queued and has not run, so the answer comes from the shutdown cancelling
    // it.
    dispatcher_->shutdown();
    std::string printed = ::testing::internal::GetCapturedStderr();
    // Dropped before the answers are counted, so the count also shows that discarding the job does
    // not answer a second time.
    pools_.blocking.clear();
    ASSERT_EQ(answers_.size(), 1u);
    EXPECT_EQ(answers_[0], ct::Answer(tl::unexpected(expected[i])));
    // The string_view makes this compare the text; two const char pointers would be compared by
    // address.
    if (std::string_view(cases[i].command) == "service_start") {
      EXPECT_EQ(printed,
                "[services] host-server startup requested\n"
                "[services] host-server startup failed\n");
    }
  }
}

TEST_F(ServiceBodies, UnmanagedSupervisor) {
  // Registration must succeed even with no supervisor. The lack of one shows when a command is
  // called.
  start(nullptr);
  for (const char* command : {"service_start", "service_stop", "service_status"}) {
    answers_.clear();
    dispatch(command, {{"kind", "hostServer"}});
    ManualPools::drain(pools_.async);
    // The refusal comes from the async step, before any blocking job exists, and its text names
    // the command that was called.
    EXPECT_TRUE(pools_.blocking.empty()) << command;
    ASSERT_EQ(answers_.size(), 1u) << command;
    EXPECT_EQ(answers_[0],
              ct::Answer(tl::unexpected(
                  json(std::string("state not managed for field `state` on command `") + command +
                       "`. You must call `.manage()` before using this command"))))
        << command;
  }
}

}  // namespace
}  // namespace vessa
