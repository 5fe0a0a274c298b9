/*
 * Drives a real ServiceSupervisor with real child processes, while manifests, downloads and time
 * come from test doubles. The fixture points the environment at a temporary folder; a test may
 * then change the resources, the clock or the fake service's start mode, before or between calls
 * to the supervisor. Requests sent straight to a service's socket make it describe itself or
 * crash. After each fixture test the supervisor is dropped and no unreaped child may remain. The
 * later tests cover a released child, the shared lock on the exit path and the start of both
 * required services with its rollback.
 */
#include "services/supervisor.hpp"

#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <future>

#include "base/env.hpp"
#include "fake_resources.hpp"
#include "service_ipc/transport.hpp"
#include "services/lifecycle.hpp"
#include "services/required.hpp"
#include "services/runtime.hpp"
#include "services/shared.hpp"
#include "support/eventually.hpp"

namespace vessa::services {
namespace {

namespace fs = std::filesystem;
using base::json::Json;
using namespace std::chrono_literals;

// Children of this test process that have ended but were never reaped.
std::vector<pid_t> zombie_children() {
  std::vector<pid_t> zombies;
  DIR* proc = ::opendir("/proc");
  while (dirent* d = ::readdir(proc)) {
    // Only the numeric entries of /proc are processes.
    if (d->d_name[0] < '0' || d->d_name[0] > '9') continue;
    std::ifstream stat(std::string("/proc/") + d->d_name + "/stat");
    std::string line;
    std::getline(stat, line);
    // The program name stands in parentheses and may itself hold spaces or ")", so the fields are
    // read after the last ")". What follows looks like " Z 1234 ...": the state, then the parent's
    // pid. A process that vanished since readdir gives an empty line and is skipped.
    auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    char state;
    int ppid;
    if (std::sscanf(line.c_str() + close + 1, " %c %d", &state, &ppid) == 2 && ppid == ::getpid() &&
        state == 'Z') {
      zombies.push_back(std::atoi(d->d_name));
    }
  }
  ::closedir(proc);
  return zombies;
}

bool process_exists(pid_t pid) {
  // Signal 0 only asks whether the pid exists. A zombie still counts as existing, so for a child,
  // false means ended and reaped.
  return ::kill(pid, 0) == 0;
}

class Supervisor : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.set("TEMP_FOLDER_PATH", (dir_ / "rt").string())
        .set("LOG_FOLDER_PATH", std::nullopt)
        .set("APP_ID", std::nullopt)
        .set("KESTRO_USER_DATA_DIR", (dir_ / "data").string())
        .set("KESTRO_SESSION_ID", "ses_0123")
        .set("KESTRO_MIGRATION_TOKEN", "hand-over-secret")
        .set("VESSA_FAKE_SERVICE_START", std::nullopt);
    // SetUp creates neither the "rt" nor the "data" folder, so tests can tell from their presence
    // what a start has made.
    resources_->add_working_install();
    resources_->node = test::test_program("vessa_fake_service");
    resources_->bundles = TaskBundles{dir_ / "tasks", R"({"bundles":[]})"};
  }
  void TearDown() override {
    // Dropped before the count, because the supervisor ends its children on destruction and they
    // have to be reaped by then.
    supervisor_.reset();
    EXPECT_EQ(zombie_children(), std::vector<pid_t>{});
  }
  // The supervisor shares `resources_` and `clock_` with the fixture, so a test can change either
  // after this call and the next start or recovery pass sees it.
  ServiceSupervisor& make() {
    supervisor_ =
        std::make_unique<ServiceSupervisor>(SupervisorSettings{resources_, "2.4.0", clock_});
    return *supervisor_;
  }
  Result<Json> ask(ServiceKind kind, const Json& data) {
    // Goes directly to the service's socket, past the supervisor, so the answer comes from the
    // child itself.
    return service_ipc::transport::request_with_id(kind, "m_0000000000000000007", "ppro://x", data);
  }
  // Ends the running child of `kind` from inside and waits until the supervisor sees it gone.
  void crash(ServiceSupervisor& s, ServiceKind kind) {
    // The ASSERTs here leave only this helper, not the calling test. The reply to the crash
    // request is ignored, since the service may be gone before it answers. Polling is_running is
    // what lets the supervisor notice the end; a failed query counts as still running, so the wait
    // goes on.
    auto pid = s.child_pid(kind);
    ASSERT_TRUE(pid);
    (void)ask(kind, {{"fake", "crash"}});
    (void)test::eventually([&] { return !s.is_running(kind).value_or(true); }, test::kHangGuard,
                           10ms);
    ASSERT_FALSE(s.child_pid(kind));
  }

  // The order matters: `resources_` is built from `dir_`, and members are destroyed in reverse, so
  // the folder outlives everything that uses it.
  test::TempDir dir_;
  base::env::ScopedOverride env_;
  std::shared_ptr<test::FakeResources> resources_ =
      std::make_shared<test::FakeResources>(dir_ / "cache");
  // Starts at a fixed instant and moves only through set, advance and the supervisor's own sleeps,
  // never with real time alone.
  std::shared_ptr<test::ManualClock> clock_ = std::make_shared<test::ManualClock>();
  std::unique_ptr<ServiceSupervisor> supervisor_;
};

TEST_F(Supervisor, StartsOnceAndGivesTheChildItsContract) {
  auto& s = make();
  auto started = s.start(ServiceKind::HostServer);
  ASSERT_TRUE(started) << started.error();
  EXPECT_TRUE(s.wanted(ServiceKind::HostServer));
  // Copied as a plain number, so the second start can be compared with the count before it.
  int reads = resources_->manifest_reads;
  auto pid = s.child_pid(ServiceKind::HostServer);
  ASSERT_TRUE(s.start(ServiceKind::HostServer));
  EXPECT_EQ(resources_->manifest_reads, reads)
      << "an already running service is not resolved again";
  EXPECT_EQ(s.child_pid(ServiceKind::HostServer), pid);

  auto described = ask(ServiceKind::HostServer, {{"fake", "env"}});
  ASSERT_TRUE(described) << described.error();
  const Json& e = (*described)["environment"];
  EXPECT_EQ(e["KESTRO_PARENT_LIFETIME_STDIN"], "1");
  EXPECT_EQ(e["APP_ID"], "io.kestro");
  // Holds only while the temporary folder's path is short enough for the socket names; a longer
  // one would be replaced by a hashed folder under /tmp.
  EXPECT_EQ(e["TEMP_FOLDER_PATH"], (dir_ / "rt").string());
  EXPECT_EQ(e["LOG_FOLDER_PATH"], (dir_ / "rt" / "logs").string());
  EXPECT_EQ(e["USER_DATA_PATH"], (dir_ / "data").string());
  EXPECT_EQ(e["RESOURCES_PATH"], (dir_ / "data" / "resources").string());
  EXPECT_EQ(e["KESTRO_SESSION_ID"], "ses_0123");
  // SetUp put the token into this process's environment, so its absence shows that the child does
  // not simply inherit everything.
  EXPECT_FALSE(e.contains("KESTRO_MIGRATION_TOKEN"));
  for (const char* compute_only : {"KESTRO_NODE_BIN", "KESTRO_EXECUTOR_SIDECAR_BIN", "TASK_ROOT",
                                   "KESTRO_TASK_BUNDLE_CONFIGS"}) {
    EXPECT_FALSE(e.contains(compute_only)) << compute_only;
  }
  // Only the standard streams reach the child: a pipe in, the log file out and err.
  std::map<int, std::string> fds;
  for (const auto& fd : (*described)["fds"]) fds[fd["fd"]] = fd["target"];
  std::string log = (dir_ / "rt" / "logs" / "host-server.log").string();
  // The supervisor holds the other end of this pipe. When that end closes, the service reads end
  // of file and knows that its parent is gone.
  EXPECT_TRUE(fds[0].starts_with("pipe:")) << fds[0];
  EXPECT_EQ(fds[1], log);
  EXPECT_EQ(fds[2], log);
  for (const auto& [fd, target] : fds) {
    EXPECT_LE(fd, 2) << "descriptor " << fd << " (" << target << ") leaked into the service";
  }
  struct stat st {};
  ASSERT_EQ(::stat((dir_ / "rt").c_str(), &st), 0);
  // Start created this folder, as SetUp only named it. It holds the sockets, so only the owner may
  // enter.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_TRUE(fs::is_directory(dir_ / "data" / "resources"));
}

TEST_F(Supervisor, ComputeRouterGetsItsRuntimeVariables) {
  auto& s = make();
  ASSERT_TRUE(s.start(ServiceKind::ComputeRouter));
  auto described = ask(ServiceKind::ComputeRouter, {{"fake", "env"}});
  ASSERT_TRUE(described) << described.error();
  const Json& e = (*described)["environment"];
  EXPECT_EQ(e["KESTRO_NODE_BIN"], test::test_program("vessa_fake_service").string());
  // The name is put together from the manifest: service, version 1.0.0 and platform, then ".cjs".
  EXPECT_EQ(e["KESTRO_EXECUTOR_SIDECAR_BIN"],
            (dir_ / "cache" / "node-sidecar-1.0.0-macos-x64.cjs").string());
  EXPECT_EQ(e["TASK_ROOT"], (dir_ / "tasks").string());
  EXPECT_EQ(e["KESTRO_TASK_BUNDLE_CONFIGS"], R"({"bundles":[]})");
}

TEST_F(Supervisor, ComputeStartFailuresLeaveNothingBehind) {
  auto& s = make();
  resources_->node.reset();
  // The Node.js runtime is prepared before any folder is made, which is why the checks below find
  // neither "rt" nor "resources".
  auto failed = s.start(ServiceKind::ComputeRouter);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(),
            "failed to prepare Node.js runtime: resource I/O error: no Node.js runtime entry");
  EXPECT_FALSE(fs::exists(dir_ / "rt")) << "no socket or log folder before the runtime is ready";
  EXPECT_FALSE(fs::exists(dir_ / "data" / "resources"));
  EXPECT_FALSE(s.wanted(ServiceKind::ComputeRouter));

  // Nothing is created at this path, so it fails the "existing file" part of the rule.
  resources_->node = dir_ / "relative-node";
  EXPECT_EQ(s.start(ServiceKind::ComputeRouter).error(),
            "KESTRO_NODE_BIN must be an absolute existing file");
  // Node.js is restored so that the start gets past that step and fails at the task bundles
  // instead.
  resources_->node = test::test_program("vessa_fake_service");
  resources_->bundles.reset();
  EXPECT_EQ(s.start(ServiceKind::ComputeRouter).error(),
            "failed to prepare verified compute task bundles: invalid resource manifest: no "
            "verified App Resource document is available");
  // The size check covers the whole string the child would get, name and terminator included, and
  // refuses it with a readable message and no child left.
  resources_->bundles = TaskBundles{dir_ / "tasks", std::string(std::size_t{1024} * 1024, 'c')};
  auto too_big = s.start(ServiceKind::ComputeRouter);
  ASSERT_FALSE(too_big);
  EXPECT_TRUE(too_big.error().starts_with(
      "environment variable KESTRO_TASK_BUNDLE_CONFIGS is 1048604 bytes"))
      << too_big.error();
  EXPECT_FALSE(s.child_pid(ServiceKind::ComputeRouter));
}

TEST_F(Supervisor, ServiceThatExitsOrNeverListens) {
  auto& s = make();
  // The variable is set in this process and reaches the fake service through the environment it
  // inherits.
  env_.set("VESSA_FAKE_SERVICE_START", "exit");
  EXPECT_EQ(s.start(ServiceKind::HostServer).error(),
            "HostServer exited before its IPC socket became ready");
  EXPECT_FALSE(s.child_pid(ServiceKind::HostServer));

  env_.set("VESSA_FAKE_SERVICE_START", "no-socket");
  // A fast sleep moves the manual clock by its full length but takes a tenth of it for real, so
  // 5000 ms of sleeps cost about half a second.
  clock_->fast = true;
  auto waited = s.start(ServiceKind::HostServer);
  ASSERT_FALSE(waited);
  EXPECT_EQ(waited.error(), "HostServer did not expose its IPC socket within 5000 ms");
  // The service was still running when the time ran out, so the failed start has to end it;
  // TearDown would find it if it stayed as a zombie.
  EXPECT_FALSE(s.child_pid(ServiceKind::HostServer));
  EXPECT_FALSE(s.wanted(ServiceKind::HostServer));
}

TEST_F(Supervisor, SymlinkedSocketFolderIsRefused) {
  fs::create_directories(dir_ / "real");
  // The link leads to a proper directory and is refused all the same: the check is on the path
  // itself, not on what it points to.
  fs::create_directory_symlink(dir_ / "real", dir_ / "rt");
  auto& s = make();
  EXPECT_EQ(s.start(ServiceKind::HostServer).error(),
            "service temp directory must not be a symlink");
}

TEST_F(Supervisor, CrashRecoveryBackOffAndBudget) {
  auto& s = make();
  const auto host = ServiceKind::HostServer;
  ASSERT_TRUE(s.start(host));
  crash(s, host);
  // The first pass that sees it stopped restarts it at once.
  auto pass = s.recover_crashed();
  ASSERT_EQ(pass.size(), 1u);
  EXPECT_TRUE(pass[0].second) << pass[0].second.error();
  EXPECT_EQ(s.restart_state(host).attempts, 1);
  crash(s, host);
  // Each later attempt waits 250 ms doubled per attempt, counted from the pass that began the
  // previous one; the first two restarts succeed, the others fail at once.
  for (int a = 1; a < 5; ++a) {
    SCOPED_TRACE(a);
    if (a == 2) env_.set("VESSA_FAKE_SERVICE_START", "exit");
    auto next = s.restart_state(host).next_attempt_at;
    ASSERT_TRUE(next);
    // `set` puts the clock at an exact instant, whatever the sleeps during the last start added.
    // One millisecond early must do nothing; the instant itself is enough.
    clock_->set(*next - 1ms);
    EXPECT_TRUE(s.recover_crashed().empty()) << "too early";
    clock_->set(*next);
    // Read before the pass, because the start inside it may sleep and so move the clock; the next
    // delay counts from here.
    auto before = clock_->now();
    auto attempt = s.recover_crashed();
    ASSERT_EQ(attempt.size(), 1u);
    EXPECT_EQ(s.restart_state(host).attempts, a + 1);
    // The delays are 500 ms for a = 1, then 1 s, 2 s and 4 s.
    EXPECT_EQ(*s.restart_state(host).next_attempt_at, before + 250ms * (1 << a));
    if (a == 1) {
      EXPECT_TRUE(attempt[0].second) << attempt[0].second.error();
      crash(s, host);
    } else {
      // A failed start leaves no child, so there is nothing to crash before the next round.
      EXPECT_EQ(attempt[0].second.error(), "HostServer exited before its IPC socket became ready");
    }
    EXPECT_TRUE(s.wanted(host)) << "a failed automatic attempt keeps the service wanted";
  }
  EXPECT_EQ(s.restart_state(host).attempts, 5);
  // An hour is far past the last delay, so only the count of five attempts can hold the restart
  // back.
  clock_->advance(1h);
  EXPECT_TRUE(s.recover_crashed().empty()) << "the budget is spent";
  // An explicit start makes it eligible again from zero.
  env_.set("VESSA_FAKE_SERVICE_START", std::nullopt);
  ASSERT_TRUE(s.start(host));
  EXPECT_EQ(s.restart_state(host).attempts, 0);
  EXPECT_FALSE(s.restart_state(host).next_attempt_at);
}

TEST_F(Supervisor, ThirtySecondsUpResetsTheRecord) {
  auto& s = make();
  const auto host = ServiceKind::HostServer;
  ASSERT_TRUE(s.start(host));
  crash(s, host);
  ASSERT_EQ(s.recover_crashed().size(), 1u);
  // 29 s up leave the count at 1; one more second, 30 in all, brings it to 0. is_running is called
  // before each reading, so the supervisor has looked at the child at that clock time.
  clock_->advance(29s);
  ASSERT_TRUE(s.is_running(host).value());
  EXPECT_EQ(s.restart_state(host).attempts, 1);
  clock_->advance(1s);
  ASSERT_TRUE(s.is_running(host).value());
  EXPECT_EQ(s.restart_state(host).attempts, 0);
  // Not wanted: never restarted.
  ASSERT_TRUE(s.stop(host));
  EXPECT_TRUE(s.recover_crashed().empty());
  EXPECT_FALSE(s.child_pid(host));
}

TEST_F(Supervisor, StopAllJoinsBothFailures) {
  auto& s = make();
  ASSERT_TRUE(s.start(ServiceKind::HostServer));
  ASSERT_TRUE(s.start(ServiceKind::ComputeRouter));
  // Both children end and are reaped behind the supervisor's back: neither termination can
  // ask for its status any more.
  for (auto kind : kServiceKinds) {
    // The wait blocks until the killed child is reaped, so when stop_all runs, its pid belongs to
    // no child of this process.
    pid_t pid = *s.child_pid(kind);
    ::kill(pid, SIGKILL);
    int raw;
    ASSERT_EQ(::waitpid(pid, &raw, 0), pid);
  }
  auto stopped = s.stop_all();
  ASSERT_FALSE(stopped);
  std::string inspect = "No child processes (os error 10)";
  // The first failure does not keep the second service from being tried. Messages are joined with
  // "; ", host server first.
  EXPECT_EQ(stopped.error(), "failed to inspect HostServer shutdown: " + inspect +
                                 "; failed to inspect ComputeRouter shutdown: " + inspect);
  EXPECT_FALSE(s.wanted(ServiceKind::HostServer));
  EXPECT_FALSE(s.wanted(ServiceKind::ComputeRouter));
  EXPECT_TRUE(s.child_pid(ServiceKind::HostServer)) << "a failed termination keeps the child";
}

TEST_F(Supervisor, StopAndTerminateWithoutAChild) {
  auto& s = make();
  EXPECT_TRUE(s.stop(ServiceKind::HostServer));
  EXPECT_FALSE(s.wanted(ServiceKind::HostServer));
  ASSERT_TRUE(s.start(ServiceKind::ComputeRouter));
  // Unlike stop, terminate ends the child without clearing `wanted`. Both succeed when there is no
  // child.
  ASSERT_TRUE(s.terminate(ServiceKind::ComputeRouter));
  EXPECT_TRUE(s.wanted(ServiceKind::ComputeRouter)) << "terminate leaves wanted alone";
  EXPECT_FALSE(s.child_pid(ServiceKind::ComputeRouter));
  EXPECT_TRUE(s.terminate(ServiceKind::ComputeRouter));
}

TEST_F(Supervisor, DroppingTheSupervisorEndsBothChildren) {
  auto& s = make();
  ASSERT_TRUE(s.start(ServiceKind::HostServer));
  ASSERT_TRUE(s.start(ServiceKind::ComputeRouter));
  // The pids are copied out first, since nothing can be asked of the supervisor once it is
  // dropped. The checks after the reset do not poll: both children must be gone when the
  // destructor returns.
  pid_t host = *s.child_pid(ServiceKind::HostServer);
  pid_t compute = *s.child_pid(ServiceKind::ComputeRouter);
  supervisor_.reset();
  EXPECT_FALSE(process_exists(host));
  EXPECT_FALSE(process_exists(compute));
}

TEST(ReleasedChild, IsReapedWhenItEnds) {
  // A child let go while it still runs (its termination failed, or the shell gives up on it)
  // ends when its standard input closes and must not stay behind as a zombie.
  process::Command command;
  command.program = "/bin/sh";
  // `read` returns at end of file, so the shell stays until its input pipe is closed and then
  // exits by itself.
  command.args = {"-c", "read line; exit 0"};
  command.input = process::Redirect::pipe();
  auto child = process::spawn(std::move(command));
  ASSERT_TRUE(child);
  pid_t pid = child->id();
  lifecycle::release_child(std::move(*child));
  (void)test::eventually([&] { return ::kill(pid, 0) != 0; }, test::kHangGuard, 10ms);
  EXPECT_NE(::kill(pid, 0), 0) << "still there (running or a zombie)";
  EXPECT_EQ(zombie_children(), std::vector<pid_t>{});
}

TEST(SharedSupervisorLock, ExitPathWaitsForABusyLockAndSkipsAPoisonedOne) {
  auto resources = std::make_shared<test::FakeResources>("/nonexistent");
  SharedSupervisor shared(SupervisorSettings{resources, "2.4.0", steady_supervisor_clock()});
  // Declared outside the block because a future from std::async waits for its task when destroyed.
  // Inside, it would wait while `held` still had the lock that the task needs.
  std::future<Result<bool>> stop;
  {
    auto held = shared.lock();
    ASSERT_TRUE(held);
    stop = std::async(std::launch::async, [&] { return stop_all_for_exit(shared); });
  }
  // Taken once the holder let it go, and the services stopped.
  auto stopped = stop.get();
  ASSERT_TRUE(stopped) << stopped.error();
  EXPECT_TRUE(*stopped);
  try {
    auto guard = shared.lock();
    ASSERT_TRUE(guard);
    // The guard is destroyed while the exception unwinds, which marks the supervisor as poisoned;
    // the normal release above did not.
    throw std::runtime_error("holder failed");
  } catch (const std::runtime_error&) {
  }
  EXPECT_TRUE(shared.is_poisoned());
  EXPECT_EQ(shared.lock().error(), "service supervisor poisoned");
  auto skipped = stop_all_for_exit(shared);
  ASSERT_TRUE(skipped) << skipped.error();
  // The result has three outcomes: true for stopped, false for skipped, and an error when stopping
  // failed.
  EXPECT_FALSE(*skipped) << "a poisoned supervisor is left alone";
}

}  // namespace
}  // namespace vessa::services

namespace vessa::services {
namespace {

using Step = lifecycle::RequiredServiceEvent::Step;

std::string describe(const lifecycle::RequiredServiceEvent& e) {
  // Indexed by the number of the step, so the order must follow the enum, and a new step needs an
  // entry here. A failure reads like "Failed ComputeRouter <error>".
  static const char* steps[] = {"Starting", "Ready", "Failed", "Stopped"};
  return fmt::format("{} {}{}", steps[static_cast<int>(e.step)], display_name(e.kind),
                     e.error ? " " + *e.error : "");
}

TEST_F(Supervisor, RequiredStartReportsEachStepAndRollsBack) {
  auto& s = make();
  std::vector<std::string> events;
  auto observer = [&](const lifecycle::RequiredServiceEvent& e) { events.push_back(describe(e)); };

  ASSERT_TRUE(lifecycle::start_required_services_with_observer(s, observer));
  EXPECT_EQ(events, (std::vector<std::string>{"Starting HostServer", "Ready HostServer",
                                              "Starting ComputeRouter", "Ready ComputeRouter"}));
  EXPECT_TRUE(s.wanted(ServiceKind::HostServer) && s.wanted(ServiceKind::ComputeRouter));
  // Both services go down so that the next part begins with neither running; rollback depends on
  // what was running before the call.
  ASSERT_TRUE(s.stop_all());

  // The compute router fails: a host server started here goes down again.
  const std::string node_error =
      "failed to prepare Node.js runtime: resource I/O error: no Node.js runtime entry";
  // Only the compute router needs Node.js, so the host server still starts and there is something
  // to roll back.
  resources_->node.reset();
  events.clear();
  auto failed = lifecycle::start_required_services_with_observer(s, observer);
  EXPECT_EQ(failed.error(), node_error);
  // The last event carries the compute router's error as the reason the host server was stopped.
  EXPECT_EQ(events, (std::vector<std::string>{
                        "Starting HostServer", "Ready HostServer", "Starting ComputeRouter",
                        "Failed ComputeRouter " + node_error, "Stopped HostServer " + node_error}));
  EXPECT_FALSE(s.child_pid(ServiceKind::HostServer));
  EXPECT_FALSE(s.wanted(ServiceKind::HostServer) || s.wanted(ServiceKind::ComputeRouter));

  // One already running stays up and wanted.
  ASSERT_TRUE(s.start(ServiceKind::HostServer));
  events.clear();
  EXPECT_EQ(lifecycle::start_required_services_with_observer(s, observer).error(), node_error);
  // No "Stopped" event follows the failure: only a host server started by this same call is rolled
  // back.
  EXPECT_EQ(events.back(), "Failed ComputeRouter " + node_error);
  EXPECT_TRUE(s.child_pid(ServiceKind::HostServer));
  EXPECT_TRUE(s.wanted(ServiceKind::HostServer));

  // The host server cannot start: the compute router is not tried.
  ASSERT_TRUE(s.stop_all());
  // Without manifests the host server cannot be resolved. Node.js is still missing too, but the
  // compute router is never reached, so just two events appear.
  resources_->no_document = true;
  events.clear();
  auto host_failed = lifecycle::start_required_services_with_observer(s, observer);
  ASSERT_FALSE(host_failed);
  EXPECT_EQ(events, (std::vector<std::string>{"Starting HostServer",
                                              "Failed HostServer " + host_failed.error()}));
}

}  // namespace
}  // namespace vessa::services
