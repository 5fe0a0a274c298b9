// The service watchdog and the required-service bootstrap on the sim backend, over a supervisor
// of real fake-service children; the watchdog's timer runs on a clock the test moves.
#include <signal.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <optional>
#include <string>

#include "app_lifecycle/log_reader.hpp"
#include "base/env.hpp"
#include "base/executor.hpp"
#include "desktop_runtime/startup/desktop.hpp"
#include "launcher/sim_shell.hpp"
#include "observability/event_log.hpp"
#include "services/fake_resources.hpp"
#include "support/eventually.hpp"

namespace vessa::desktop_runtime {
namespace {

using nlohmann::json;
using services::ServiceKind;
using namespace std::chrono_literals;

// Whether the child has ended as a whole (every thread), so that the supervisor's next look reaps
// it; asked without reaping.
// Ended, whether still unreaped or already reaped by a pass of the watchdog that was due when
// the child was killed (a busy machine runs it late): either way the watchdog sees the crash.
bool ended(pid_t pid) {
  siginfo_t info{};
  if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0)
    return errno == ECHILD;
  return info.si_pid == pid;
}

// A shell whose executor's timers follow `clock`, a supervisor over a working install, and a main
// window that listens for the service events.
struct Rig {
  test::TempDir dir;
  base::env::ScopedOverride env;
  std::shared_ptr<test::FakeResources> resources =
      std::make_shared<test::FakeResources>(dir / "cache");
  std::shared_ptr<base::ManualClock> clock = std::make_shared<base::ManualClock>();
  // The supervisor's own time (its restart back-off).
  std::shared_ptr<test::ManualClock> supervisor_clock = std::make_shared<test::ManualClock>();
  std::shared_ptr<base::Executor> executor;
  std::shared_ptr<services::SharedSupervisor> supervisor;
  std::optional<test::SimShell> shell;

  Rig() {
    env.set("TEMP_FOLDER_PATH", (dir / "rt").string())
        .set("KESTRO_USER_DATA_DIR", (dir / "data").string())
        .set("LOG_FOLDER_PATH", std::nullopt)
        .set("APP_ID", std::nullopt)
        .set("VESSA_FAKE_SERVICE_START", std::nullopt);
    resources->add_working_install();
    resources->node = test::test_program("vessa_fake_service");
    resources->bundles = services::TaskBundles{dir / "tasks", "{}"};
    EXPECT_TRUE(observability::set_log_path(dir / "events.log"));
    base::ExecutorOptions options;
    options.clock = clock;
    executor = std::make_shared<base::Executor>(options);
    supervisor = std::make_shared<services::SharedSupervisor>(
        services::SupervisorSettings{resources, "2.4.0", supervisor_clock});
    shell.emplace([this](framework::Builder& builder) { builder.executor(executor); });
    shell->open_page("main");
    for (const char* event :
         {"hostServer:onReconnectRequested", "compute:onReconnectRequested", "service:recovered"}) {
      shell->listen("main", event);
    }
  }
  ~Rig() {
    // No pass may run against the application once it is gone.
    executor->shutdown();
    shell.reset();
  }
  Rig(const Rig&) = delete;
  Rig& operator=(const Rig&) = delete;

  Status start(ServiceKind kind) {
    auto guard = supervisor->lock();
    if (!guard) return fail(guard.error());
    auto started = (*guard)->start(kind);
    if (!started) return fail(started.error());
    return ok();
  }
  bool running(ServiceKind kind) {
    auto guard = supervisor->lock();
    return guard && (*guard)->is_running(kind).value_or(false);
  }
  // Kills the running child of `kind`; answers once it has ended, so the next pass
  // finds it crashed.
  void crash(ServiceKind kind) {
    std::optional<pid_t> pid;
    {
      auto guard = supervisor->lock();
      ASSERT_TRUE(guard);
      pid = (*guard)->child_pid(kind);
    }
    ASSERT_TRUE(pid);
    ASSERT_EQ(::kill(*pid, SIGKILL), 0);
    ASSERT_TRUE(test::eventually([&] { return ended(*pid); }));
  }
  std::vector<std::pair<std::string, json>> records() {
    return test::events_with_prefix(dir / "events.log", "service.");
  }
  // Waits for `count` records of the services.
  bool wait_records(std::size_t count) {
    return test::eventually([&] { return records().size() >= count; });
  }
};

TEST(ServiceWatchdog, ReportsEachRecoveryAndEachFailedRestart) {
  struct Row {
    const char* name;
    bool restart_fails;
    std::vector<std::pair<std::string, json>> records;
    std::vector<std::pair<std::string, json>> events;  // on "main", in order
    std::string err;
  } rows[] = {
      {"restarted",
       false,
       {{"service.recovered", {{"service", "host-server"}}}},
       {{"hostServer:onReconnectRequested", nullptr},
        {"service:recovered", {{"service", "host-server"}}}},
       ""},
      {"restart fails",
       true,
       {{"service.restart_failed", {{"service", "host-server"}}}},
       {},
       "[services] host-server restart failed: invalid resource manifest: no active App "
       "Resources V3 document is available\n"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Rig rig;
    ASSERT_TRUE(rig.start(ServiceKind::HostServer));
    start_service_watchdog(*rig.shell->app, rig.supervisor);
    rig.crash(ServiceKind::HostServer);
    rig.resources->no_document = row.restart_fails;
    testing::internal::CaptureStderr();
    // The first pass comes one second after the start.
    rig.clock->advance(1s);
    ASSERT_TRUE(rig.wait_records(1));
    if (!row.events.empty()) {
      ASSERT_TRUE(test::eventually(
          [&] { return rig.shell->driver->events("main").size() >= row.events.size(); }));
    }
    EXPECT_EQ(testing::internal::GetCapturedStderr(), row.err);
    EXPECT_EQ(rig.records(), row.records);
    EXPECT_EQ(rig.shell->driver->events("main"), row.events);
    EXPECT_EQ(rig.running(ServiceKind::HostServer), !row.restart_fails);
  }
}

TEST(ServiceWatchdog, KeepsWatchingAfterEachPass) {
  Rig rig;
  ASSERT_TRUE(rig.start(ServiceKind::HostServer));
  start_service_watchdog(*rig.shell->app, rig.supervisor);
  for (std::size_t crashes = 1; crashes <= 3; ++crashes) {
    rig.crash(ServiceKind::HostServer);
    // Past the restart back-off of the crash before.
    rig.supervisor_clock->advance(1s);
    // The next pass is due one second after the last one ended, which the test cannot see: the
    // clock moves until it has come.
    ASSERT_TRUE(test::eventually(
        [&] {
          rig.clock->advance(1s);
          return rig.records().size() >= crashes;
        },
        test::kHangGuard, 10ms));
    ASSERT_TRUE(test::eventually([&] { return rig.running(ServiceKind::HostServer); }));
  }
  EXPECT_EQ(rig.records().size(), 3u);
}

TEST(RequiredServiceBootstrap, StartsBothOrTakesDownTheHostServerItStarted) {
  struct Row {
    const char* name;
    bool host_ran_before;
    bool compute_fails;
    std::string end;  // the last record
    bool host_running;
    std::string err;
  } rows[] = {
      {"both start", false, false, "service.native_startup_succeeded", true,
       "[services] native startup requested\n[services] native startup succeeded\n"},
      {"compute router fails", false, true, "service.native_startup_failed", false,
       "[services] native startup requested\n[services] native startup failed\n"},
      {"compute router fails, host server ran before", true, true, "service.native_startup_failed",
       true, "[services] native startup requested\n[services] native startup failed\n"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Rig rig;
    if (row.host_ran_before) {
      ASSERT_TRUE(rig.start(ServiceKind::HostServer));
    }
    if (row.compute_fails) rig.resources->too_new.insert("compute-router");
    testing::internal::CaptureStderr();
    start_required_service_bootstrap(*rig.shell->app, rig.supervisor);
    ASSERT_TRUE(rig.wait_records(2));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), row.err);
    json fields = row.end == "service.native_startup_failed" ? json{{"phase", "required-services"}}
                                                             : json::object();
    EXPECT_EQ(rig.records(),
              (std::vector<std::pair<std::string, json>>{
                  {"service.native_startup_requested", json::object()}, {row.end, fields}}));
    EXPECT_EQ(rig.running(ServiceKind::HostServer), row.host_running);
    EXPECT_EQ(rig.running(ServiceKind::ComputeRouter), !row.compute_fails);
  }
}

}  // namespace
}  // namespace vessa::desktop_runtime
