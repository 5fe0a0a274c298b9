// The shell's start-up as `main` runs it, in-process on the sim backend: the pre-framework steps,
// their fatal exits, the builder and the event loop, a second launch and what a restart keeps.
#include "app/app.hpp"

#include <pthread.h>

#include <condition_variable>
#include <csignal>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app/in_process_run.hpp"
#include "app/run_events.hpp"
#include "base/env.hpp"
#include "base/thread.hpp"
#include "framework/sim/sim.hpp"
#include "net/net.hpp"
#include "observability/event_log.hpp"
#include "resources/fixture.hpp"
#include "support/eventually.hpp"
#include "support/http_server.hpp"
#include "support/temp_dir.hpp"
#include "system_tools/system_tools.hpp"

namespace vessa::app {
namespace {

namespace fw = framework;
using namespace std::chrono_literals;
using test_run::RunningShell;
using test_run::Start;

std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(RelaunchArguments, DropWhatThisLaunchAlreadyDidAndKeepTheRest) {
  struct Row {
    const char* why;
    std::vector<std::string> args;
    std::vector<std::string> kept;
  } rows[] = {
      {"the program path is not an argument", {"/opt/kestro-vessa"}, {}},
      {"no program path at all", {}, {}},
      {"an autostarted relaunch would stay hidden",
       {"/p", "--autostart", "--verbose"},
       {"--verbose"}},
      {"only the whole --autostart",
       {"/p", "--autostart=1", "--autostarted"},
       {"--autostart=1", "--autostarted"}},
      {"the item and panel request are delivered once",
       {"/p", R"(--displayZerkaEvent={"zerkaId":"z"})", "--openZerkaPanelRequest={}", "x"},
       {"x"}},
      {"an empty value is still the argument", {"/p", "--displayZerkaEvent=", "y"}, {"y"}},
      {"update evidence and the migration hand-over are this launch's",
       {"/p", "--kestro-velopack-target-version=2.5.0", "--kestro-user-data-dir=/old",
        "--kestro-migration-token=0b2f", "--kestro-vessa-migration-rollback"},
       {"--kestro-vessa-migration-rollback"}},
      {"a prefix without its = is another argument",
       {"/p", "--displayZerkaEvent", "--kestro-user-data-dir"},
       {"--displayZerkaEvent", "--kestro-user-data-dir"}},
      {"prefixes match at the start only",
       {"/p", "x--autostart", "a--displayZerkaEvent=1"},
       {"x--autostart", "a--displayZerkaEvent=1"}},
      {"the order of what is kept stays", {"/p", "b", "--autostart", "a", "c"}, {"b", "a", "c"}},
  };
  for (const auto& row : rows) EXPECT_EQ(relaunch_arguments(row.args), row.kept) << row.why;
}

TEST(ContextThread, TheContextIsBuiltOnItsOwnNamedThreadWithAnEightMebibyteStack) {
  std::string name;
  std::size_t stack = 0;
  bool other_thread = false;
  const auto caller = pthread_self();
  auto built = build_context_on_own_thread([&]() -> Result<app_config::ApplicationContext> {
    name = base::current_thread_name();
    other_thread = pthread_equal(pthread_self(), caller) == 0;
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) == 0) {
      (void)pthread_attr_getstacksize(&attr, &stack);
      pthread_attr_destroy(&attr);
    }
    return app_config::make_application_context();
  });
  ASSERT_TRUE(built) << built.error();
  EXPECT_EQ(built->framework.identifier, "io.kestro.vessa");
  EXPECT_EQ(name, "generated vessa context creation");
  EXPECT_TRUE(other_thread);
  EXPECT_GE(stack, 8u * 1024 * 1024);
}

TEST(ContextThread, AFailedOrPanickingBuildIsTheContextPanic) {
  const std::string panicked = "the generated Vessa `Context` panicked during creation";
  auto failed = build_context_on_own_thread(
      []() -> Result<app_config::ApplicationContext> { return fail("bad version"); });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), panicked);
  auto thrown = build_context_on_own_thread(
      []() -> Result<app_config::ApplicationContext> { throw std::runtime_error("boom"); });
  ASSERT_FALSE(thrown);
  EXPECT_EQ(thrown.error(), panicked);
}

// Starts that end before the event loop: each row's standard error and status, and what the
// steps before the failure left in the process.
TEST(RunStartUp, StartsThatEndBeforeTheLoop) {
  struct Row {
    const char* why;
    std::vector<std::string> args;
    std::string stderr_start;
    std::string never_said = "rejected";
    bool temp_parent_is_a_file = false;
  } rows[] = {
      {"a backend that cannot open a display ends like a failed build",
       {},
       "error while building Kestro Vessa application: no display\n"},
      {"invalid JSON of the display argument is reported and start-up goes on",
       {"--displayZerkaEvent={oops", "--displayZerkaEvent={\"zerkaId\":\"\"}"},
       "[Launch] failed to parse --displayZerkaEvent=: "},
      {"a display request the queue refuses is reported and start-up goes on",
       {R"(--displayZerkaEvent={"zerkaId":""})"},
       "[Launch] rejected --displayZerkaEvent payload: invalid display-zerka identifiers\n"
       "error while building Kestro Vessa application: no display\n",
       "failed to parse"},
      {"the runtime lock's folder cannot be made",
       {},
       "failed to prepare runtime temp directory lock: failed to create runtime lock directory ",
       "rejected",
       true},
  };
  for (const auto& row : rows) {
    test::TempDir dir;
    Start start(dir);
    if (row.temp_parent_is_a_file) (void)dir.write("tmp/io.kestro", "not a folder");
    start.options.backend = []() -> Result<std::unique_ptr<fw::Backend>> {
      return fail("no display");
    };
    start.options.net.extra_ca_file = dir / "test-ca.pem";
    testing::internal::CaptureStderr();
    int status = run(start.with_args(row.args));
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(status, 101) << row.why;
    EXPECT_EQ(err.substr(0, row.stderr_start.size()), row.stderr_start) << row.why << "\n" << err;
    EXPECT_EQ(err.find(row.never_said), std::string::npos) << row.why << "\n" << err;
    // The steps before the runtime directories ran either way; the runtime flags only after.
    EXPECT_EQ(net::settings().extra_ca_file, dir / "test-ca.pem") << row.why;
    EXPECT_EQ(base::env::get("TEMP_FOLDER_PATH"), (dir / "tmp/io.kestro/io.kestro.vessa").string())
        << row.why;
    EXPECT_EQ(base::env::get("VESSA_PACKAGED"),
              row.temp_parent_is_a_file ? std::optional<std::string>("0") : "true")
        << row.why;
  }
}

// The loop runs and ends through the tray's quit road: the user's quit is held back until the
// services are stopped, then the process ends with status 0.
TEST(RunStartUp, TheLoopRunsUntilTheUserQuits) {
  test::TempDir dir;
  Start start(dir);
  RunningShell shell(start, {});
  ASSERT_TRUE(shell.driver.wait_running());
  EXPECT_EQ(base::env::get("VESSA_PACKAGED"), "true");
  EXPECT_EQ(base::env::get("KESTRO_APP_VERSION"), "2.4.0");
  EXPECT_EQ(shell.driver.autostart_args(), std::vector<std::string>{"--autostart"});
  EXPECT_EQ(shell.quit(), 0);
}

// A second launch finds the single instance held: its arguments go to the running shell's launch
// lifecycle and it ends with status 0 without starting a loop of its own.
TEST(RunStartUp, ASecondLaunchHandsItsArgumentsToTheRunningShell) {
  test::TempDir dir;
  Start start(dir);
  RunningShell first(start, {});
  ASSERT_TRUE(first.driver.wait_running());

  auto second_driver = start.sim_backend();
  testing::internal::CaptureStderr();
  EXPECT_EQ(run(start.with_args({R"(--displayZerkaEvent={"zerkaId":""})",
                                 "--openZerkaPanelRequest={\"panel\":1}", "extra"})),
            0);
  EXPECT_FALSE(second_driver.wait_running(0ms));
  // Logged once the running shell has taken the arguments, after their display request.
  EXPECT_TRUE(test::eventually([&] {
    auto log = read_text(dir / "events.log");
    return log.find("single_instance.launch_forwarded") != std::string::npos &&
           log.find("\"argumentCount\":3") != std::string::npos;
  }));
  std::string err = testing::internal::GetCapturedStderr();
  // The running shell's display queue judged the request (the registered queue's own refusal).
  EXPECT_NE(err.find("[single-instance] rejected display-zerka request: invalid display-zerka "
                     "identifiers\n"),
            std::string::npos)
      << err;
  EXPECT_EQ(first.quit(), 0);
}

// A front that answers at once, and a Core API and storage whose every request waits until the
// test opens them (then answers 503). The shell, which no update framework installed, starts from
// the verified App Resources cache an earlier start left, opens main on the front and starts its
// services: their download is a job that outlasts the loop for as long as the test says.
class HeldCoreApi {
 public:
  HeldCoreApi() : server_(test::HttpServer::Scheme::https) {
    auto held = [this](const httplib::Request& req, httplib::Response& res) {
      std::unique_lock lock(mutex_);
      ++requests_;
      if (req.path.starts_with("/v1/app-resources/")) asked_for_a_document_ = true;
      opened_.wait_for(lock, test::kHangGuard, [&] { return open_; });
      res.status = 503;
    };
    server_.get("/io.kestro/", test::HttpServer::status(200, "front"));
    server_.get(".*", held).post(".*", held);
    server_.start();
  }
  ~HeldCoreApi() { open(); }
  HeldCoreApi(const HeldCoreApi&) = delete;
  HeldCoreApi& operator=(const HeldCoreApi&) = delete;

  // The shell reaches this server as its Core API, storage and front; the user data holds the
  // verified cache and says onboarding is done, so the first window is main.
  void serve(Start& start, const test::TempDir& dir) const {
    start.options.net.extra_ca_file = test::test_certificates().ca;
    start.options.net.host_mappings = {};
    for (const char* host :
         {"core-api.kestro.example", "app.kestro.example", "storage.kestro.example"}) {
      start.options.net.host_mappings.push_back({host, 443, "127.0.0.1", server_.port()});
    }
    start.options.resources = test::resources::test_settings();
    std::filesystem::create_directories(dir / "user");
    std::ofstream(dir / "user" / "app-resource-v2.json")
        << test::resources::valid_document().dump(2);
    std::ofstream(dir / "user" / "onboarding.json")
        << R"({"onboarded":true,"ringOnboarded":true,)"
           R"("seenAnnouncements":["choice-ring-migration"]})";
  }
  int requests() {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  // Whether a shell asked for an App Resources document (it has the verified cache).
  bool asked_for_a_document() {
    std::lock_guard lock(mutex_);
    return asked_for_a_document_;
  }
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    opened_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable opened_;
  int requests_ = 0;
  bool asked_for_a_document_ = false;
  bool open_ = false;
  test::HttpServer server_;
};

// A launch made while a quit shell still waits for a job that outlived its loop finds the single
// instance, the runtime directory lock and the external-app socket free, and starts a whole shell
// of its own (its desktop initialisation runs) instead of handing its arguments to the ended
// loop, which would drop them; the launch after it reaches that shell.
TEST(RunStartUp, ALaunchWhileTheQuitShellStillWaitsForItsJobsStartsAShellOfItsOwn) {
  test::TempDir dir;
  Start start(dir);
  HeldCoreApi core;
  core.serve(start, dir);
  RunningShell first(start, {});
  ASSERT_TRUE(first.driver.wait_running());
  ASSERT_TRUE(test::eventually([&] { return core.requests() >= 1; }));
  first.driver.request_exit();
  // The clean-up closed its windows: the loop has ended, the service download still runs.
  ASSERT_TRUE(test::eventually([&] { return first.driver.window_labels().empty(); }));

  RunningShell second(start, {});
  EXPECT_TRUE(second.driver.wait_running());
  EXPECT_TRUE(test::eventually([&] { return core.requests() >= 2; }));
  EXPECT_FALSE(core.asked_for_a_document());
  // Still waiting for its service download (held until the test opens the world).
  EXPECT_FALSE(first.ended());
  auto third_driver = start.sim_backend();
  EXPECT_EQ(run(start.with_args({"third"})), 0);
  EXPECT_FALSE(third_driver.wait_running(0ms));
  EXPECT_TRUE(test::eventually([&] {
    return read_text(dir / "events.log").find("single_instance.launch_forwarded") !=
           std::string::npos;
  }));
  core.open();
  EXPECT_EQ(first.wait(), 0);
  EXPECT_EQ(second.quit(), 0);
}

// Jobs still running past the bound after the loop do not keep the process: it ends with the
// loop's status and says so.
TEST(RunStartUpDeathTest, JobsThatOutliveTheBoundAfterTheLoopAreLeftBehind) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        test::TempDir dir;
        Start start(dir);
        HeldCoreApi core;
        core.serve(start, dir);
        start.options.exit_job_bound = 200ms;
        RunningShell shell(start, {});
        if (!shell.driver.wait_running()) std::_Exit(3);
        if (!test::eventually([&] { return core.requests() >= 1; })) std::_Exit(4);
        if (core.asked_for_a_document()) std::_Exit(2);
        // The loop ends while the download waits; a run that returns waited for it.
        std::_Exit(5 + shell.quit());
      },
      testing::ExitedWithCode(0),
      "\\[app\\] jobs still ran 200 ms after the loop ended; exiting without them");
}

// From the watcher's installation on, SIGTERM stops the services and ends the process with
// status 0 instead of the signal's default end.
TEST(RunStartUpDeathTest, SigtermOnceTheLoopRunsEndsTheProcessWithStatusZero) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        test::TempDir dir;
        Start start(dir);
        RunningShell shell(start, {});
        if (!shell.driver.wait_running()) std::_Exit(3);
        std::raise(SIGTERM);
        // The watcher ends the process before the loop could: a loop that ends means it did not.
        std::_Exit(4 + shell.wait());
      },
      testing::ExitedWithCode(0), "");
}

TEST(MainOptions, MainTrustsNothingBeyondTheSystemAndOpensWithXdgOpen) {
  const char* argv[] = {"/opt/kestro/kestro-vessa", "--autostart", nullptr};
  base::env::ScopedOverride env("SSL_CERT_FILE", "/tmp/planted-ca.pem");
  auto options = main_options(2, argv);
  EXPECT_EQ(options.args, (std::vector<std::string>{"/opt/kestro/kestro-vessa", "--autostart"}));
  EXPECT_FALSE(options.net.extra_ca_file);
  EXPECT_TRUE(options.net.host_mappings.empty());
  EXPECT_EQ(options.system_tools.open, "/usr/bin/xdg-open");
  EXPECT_EQ(options.system_tools.osascript, system_tools::Paths{}.osascript);
  EXPECT_TRUE(options.backend);
}

}  // namespace
}  // namespace vessa::app
