// The one road out of the shell: every quit, close, relaunch and system exit through one quit
// state, on the sim backend with doubles of the Choice Ring and the native platform.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "app_lifecycle/doubles.hpp"
#include "base/env.hpp"
#include "launcher/sim_shell.hpp"
#include "services/fake_resources.hpp"
#include "services/kind.hpp"
#include "services/shared.hpp"
#include "support/child.hpp"
#include "support/eventually.hpp"
#include "support/temp_dir.hpp"
#include "tray/tray.hpp"

namespace vessa::tray {
namespace {

namespace fw = framework;
using namespace std::chrono_literals;

enum class Step { quit, relaunch, system_exit, close_main, release_stop, wait_ready };

// How the stop jobs stop the services in a row. `busy`: a holder keeps the supervisor's lock past
// the stop's (zero) wait; `real`: the default stop on the supervisor the harness is given.
enum class Services { stopped, failing, busy, poisoned, real };

// One shell with the quit road installed as the application installs it: the run callback hands
// every run event to `handle_run_event`, the main window's close request is held back and quits.
class QuitHarness {
 public:
  // `claim_instance`: the shell holds the single instance, as the application's does.
  explicit QuitHarness(Services services, bool claim_instance = false,
                       std::shared_ptr<services::SharedSupervisor> supervisor = nullptr)
      : supervisor_(supervisor ? std::move(supervisor)
                               : std::make_shared<services::SharedSupervisor>(
                                     services::SupervisorSettings{})),
        tray_(std::make_shared<TrayRuntime>(stopper(services))),
        shell_(
            [this, claim_instance](fw::Builder& builder) {
              // A restart starts this program again: with nothing to run.
              builder.args({"tray_test", "--gtest_list_tests"});
              builder.manage<app_lifecycle::ChoiceRingController>(ring);
              builder.manage<app_lifecycle::NativePlatform>(platform);
              builder.manage(tray_);
              builder.manage(supervisor_);
              if (claim_instance) {
                fw::Plugins plugins;
                plugins.on_second_instance = [](std::vector<std::string>, const std::string&) {};
                builder.plugins(std::move(plugins));
              }
            },
            [this](fw::App& app, const fw::RunEvent& event) {
              if (event.kind == fw::RunEventKind::exit_requested && event.restart) ++restarts;
              handle_run_event(app, event);
            }) {
    if (services == Services::poisoned) poison();
    auto main = shell_.open_page("main");
    shell_.open_page("onboarding");
    EXPECT_TRUE(main.on_window_event([this](const fw::WindowEvent& event) {
      if (event.kind != fw::WindowEventKind::close_requested) return;
      event.hold_close();
      request_quit(*shell_.app);
    }));
    if (services == Services::busy) busy_.emplace(std::move(*supervisor_->lock()));
  }
  ~QuitHarness() {
    release();
    busy_.reset();
  }

  void run(Step step) {
    switch (step) {
      case Step::quit:
        request_quit(*shell_.app);
        break;
      case Step::relaunch:
        request_restart(*shell_.app);
        break;
      case Step::system_exit:
        shell_.driver->request_exit();
        shell_.driver->on_loop([] {});  // heard before the next step
        break;
      case Step::close_main:
        shell_.driver->request_close("main");
        EXPECT_TRUE(shell_.driver->window("main")->open) << "the close request closed it";
        break;
      case Step::release_stop:
        release();
        break;
      case Step::wait_ready:
        EXPECT_TRUE(test::eventually([&] { return tray_->quit_state() == QuitState::ready; }));
        break;
    }
  }
  void hold_stops() { hold_ = true; }
  std::optional<int> exit_status() { return shell_.exit_status(test::kHangGuard); }
  int hides(const std::string& label) {
    auto ops = shell_.driver->operations();
    return static_cast<int>(std::count(ops.begin(), ops.end(), "hide " + label));
  }
  int stops() const { return stops_.load(); }
  fw::App& app() { return *shell_.app; }

  std::shared_ptr<test::RingDouble> ring = std::make_shared<test::RingDouble>();
  std::shared_ptr<test::PlatformDouble> platform = std::make_shared<test::PlatformDouble>();
  std::atomic<int> restarts{0};

 private:
  StopServices stopper(Services services) {
    if (services == Services::poisoned || services == Services::real) return {};  // the real one
    if (services == Services::busy) {
      // The real stop, with no time to wait: the lock stays busy for the whole quit.
      return [this](fw::App&) {
        return stop_services_for_exit(*supervisor_, std::chrono::milliseconds(0));
      };
    }
    const bool failing = services == Services::failing;
    return [this, failing](fw::App&) -> Status {
      ++stops_;
      if (hold_) held_.wait();
      if (failing) return fail("host server did not stop");
      return ok();
    };
  }
  void poison() {
    try {
      // A holder that ends by exception while it has the lock poisons it.
      auto guard = supervisor_->lock();  // NOLINT(clang-analyzer-deadcode.DeadStores)
      throw std::runtime_error("holder failed");
    } catch (const std::runtime_error&) {
    }
  }
  void release() {
    std::call_once(released_, [this] { release_.set_value(); });
  }

  std::shared_ptr<services::SharedSupervisor> supervisor_;
  std::atomic<int> stops_{0};
  std::atomic<bool> hold_{false};
  std::promise<void> release_;
  std::shared_future<void> held_ = release_.get_future().share();
  std::once_flag released_;
  std::optional<services::SharedSupervisor::Guard> busy_;
  std::shared_ptr<TrayRuntime> tray_;
  test::SimShell shell_;
};

TEST(QuitRoad, EveryWayOutHidesOnceStopsOnceAndEndsOnce) {
  struct Row {
    const char* name;
    Services services;
    bool hold;  // the stop job waits for release_stop
    std::vector<Step> steps;
    int stops;  // runs of the injected stop (the real supervisor's are not counted)
    bool restarted;
    std::string err;
  };
  const std::string kBusy =
      "[tray] service supervisor busy; waiting for it before exit\n"
      "[tray] service supervisor busy; relying on parent lifetime for exit\n";
  const Row rows[] = {
      {"one quit", Services::stopped, false, {Step::quit}, 1, false, ""},
      {"two quits",
       Services::stopped,
       true,
       {Step::quit, Step::quit, Step::release_stop},
       1,
       false,
       ""},
      {"close then quit",
       Services::stopped,
       true,
       {Step::close_main, Step::quit, Step::release_stop},
       1,
       false,
       ""},
      {"the system asks to exit", Services::stopped, false, {Step::system_exit}, 1, false, ""},
      {"exit during a restart",
       Services::stopped,
       true,
       {Step::relaunch, Step::system_exit, Step::system_exit, Step::release_stop},
       1,
       true,
       ""},
      {"relaunch while quitting",
       Services::stopped,
       true,
       {Step::quit, Step::relaunch, Step::release_stop},
       1,
       false,
       ""},
      {"relaunch twice", Services::stopped, false, {Step::relaunch, Step::relaunch}, 1, true, ""},
      {"quit once the restart's job is done",
       Services::stopped,
       true,
       {Step::relaunch, Step::quit, Step::release_stop, Step::wait_ready, Step::quit},
       1,
       true,
       ""},
      {"stopping fails, the quit goes on",
       Services::failing,
       false,
       {Step::quit},
       1,
       false,
       "[tray] failed to stop services before exit: host server did not stop\n"},
      {"stopping fails, the restart goes on",
       Services::failing,
       false,
       {Step::relaunch},
       1,
       true,
       "[tray] failed to stop services before restart: host server did not stop\n"},
      {"supervisor busy past the wait: parent lifetime",
       Services::busy,
       false,
       {Step::quit},
       0,
       false,
       kBusy},
      {"supervisor poisoned: taken over",
       Services::poisoned,
       false,
       {Step::quit},
       0,
       false,
       "[tray] recovering poisoned service supervisor during exit\n"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    ::testing::internal::CaptureStderr();
    std::string err;
    {
      QuitHarness harness(row.services);
      if (row.hold) harness.hold_stops();
      for (Step step : row.steps) harness.run(step);
      EXPECT_EQ(harness.exit_status(), std::optional<int>(0));
      EXPECT_EQ(harness.hides("main"), 1);
      EXPECT_EQ(harness.hides("onboarding"), 1);
      EXPECT_EQ(harness.stops(), row.stops);
      EXPECT_EQ(harness.restarts.load(), row.restarted ? 1 : 0);
      EXPECT_EQ(harness.ring->releases(), std::vector<std::string>{"application-exit"});
      EXPECT_EQ(harness.platform->calls(),
                (std::vector<std::string>{"gate closed", "cancel docked animation",
                                          "restore docked icon"}));
    }
    err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, row.err);
  }
}

// Standard error of the process into a file while it lives, read as it grows.
class StderrTap {
 public:
  explicit StderrTap(std::filesystem::path file) : file_(std::move(file)) {
    std::fflush(stderr);
    saved_ = ::dup(2);
    int fd = ::open(file_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ::dup2(fd, 2);
    ::close(fd);
  }
  ~StderrTap() {
    std::fflush(stderr);
    ::dup2(saved_, 2);
    ::close(saved_);
  }
  StderrTap(const StderrTap&) = delete;
  StderrTap& operator=(const StderrTap&) = delete;
  std::string text() const { return test::file_bytes(file_); }

 private:
  std::filesystem::path file_;
  int saved_ = -1;
};

// A quit asked for while a start of both services holds the supervisor (as the required services
// do right after start-up): the stop waits for the start, then stops the services it started
// through the supervisor, and the process ends with status 0.
TEST(QuitRoad, AQuitDuringAServiceStartWaitsForItAndStopsTheServices) {
  test::TempDir dir;
  base::env::ScopedOverride temp("TEMP_FOLDER_PATH", (dir / "rt").string());
  base::env::ScopedOverride data("KESTRO_USER_DATA_DIR", (dir / "data").string());
  base::env::ScopedOverride logs("LOG_FOLDER_PATH", std::nullopt);
  base::env::ScopedOverride app_id("APP_ID", std::nullopt);
  auto resources = std::make_shared<test::FakeResources>(dir / "cache");
  resources->add_working_install();
  resources->node = test::test_program("vessa_fake_service");
  resources->bundles = services::TaskBundles{dir / "tasks", "{}"};
  auto supervisor = std::make_shared<services::SharedSupervisor>(
      services::SupervisorSettings{resources, "2.4.0", services::steady_supervisor_clock()});
  const std::string waiting = "[tray] service supervisor busy; waiting for it before exit\n";
  std::string err;
  std::vector<pid_t> pids;
  {
    QuitHarness harness(Services::real, false, supervisor);
    StderrTap tap(dir / "stderr");
    std::promise<void> locked;
    std::thread start([&] {
      auto guard = supervisor->lock();
      locked.set_value();
      if (!guard) {
        ADD_FAILURE() << guard.error();
        return;
      }
      for (auto kind : services::kServiceKinds) {
        auto started = (*guard)->start(kind);
        EXPECT_TRUE(started) << started.error();
        if (auto pid = (*guard)->child_pid(kind)) pids.push_back(*pid);
      }
      // Held until the quit's stop has met the busy lock, or the shell has ended without it.
      EXPECT_TRUE(test::eventually([&] {
        return tap.text().find(waiting) != std::string::npos || harness.exit_status().has_value();
      }));
    });
    locked.get_future().wait();
    harness.run(Step::quit);
    start.join();
    EXPECT_EQ(harness.exit_status(), std::optional<int>(0));
    err = tap.text();
  }
  EXPECT_NE(err.find(waiting), std::string::npos) << err;
  EXPECT_EQ(err.find("relying on parent lifetime"), std::string::npos) << err;
  ASSERT_EQ(pids.size(), 2u);
  auto guard = supervisor->lock();
  ASSERT_TRUE(guard) << guard.error();
  for (auto kind : services::kServiceKinds) {
    auto running = (*guard)->is_running(kind);
    ASSERT_TRUE(running) << running.error();
    EXPECT_FALSE(*running) << "a service the quit left running";
  }
  for (pid_t pid : pids) EXPECT_NE(::kill(pid, 0), 0) << "service " << pid << " still runs";
}

// Every road into the quit gives the single instance up at once, while the services still stop:
// a launch made then becomes the primary of its own process (and waits for this one's runtime
// lock) instead of reaching this ending one and ending with it.
TEST(QuitRoad, EveryRoadInGivesTheSingleInstanceUpWhileTheServicesStop) {
  for (Step road : {Step::quit, Step::relaunch, Step::system_exit, Step::close_main}) {
    SCOPED_TRACE(static_cast<int>(road));
    QuitHarness harness(Services::stopped, true);
    harness.hold_stops();
    const std::string identifier = harness.app().context().identifier;
    auto launch = fw::sim::make();
    auto* instance = launch.backend->services().single_instance;
    ASSERT_NE(instance, nullptr);
    auto claim = [&] {
      auto claimed = instance->claim(identifier, {}, "", {});
      EXPECT_TRUE(claimed) << claimed.error();
      return claimed && *claimed;
    };
    EXPECT_FALSE(claim()) << "the running shell holds the instance";
    harness.run(road);
    ASSERT_TRUE(test::eventually([&] { return harness.stops() == 1; }));
    EXPECT_TRUE(test::eventually(claim)) << "a launch while the services stop reached the shell";
    instance->release();
    harness.run(Step::release_stop);
    EXPECT_EQ(harness.exit_status(), std::optional<int>(0));
  }
}

// A restart is decided before its job lets exits through: the moment the state reads ready, an
// exit the system asks for is let through, and it must relaunch even when it comes before the
// job's own request. So the restart is already requested while the services stop.
TEST(QuitRoad, ARestartIsRequestedBeforeTheStateLetsExitsThrough) {
  QuitHarness harness(Services::stopped);
  harness.hold_stops();
  EXPECT_FALSE(harness.app().restart_requested());
  harness.run(Step::relaunch);
  ASSERT_TRUE(test::eventually([&] { return harness.stops() == 1; }));
  EXPECT_TRUE(harness.app().restart_requested()) << "nothing relaunches an exit let through first";
  harness.run(Step::release_stop);
  EXPECT_EQ(harness.exit_status(), std::optional<int>(0));
  EXPECT_EQ(harness.restarts.load(), 1);
}

// Hiding for the quit goes on past every failure and reports each one.
TEST(QuitRoad, HidingFailuresAreWrittenAndSkipped) {
  auto platform = std::make_shared<test::PlatformDouble>();
  platform->restore_error = "surface gone";
  test::SimShell shell([&](fw::Builder& builder) {
    builder.manage<app_lifecycle::NativePlatform>(platform);
    builder.manage(std::make_shared<TrayRuntime>());
  });
  shell.open_page("main");
  shell.open_page("splash");
  fw::sim::Failures failures;
  failures.hide = "window manager refused";
  failures.hide_labels = {"main"};
  shell.driver->inject(failures);
  ::testing::internal::CaptureStderr();
  hide_windows_for_quit(*shell.app);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "[tray] failed to hide main WebView before exit: window manager refused\n"
            "[tray] failed to hide the Dock companion before exit: surface gone\n");
  EXPECT_FALSE(shell.driver->window("splash")->visible);
}

}  // namespace
}  // namespace vessa::tray
