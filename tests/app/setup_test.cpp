// The setup routine on the sim backend, over real files under a temporary home: the steps it
// takes in order, the failures that stop the start-up and the ones that do not.
#include "app/setup.hpp"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <future>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <sys/wait.h>

#include <gtest/gtest.h>

#include "app/command_handler.hpp"
#include "app/dispatch.hpp"
#include "app/wiring.hpp"
#include "app_config/context.hpp"
#include "app_lifecycle/desktop_state.hpp"
#include "app_lifecycle/log_reader.hpp"
#include "app_lifecycle/startup_state.hpp"
#include "base/env.hpp"
#include "external_app/external_app.hpp"
#include "external_app/server.hpp"
#include "focused_host_mru/focused_host_mru.hpp"
#include "framework/sim/sim.hpp"
#include "native/desktop/sim.hpp"
#include "native/platform.hpp"
#include "observability/event_log.hpp"
#include "preload/storage.hpp"
#include "runtime_temp/runtime_temp.hpp"
#include "support/child.hpp"
#include "support/eventually.hpp"
#include "support/poison.hpp"
#include "support/temp_dir.hpp"
#include "system_commands/accelerator.hpp"
#include "zerka_resources_cache/runtime.hpp"

namespace vessa::app {
namespace {

constexpr const char* kIdentifier = "io.kestro.vessa";
constexpr const char* kSetupFront = "https://app.kestro.example/io.kestro/";

using nlohmann::json;
using namespace std::chrono_literals;
namespace fw = framework;

// Another running shell's server needs nobody to tell.
class SilentEmitter final : public external_app::ExternalEventEmitter {
 public:
  Status emit_external(const std::string&, const base::json::Json&) override { return ok(); }
};

// The outside world of one start: a temporary home, runtime and user-data directory, the event
// log, and the simulated desktop the native platform runs against.
class SetupWorld {
 public:
  SetupWorld() {
    env.set("TMPDIR", (dir.path() / "tmp").string())
        .set("HOME", (dir.path() / "home").string())
        .set("KESTRO_USER_DATA_DIR", (dir.path() / "user").string())
        .set("VESSA_PACKAGED", "true")
        .set("FRONT_URL", kSetupFront);
    // Nothing inherited from the developer's own session.
    for (const char* name :
         {"CURRENT_ENV", "ONBOARDING_URL", "KESTRO_MIGRATION_SOURCE_USER_DATA_DIR",
          "KESTRO_VESSA_NATIVE_LOCAL_CUSTOM_FRONT", "KESTRO_VESSA_EXPLICIT_FRONT_URL",
          "TEMP_FOLDER_PATH", "LOG_FOLDER_PATH", "LOG_FILE_PATH"}) {
      env.set(name, std::nullopt);
    }
    for (const char* folder : {"tmp", "home", "user"}) {
      std::filesystem::create_directories(dir.path() / folder);
    }
    EXPECT_TRUE(runtime_temp::configure_environment(kIdentifier));
    EXPECT_TRUE(observability::set_log_path(dir.path() / "events.log"));
    native::desktop::install_process_desktop(desktop);
  }
  ~SetupWorld() {
    // The metrics thread setup started logs its first sample at once; the test waits for it, so
    // that it neither lands in the next test's log nor runs into the process's exit.
    if (!events("app.started").empty()) {
      EXPECT_TRUE(test::eventually([&] { return !events("process.metrics").empty(); }));
    }
    native::desktop::install_process_desktop(nullptr);
  }

  SetupInputs inputs() {
    auto preparation = runtime_temp::prepare_runtime_directory_lock(kIdentifier);
    EXPECT_TRUE(preparation) << preparation.error();
    SetupInputs in{std::move(*preparation), kIdentifier, nullptr, nullptr, {}, false, {}};
    in.supervisor = std::make_shared<services::SharedSupervisor>(services::SupervisorSettings{});
    in.external_app = std::make_shared<external_app::ExternalAppState>();
    return in;
  }

  std::vector<std::string> events(const std::string& prefix) {
    std::vector<std::string> names;
    for (auto& [name, fields] : test::events_with_prefix(dir.path() / "events.log", prefix)) {
      names.push_back(name);
    }
    return names;
  }
  json fields_of(const std::string& event) {
    for (auto& [name, fields] : test::events_with_prefix(dir.path() / "events.log", event)) {
      if (name == event) return fields;
    }
    return nullptr;
  }

  test::TempDir dir;
  base::env::ScopedOverride env;
  std::shared_ptr<native::desktop::SimDesktop> desktop =
      std::make_shared<native::desktop::SimDesktop>();
};

// The shell's application on the sim backend with the wired states and commands, whose setup is
// `run_setup` (or a step of the test's before it).
class SetupShell {
 public:
  explicit SetupShell(SetupInputs inputs, std::function<void(fw::App&)> before = {},
                      fw::sim::Failures failures = {}) {
    executor = std::make_shared<base::Executor>();
    dispatcher = make_dispatcher(executor_pools(executor)).value();
    Wiring wiring;
    wiring.app = [this] { return app.get(); };
    wiring.supervisor = inputs.supervisor;
    wiring.external_app = inputs.external_app;
    EXPECT_TRUE(register_wired_commands(*dispatcher, wiring));
    auto pair = fw::sim::make();
    driver = std::make_unique<fw::sim::Driver>(pair.driver);
    driver->inject(std::move(failures));
    fw::Builder builder(std::move(pair.backend));
    auto shared_inputs = std::make_shared<SetupInputs>(std::move(inputs));
    builder.executor(executor)
        .invoke_handler(command_handler(dispatcher))
        .setup([this, shared_inputs, before](fw::App& running) {
          if (before) before(running);
          auto setup_status = run_setup(running, std::move(*shared_inputs));
          outcome.set_value(setup_status);
          return setup_status;
        });
    manage_wired_states(builder);
    manage_docked_icon_roads(builder);
    auto context = app_config::make_context();
    EXPECT_TRUE(context) << context.error();
    app = std::move(builder.build(std::move(*context)).value());
    loop = std::thread([this] { status = app->run([](fw::App&, const fw::RunEvent&) {}); });
    result = outcome.get_future().get();
  }
  ~SetupShell() {
    if (result) app->exit(0);
    loop.join();
    dispatcher->shutdown();
    executor->shutdown();
  }

  std::shared_ptr<base::Executor> executor;
  std::shared_ptr<command_table::Dispatcher> dispatcher;
  std::unique_ptr<fw::sim::Driver> driver;
  std::unique_ptr<fw::App> app;
  std::promise<Status> outcome;
  Status result;
  int status = -1;
  std::thread loop;
};

std::string splash_text(fw::sim::Driver& driver) {
  auto splash = driver.window("splash");
  if (!splash) return "<no splash>";
  std::string all;
  for (const auto& script : splash->evaluated) all += script;
  return all;
}

std::string toggle_item(fw::sim::Driver& driver) {
  auto tray = driver.tray();
  if (!tray) return "<no tray>";
  for (const auto& item : tray->menu) {
    if (item.id == "tray-toggle") return item.text;
  }
  return "<no toggle>";
}

bool registered(fw::sim::Driver& driver, std::string_view accelerator) {
  auto wanted = system_commands::parse_accelerator(accelerator);
  if (!wanted) return false;
  auto now = driver.shortcuts();
  return std::find(now.begin(), now.end(), *wanted) != now.end();
}

TEST(Setup, TheStepsRunInOrderAndTheShellExitsWithItsPlatform) {
  SetupWorld world;
  SetupShell shell(world.inputs());
  ASSERT_TRUE(shell.result) << shell.result.error();

  auto app_events = world.events("app.");
  EXPECT_EQ(app_events, (std::vector<std::string>{"app.bootstrap_started", "app.started"}));
  EXPECT_EQ(world.fields_of("app.bootstrap_started"), (json{{"archivedPreviousTempSession", false},
                                                            {"cleanupWarningCount", 0},
                                                            {"platform", "macos"},
                                                            {"prunedTempArchiveCount", 0},
                                                            {"version", "2.4.0"}}));
  EXPECT_EQ(world.fields_of("app.started"), (json{{"platform", "macos"}, {"version", "2.4.0"}}));

  // What setup registers, and what it starts.
  EXPECT_TRUE(shell.app->state<runtime_temp::RuntimeDirectoryLock>());
  EXPECT_TRUE(shell.app->state<zerka_resources_cache::Runtime>());
  EXPECT_TRUE(shell.app->state<focused_host_mru::Runtime>());
  EXPECT_TRUE(shell.app->state<native::NativePlatform>());
  EXPECT_TRUE(shell.app->state<external_app::Server>());
  EXPECT_TRUE(shell.app->state<base::PeriodicTask>());
  EXPECT_TRUE(shell.driver->window("splash"));
  EXPECT_TRUE(shell.driver->window("splash")->visible);
  EXPECT_EQ(toggle_item(*shell.driver), "Show/Hide (Cmd/Ctrl+K)");
  EXPECT_TRUE(test::eventually([&] {
    return registered(*shell.driver, "CommandOrControl+K") &&
           registered(*shell.driver, "CommandOrControl+Alt+Shift+K");
  }));
  EXPECT_EQ(base::env::get("KESTRO_USER_DATA_DIR"), (world.dir.path() / "user").string());
  // The desktop initialisation ran last, on the blocking pool: whatever it answered, a failure
  // is logged and shown in the splash with the same text.
  EXPECT_TRUE(test::eventually([&] {
    auto failed = world.fields_of("startup.desktop_failed");
    return failed.is_null() ||
           splash_text(*shell.driver)
                   .find(fmt::format("Startup failed: {}", failed["error"].get<std::string>())) !=
               std::string::npos;
  }));
}

// Each fatal step stops setup with its text; the application ends with the setup failure status.
TEST(Setup, FatalStepsStopTheStartWithTheirText) {
  struct Row {
    std::string name;
    std::function<void(fw::App&)> before;
    std::string text;
  };
  const std::vector<Row> rows = {
      {"lock registered twice",
       [](fw::App& app) { app.manage(std::make_shared<runtime_temp::RuntimeDirectoryLock>()); },
       "runtime temp directory lock was already managed"},
      {"cache registered twice",
       [](fw::App& app) {
         app.manage(zerka_resources_cache::Runtime::create(
                        std::filesystem::path(*base::env::get("KESTRO_USER_DATA_DIR")))
                        .value());
       },
       "Zerka Resources cache runtime was already managed"},
      {"desktop state poisoned",
       [](fw::App& app) { test::poison(*app.state<app_lifecycle::DesktopState>()); },
       "desktop state poisoned"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    SetupWorld world;
    std::optional<SetupShell> shell;
    shell.emplace(world.inputs(), row.before);
    ASSERT_FALSE(shell->result);
    EXPECT_EQ(shell->result.error(), row.text);
    shell.reset();
  }
}

TEST(Setup, ALockHeldByAnotherProcessStopsTheStartAfterItsWait) {
  SetupWorld world;
  auto inputs = world.inputs();
  const auto lock_path = inputs.preparation.lock_path;
  const auto marker = world.dir.path() / "held";
  pid_t holder = test::spawn_child({test::test_program("runtime_temp_lock_holder").string(),
                                    lock_path.string(), marker.string()});
  ASSERT_TRUE(test::eventually([&] { return std::filesystem::exists(marker); }));
  const auto started = std::chrono::steady_clock::now();
  std::optional<SetupShell> shell;
  shell.emplace(std::move(inputs));
  const auto waited = std::chrono::steady_clock::now() - started;
  ::kill(holder, SIGKILL);
  ::waitpid(holder, nullptr, 0);
  ASSERT_FALSE(shell->result);
  EXPECT_EQ(shell->result.error(),
            "Kestro runtime temp directory is already owned by another process (" +
                lock_path.string() + "): Resource temporarily unavailable (os error 11)");
  EXPECT_GE(waited, 5s);
  shell.reset();
  EXPECT_TRUE(world.events("app.").empty());
}

// Another running shell's socket: the start stops at the server with its failure in the splash,
// the tray and shortcuts stay, and nothing after the server is started.
TEST(Setup, ALiveExternalAppSocketShowsTheFailureAndStopsBeforeTheDesktop) {
  SetupWorld world;
  auto other =
      external_app::start(std::make_shared<SilentEmitter>(), external_app::ExternalAppState{});
  ASSERT_TRUE(other) << other.error();
  testing::internal::CaptureStderr();
  SetupShell shell(world.inputs());
  const std::string err = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(shell.result) << shell.result.error();
  const std::string failed = "Startup failed: legacy external-app socket ";
  EXPECT_NE(splash_text(*shell.driver).find(failed), std::string::npos)
      << splash_text(*shell.driver);
  EXPECT_NE(splash_text(*shell.driver).find("is already owned by another Kestro desktop runtime"),
            std::string::npos);
  EXPECT_NE(err.find("[startup] " + failed), std::string::npos) << err;
  EXPECT_TRUE(shell.driver->tray());
  EXPECT_TRUE(test::eventually([&] { return registered(*shell.driver, "CommandOrControl+K"); }));
  EXPECT_FALSE(shell.app->state<external_app::Server>());
  EXPECT_FALSE(shell.app->state<base::PeriodicTask>());
  EXPECT_EQ(world.fields_of("startup.desktop_failed"), json(nullptr));
}

TEST(Setup, ATrayTheDesktopRefusesDoesNotStopTheStart) {
  SetupWorld world;
  fw::sim::Failures failures;
  failures.tray = "no status-notifier host";
  testing::internal::CaptureStderr();
  SetupShell shell(world.inputs(), {}, failures);
  const std::string err = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(shell.result) << shell.result.error();
  EXPECT_FALSE(shell.driver->tray());
  EXPECT_NE(err.find("[tray] failed to create tray icon: no status-notifier host"),
            std::string::npos)
      << err;
  EXPECT_TRUE(shell.app->state<external_app::Server>());
}

// The stored shortcut: a JSON string is the accelerator as it is, even empty; anything else, or
// nothing stored, the default. The kill switch is registered in every case.
TEST(Setup, TheStoredShortcutOrTheDefaultIsRegisteredBesideTheKillSwitch) {
  struct Row {
    std::string name;
    std::optional<json> stored;
    std::string toggle;
    std::optional<std::string> registered;
  };
  const std::vector<Row> rows = {
      // First: the page's store is the process's, loaded once.
      {"absent", std::nullopt, "Show/Hide (Cmd/Ctrl+K)", "CommandOrControl+K"},
      {"Alt+Space", json("Alt+Space"), "Show/Hide (Alt+Space)", "Alt+Space"},
      {"null", json(nullptr), "Show/Hide (Cmd/Ctrl+K)", "CommandOrControl+K"},
      {"number", json(7), "Show/Hide (Cmd/Ctrl+K)", "CommandOrControl+K"},
      {"object", json{{"accelerator", "Alt+Space"}}, "Show/Hide (Cmd/Ctrl+K)",
       "CommandOrControl+K"},
      {"empty", json(""), "Show/Hide ()", std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    SetupWorld world;
    if (row.stored) {
      auto set = preload::storage::storage_command(
          "setStorage", json::array({"default", "globalShortcut", *row.stored}));
      ASSERT_TRUE(set) << set.error();
    }
    SetupShell shell(world.inputs());
    ASSERT_TRUE(shell.result) << shell.result.error();
    EXPECT_EQ(toggle_item(*shell.driver), row.toggle);
    EXPECT_TRUE(test::eventually(
        [&] { return registered(*shell.driver, "CommandOrControl+Alt+Shift+K"); }));
    if (row.registered) {
      EXPECT_TRUE(test::eventually([&] { return registered(*shell.driver, *row.registered); }));
    } else {
      EXPECT_FALSE(registered(*shell.driver, "CommandOrControl+K"));
    }
  }
}

// An application with the wired states and no window, for the deep-link listener.
std::unique_ptr<fw::App> deep_link_app() {
  auto pair = fw::sim::make();
  fw::Builder builder(std::move(pair.backend));
  manage_wired_states(builder);
  return builder.build(app_config::make_context().value()).value();
}

// A notification's payload: a JSON array of URLs with nothing but white space after it reaches
// the deep-link handling; anything else is dropped.
TEST(Setup, DeepLinkPayloadsAreReadAsAnArrayOfUrls) {
  const std::string link = R"("kestrodev-vessa://open?zerkaId=z1")";
  struct Row {
    std::string payload;
    bool handled;
  };
  const std::vector<Row> rows = {
      {"[" + link + "]", true},
      {"[" + link + "] \t\r\n", true},
      {"[" + link + "]x", false},
      {"[" + link + "] ,", false},
      {link, false},
      {"[1]", false},
      {R"(["not a url"])", false},
      {"[" + link + ",", false},
      {"", false},
  };
  base::env::ScopedOverride env("CURRENT_ENV", std::nullopt);
  auto app = deep_link_app();
  auto state = app->state<app_lifecycle::StartupState>();
  for (const auto& row : rows) {
    SCOPED_TRACE(row.payload);
    on_deep_link_opened(*app, row.payload);
    auto pending = state->take_zerka_event();
    ASSERT_TRUE(pending) << pending.error();
    if (row.handled) {
      EXPECT_EQ(*pending, (json{{"instantActionId", nullptr}, {"zerkaId", "z1"}}));
    } else {
      EXPECT_EQ(*pending, json(nullptr));
    }
  }
}

// Each link of a batch is judged on its own: a text that is no URL at all is printed as rejected
// and costs the other links of its batch nothing.
TEST(Setup, EachDeepLinkOfABatchIsJudgedOnItsOwn) {
  const std::string a = "kestrodev-vessa://open?zerkaId=a";
  const std::string b = "kestrodev-vessa://open?zerkaId=b";
  const std::string bad = "kestrodev-vessa://[";
  const std::string accepted = "[deep-link] accepted typed zerka navigation\n";
  // The application's loop is not running here, so each accepted link's emit fails and is
  // printed; the link is still kept for the page.
  const std::string not_emitted = "[deep-link] failed to emit navigation: ";
  const std::string rejected = "[deep-link] rejected " + bad + ": ";
  struct Row {
    std::vector<std::string> batch;
    std::optional<std::string> stored;  // the zerkaId kept for the page
    std::vector<std::string> lines;     // each line's fixed start, in order
  };
  const std::vector<Row> rows = {
      {{a, bad}, "a", {accepted, not_emitted, rejected}},
      {{bad, a}, "a", {rejected, accepted, not_emitted}},
      {{a, bad, b}, "b", {accepted, not_emitted, rejected, accepted, not_emitted}},
      {{bad}, std::nullopt, {rejected}},
      {{bad, bad}, std::nullopt, {rejected, rejected}},
  };
  base::env::ScopedOverride env("CURRENT_ENV", std::nullopt);
  auto app = deep_link_app();
  auto state = app->state<app_lifecycle::StartupState>();
  for (const auto& row : rows) {
    const std::string payload = json(row.batch).dump();
    SCOPED_TRACE(payload);
    ::testing::internal::CaptureStderr();
    on_deep_link_opened(*app, payload);
    const std::string err = ::testing::internal::GetCapturedStderr();
    std::vector<std::string> lines;
    std::istringstream in(err);
    for (std::string line; std::getline(in, line);) lines.push_back(line + "\n");
    EXPECT_EQ(lines.size(), row.lines.size()) << err;
    for (size_t i = 0; i < std::min(lines.size(), row.lines.size()); ++i) {
      EXPECT_EQ(lines[i].rfind(row.lines[i], 0), 0u) << lines[i];
    }
    auto pending = state->take_zerka_event();
    ASSERT_TRUE(pending) << pending.error();
    if (row.stored) {
      EXPECT_EQ(*pending, (json{{"instantActionId", nullptr}, {"zerkaId", *row.stored}}));
    } else {
      EXPECT_EQ(*pending, json(nullptr));
    }
  }
}

// The resource phase and the service commands through the page channel of the set-up shell: the
// service commands find the shell's supervisor, and the end of the resource phase closes both
// splashes and opens the ring's activation gate.
TEST(Setup, TheResourcePhaseAndTheServiceCommandsActOnTheSetUpShell) {
  SetupWorld world;
  SetupShell shell(world.inputs());
  ASSERT_TRUE(shell.result) << shell.result.error();
  auto ask = [&](const std::string& label, const std::string& command, json args) {
    auto answer = shell.driver->invoke(label, command, std::move(args));
    EXPECT_EQ(answer.wait_for(test::kHangGuard), std::future_status::ready);
    auto got = answer.get();
    return got ? "value " + got->dump() : "error " + got.error().dump();
  };
  fw::WindowOptions main;
  main.label = "main";
  main.url = fw::PageUrl::remote(std::string(kSetupFront) + "io.tracker.kestro/editor");
  ASSERT_TRUE(shell.app->create_window(main));
  EXPECT_EQ(ask("main", "service_status", {{"kind", "host-server"}}).rfind("value ", 0), 0u);

  fw::WindowOptions resource;
  resource.label = "resource-splash";
  resource.url =
      fw::PageUrl::remote(std::string(kSetupFront) + "preparing?kestro-renderer=resources");
  ASSERT_TRUE(shell.app->create_window(resource));
  EXPECT_EQ(ask("resource-splash", "dismiss_runtime_resource_splash", json::object()),
            "value null");
  EXPECT_FALSE(shell.app->get_window("resource-splash"));
  EXPECT_FALSE(shell.app->get_window("splash"));
  bool opened = false;
  for (auto& [name, fields] :
       test::events_with_prefix(world.dir.path() / "events.log", "choice_ring.")) {
    if (name == "choice_ring.activation_gate_changed" && fields == json{{"ready", true}}) {
      opened = true;
    }
  }
  EXPECT_TRUE(opened);
}
}  // namespace
}  // namespace vessa::app
