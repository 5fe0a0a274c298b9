// The updater's page commands through the channel on the sim backend: check, read and install
// (the install waits for the supervisor off the event-loop thread), the release channels, and
// the Electron hand-over and rollback with their reservation that keeps the updater busy.
#include "updater/commands.hpp"

#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <thread>

#include "app/command_handler.hpp"
#include "app/dispatch.hpp"
#include "app/wiring.hpp"
#include "app_config/context.hpp"
#include "app_lifecycle/log_reader.hpp"
#include "base/env.hpp"
#include "base/json.hpp"
#include "core_api.hpp"
#include "framework/sim/sim.hpp"
#include "observability/event_log.hpp"
#include "support/call_record.hpp"
#include "support/eventually.hpp"

namespace vessa::updater {
namespace {

namespace fw = framework;
using namespace std::chrono_literals;
using Json = nlohmann::json;

// Ends with a slash, so page paths are appended to it directly.
constexpr const char* kFront = "https://app.kestro.example/io.kestro/";
// The feed and the package below share one directory; the 2.5.0 in the package name is the version
// the tests expect in the updater's answers.
const std::string kElectronFeed =
    "/v2/updater/velopack/io.kestro/electron/stable/osx-x64/releases.osx-x64.json";
const std::string kElectronPackage =
    "/v2/updater/velopack/io.kestro/electron/stable/osx-x64/Kestro-2.5.0-full.nupkg";

// A complete updater on the sim backend: a local core API server, the real dispatcher with the
// updater's commands, and an app whose event loop runs on its own thread. The test thread plays
// the page: it sends commands through the driver and waits for their answers, while the updater,
// supervisor and quit counter are shared with the commands so that a test can hold or inspect
// them.
class Shell {
 public:
  test::CoreApi core;
  std::shared_ptr<UpdaterRuntime> updater = UpdaterRuntime::from_restart_args({"/app/kestro"});
  std::shared_ptr<services::SharedSupervisor> supervisor =
      std::make_shared<services::SharedSupervisor>(services::SupervisorSettings{});
  // Atomic because the quit request comes from the command's side while the test thread reads the
  // count.
  std::atomic<int> quits{0};
  std::unique_ptr<fw::sim::Driver> driver;
  std::unique_ptr<fw::App> app;

  Shell() {
    // The environment is set before the dispatcher, the context and the app are built, so that all
    // of them see it. A nullopt removes a variable, which keeps settings of the developer's
    // machine out of the test.
    env_.set("VESSA_PACKAGED", "1")
        .set("FRONT_URL", kFront)
        .set("KESTRO_USER_DATA_DIR", (core.dir / "data").string())
        .set("KESTRO_VESSA_NATIVE_LOCAL_CUSTOM_FRONT", std::nullopt)
        .set("KESTRO_VESSA_EXPLICIT_FRONT_URL", std::nullopt);
    std::filesystem::create_directories(core.dir / "data");
    EXPECT_TRUE(observability::set_log_path(core.dir / "events.log"));
    (void)core.dir.write("app/kestro-update-helper",
                         "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"$0.args\"\n",
                         std::filesystem::perms::owner_all);
    core.server.get(kElectronFeed, [this](const auto& q, auto& r) { core.feed(q, r); });
    core.server.get(kElectronPackage, [this](const auto& q, auto& r) { core.pkg(q, r); });

    // One executor serves the dispatcher's pools, the updater's blocking work and the app, so the
    // destructor has to stop them in order.
    executor_ = std::make_shared<base::Executor>();
    app::Deps own;
    own.build.front_url = kFront;
    own.build.current_env = "staging";
    dispatcher_ = app::make_dispatcher(app::executor_pools(executor_), own).value();
    commands::Deps deps;
    // The commands get the same runtime the test holds, so a test can change its state directly,
    // as ReleaseChannels does with begin_check.
    deps.updater = [u = updater] { return u; };
    deps.cycle.core_api_origin = core.origin();
    deps.cycle.seams.locator = core.locator;
    // Blocking steps go to the executor; on the event-loop thread, a wait for the supervisor would
    // stop every other answer.
    deps.cycle.run_blocking = cycle::blocking_runner(*executor_);
    deps.build = own.build;
    // Quitting is only counted, so the loop keeps running and the test can still ask questions
    // after an install.
    deps.request_quit = [this] { ++quits; };
    // Setup always counts as incomplete here, so this condition never refuses the migration-setup
    // commands.
    deps.require_incomplete_setup = [] { return ok(); };
    EXPECT_TRUE(commands::register_commands(*dispatcher_, deps));
    // Hands the commands the very supervisor the test can lock, which is how a test keeps an
    // install waiting.
    EXPECT_TRUE(dispatcher_->provide_state<command_table::states::ServiceSupervisor>(
        [s = supervisor] { return s; }));

    auto pair = fw::sim::make();
    driver = std::make_unique<fw::sim::Driver>(pair.driver);
    fw::Builder builder(std::move(pair.backend));
    builder.executor(executor_).invoke_handler(app::command_handler(dispatcher_));
    auto context = app_config::make_context();
    EXPECT_TRUE(context) << context.error();
    auto built = builder.build(std::move(*context));
    EXPECT_TRUE(built) << built.error();
    app = std::move(*built);
    // What nothing in the build grants, and the development capability, for these pages.
    EXPECT_TRUE(app->access_table().append_capability(
        {"test-updater",
         false,
         {"https://app.kestro.example/*"},
         {"main", "migration-setup"},
         {},
         {"allow-dev-electron-handover", "allow-release-channel-dev"}}));
    // run blocks until the app exits, so it needs its own thread; the windows are opened only
    // after the driver reports the loop as running.
    loop_ = std::thread([this] { app->run([](fw::App&, const fw::RunEvent&) {}); });
    EXPECT_TRUE(driver->wait_running());
    // Both addresses lie under the pattern of the capability appended above, and the labels are
    // the two it names.
    open("main", std::string(kFront) + "local-zerka/dev");
    open("migration-setup", std::string(kFront) + "migration-setup");
  }
  // The order matters: exit makes run return, the join then ensures that the loop no longer uses
  // the app or the dispatcher, and only then is the dispatcher shut down. Destroying loop_ while
  // it is still joinable would terminate the program.
  ~Shell() {
    app->exit(0);
    loop_.join();
    dispatcher_->shutdown();
  }

  void open(const std::string& label, const std::string& url) {
    fw::WindowOptions options;
    options.label = label;
    options.url = fw::PageUrl::remote(url);
    EXPECT_TRUE(app->create_window(options));
  }
  // Returns at once with a future, for tests that must act while the command is still pending.
  std::future<fw::Answer> send(const std::string& label, const std::string& command,
                               Json args = Json::object()) {
    return driver->invoke(label, command, std::move(args));
  }
  // Sends and waits for the answer; one that does not arrive in time is recorded as a failure
  // naming the command.
  fw::Answer call(const std::string& label, const std::string& command,
                  Json args = Json::object()) {
    auto answer = send(label, command, std::move(args));
    EXPECT_EQ(answer.wait_for(test::kHangGuard), std::future_status::ready) << command;
    return answer.get();
  }
  // The answer's text as the page receives it, and that text read back.
  std::string info_text() { return base::json::page_text(*call("main", "updater_get_infos")); }
  Json info() { return Json::parse(info_text()); }
  // A call handed straight to the dispatcher with the argument text as the page wrote it.
  fw::Answer dispatch_text(const std::string& label, const std::string& command,
                           const std::string& text) {
    // Shared ownership, because the callback below holds the promise and may outlive this
    // function's locals.
    auto answered = std::make_shared<std::promise<fw::Answer>>();
    auto future = answered->get_future();
    // Setting a promise twice throws, so only the first answer is kept.
    auto once = std::make_shared<std::once_flag>();
    {
      // The records live in an inner block that also waits for the answer, so they exist for as
      // long as the call is pending and are gone before the result is returned.
      test::CallRecords records([answered, once](fw::Answer a) {
        std::call_once(*once, [&] { answered->set_value(std::move(a)); });
      });
      // Rebuilds the addresses the constructor opened: main shows local-zerka/dev, the other
      // window a page named like its label.
      std::string page = std::string(kFront) + (label == "main" ? "local-zerka/dev" : label);
      // The text is passed beside the parsed value because parsing loses detail: a Json object
      // holds each key once, so a repeated key is visible in the text alone.
      EXPECT_TRUE(
          dispatcher_->dispatch(records.make(command, label, page, Json::parse(text), text)));
      EXPECT_EQ(future.wait_for(test::kHangGuard), std::future_status::ready) << command;
    }
    return future.get();
  }

 private:
  base::env::ScopedOverride env_;
  std::shared_ptr<base::Executor> executor_;
  std::shared_ptr<command_table::Dispatcher> dispatcher_;
  std::thread loop_;
};

TEST(UpdaterCommands, CheckThenInstallWhileTheSupervisorIsHeld) {
  Shell shell;
  // The check itself answers null; what it found has to be read from updater_get_infos.
  EXPECT_EQ(*shell.call("main", "updater_check"), Json(nullptr));
  // Compared as text, not as Json, because the order of the keys is part of what the page receives
  // and parsing would lose it.
  EXPECT_EQ(
      shell.info_text(),
      R"({"releaseName":"2.5.0","status":"ready","state":"ready-to-install","downloadProgress":100})");

  // The stop waits for the supervisor, which the test holds; the event loop answers meanwhile.
  auto held = shell.supervisor->lock();
  ASSERT_TRUE(held);
  // Sent without waiting: the answer cannot come until the lock is released below.
  auto install = shell.send("main", "updater_quit_and_install");
  // Each poll is itself a command answered through the event loop, so reaching "relaunching" shows
  // that the waiting install does not block it.
  ASSERT_TRUE(test::eventually([&] { return shell.info()["state"] == "relaunching"; }));
  // A wait of zero only looks: the install must still be pending while the lock is held.
  EXPECT_EQ(install.wait_for(0ms), std::future_status::timeout);
  { auto released = std::move(*held); }
  ASSERT_EQ(install.wait_for(test::kHangGuard), std::future_status::ready);
  EXPECT_EQ(*install.get(), Json(nullptr));
  EXPECT_EQ(shell.quits, 1);
  // The helper written by the constructor is a shell script that saves its arguments beside
  // itself, so this file appears only once the helper has run. It is a separate process, hence the
  // polling.
  EXPECT_TRUE(test::eventually(
      [&] { return std::filesystem::exists(shell.core.dir / "app/kestro-update-helper.args"); }));
}

TEST(UpdaterCommands, ReleaseChannels) {
  Shell shell;
  EXPECT_EQ(*shell.call("main", "updater_get_release_channel"),
            Json::parse(R"({"releaseChannel":"stable","appResourceChannel":"stable"})"));
  EXPECT_EQ(
      *shell.call("main", "updater_set_release_channel",
                  {{"channels", {{"releaseChannel", "beta"}, {"appResourceChannel", "stable"}}}}),
      Json(true));
  // The stored keys are written with hyphens, unlike the names the page uses, and the exact text
  // is checked because it is the file's format.
  EXPECT_EQ(test::read_file(shell.core.dir / "data/release-channel.json"),
            R"({"release-channel":"beta","app-resource-channel":"stable"})");
  // Makes the updater busy directly, with no network or download involved.
  ASSERT_TRUE(shell.updater->begin_check().value());
  EXPECT_EQ(
      shell
          .call("main", "updater_set_release_channel",
                {{"channels", {{"releaseChannel", "stable"}, {"appResourceChannel", "stable"}}}})
          .error(),
      Json("cannot change release channel while an updater operation is in progress"));
  // The refused change left the earlier choice alone: beta is still read back, not the stable that
  // was asked for.
  EXPECT_EQ(*shell.call("main", "updater_get_release_channel"),
            Json::parse(R"({"releaseChannel":"beta","appResourceChannel":"stable"})"));
}

TEST(UpdaterCommands, ReleaseChannelDefaultAndARepeatedKeyBeforeTheGate) {
  Shell shell;
  {
    // The variable is missing only within this block. It is restored before the calls below, so
    // the final check that no file was written is made with a usable data directory.
    base::env::ScopedOverride unset;
    unset.set("KESTRO_USER_DATA_DIR", std::nullopt);
    EXPECT_EQ(*shell.call("main", "updater_get_release_channel"),
              Json::parse(R"({"releaseChannel":"stable","appResourceChannel":"stable"})"))
        << "nothing is stored without a user-data directory";
  }
  // releaseChannel appears twice with different values. Keeping either one silently would look
  // like a valid request, so the command has to refuse it.
  const std::string text =
      R"({"channels":{"releaseChannel":"beta","releaseChannel":"stable","appResourceChannel":"beta"}})";
  // Both windows get the same argument error, so the text is judged before anything that depends
  // on the calling window.
  for (const char* window : {"main", "migration-setup"}) {
    EXPECT_EQ(shell.dispatch_text(window, "updater_set_release_channel", text).error(),
              Json("invalid args `channels` for command `updater_set_release_channel`: key "
                   "`channels`: duplicate field `releaseChannel`"))
        << window;
  }
  EXPECT_FALSE(std::filesystem::exists(shell.core.dir / "data/release-channel.json"));
}

TEST(UpdaterCommands, ElectronHandOverKeepsTheUpdaterBusy) {
  Shell shell;
  Json request = {{"request", {{"target", "electron"}}}};
  Json installing = Json::parse(
      R"({"available":true,"code":"electron-update-installing","currentEngine":"vessa","target":"electron","targetVersion":"2.5.0"})");
  EXPECT_EQ(*shell.call("main", "migration_trigger_dev_electron_handover", request), installing);
  // The count after the first hand-over is the baseline; the calls below must answer without
  // adding to it.
  auto requests = shell.core.server.request_count();
  // Another command from another window gets the same status, so the reservation belongs to the
  // updater and not to the caller.
  EXPECT_EQ(*shell.call("migration-setup", "migration_setup_request_electron_rollback"), installing)
      << "a repeat answers from the reservation";
  EXPECT_EQ(shell.core.server.request_count(), requests) << "without the network";
  // A null answer does not mean that a check took place; the unchanged request count shows that it
  // was skipped.
  EXPECT_EQ(*shell.call("main", "updater_check"), Json(nullptr));
  EXPECT_EQ(shell.core.server.request_count(), requests) << "the updater stays busy";
  EXPECT_EQ(shell
                .call("main", "updater_set_release_channel",
                      {{"channels", {{"releaseChannel", "beta"}, {"appResourceChannel", "beta"}}}})
                .error(),
            Json("cannot change release channel while an updater operation is in progress"));
  // The capital letter makes the target invalid. It is refused although a reservation stands, so
  // the request is checked before the reservation can answer.
  EXPECT_EQ(shell
                .call("main", "migration_trigger_dev_electron_handover",
                      {{"request", {{"target", "Electron"}}}})
                .error(),
            Json("Dev migration handover rejected: invalid target"));
  EXPECT_EQ(*shell.call("migration-setup", "migration_setup_install_electron_rollback"),
            Json(nullptr));
  // Waiting for the file alone would not be enough: the shell creates it before the arguments are
  // written. The script prints one argument per line, so the rollback flag must be last and
  // followed by a newline.
  ASSERT_TRUE(test::eventually([&] {
    std::error_code ec;
    auto path = shell.core.dir / "app/kestro-update-helper.args";
    return std::filesystem::exists(path, ec) &&
           test::read_file(path).ends_with("--kestro-vessa-migration-rollback\n");
  }));
}

TEST(UpdaterCommands, AnOrdinaryReservationRefusesTheRollback) {
  Shell shell;
  // An ordinary check leaves an update ready to install, and that reservation is of a different
  // kind from a hand-over.
  ASSERT_EQ(*shell.call("main", "updater_check"), Json(nullptr));
  auto refused = shell.call("migration-setup", "migration_setup_request_electron_rollback");
  EXPECT_EQ(refused.error(), Json("Dev migration handover rejected: updater is busy"));
  auto events =
      test::events_with_prefix(shell.core.dir / "events.log", "migration.electron_rollback");
  // Exactly one event carries the prefix, so the refusal is logged as a failed download and
  // nothing is logged as started or finished.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].first, "migration.electron_rollback_download_failed");
  EXPECT_EQ(events[0].second["error"], "Dev migration handover rejected: updater is busy");
  EXPECT_EQ(shell.info()["state"], "ready-to-install") << "the ordinary reservation remains";
  EXPECT_EQ(shell.call("migration-setup", "migration_setup_install_electron_rollback").error(),
            Json("Electron migration recovery has no verified Electron update"));
  // The same refusal has two texts: the caller gets one as its answer, and the updater's state
  // keeps this one for later reads.
  EXPECT_EQ(shell.info()["error"],
            "Electron migration recovery requires a verified Electron handover update");
}

TEST(DevElectronHandover, RequestsAndStatuses) {
  struct Row {
    Json request;
    const char* text;
  };
  // The last two rows mark the size limit. Without its filler, {"target":"electron","x":""} is 28
  // bytes, so a filler of 1025 - 28 gives 1025 bytes and is too long, while 1024 - 28 gives
  // exactly 1024, passes the size check and is refused for the extra key. Size is therefore
  // checked before content, and 1024 itself is allowed.
  const Row rows[] = {
      {{{"target", "electron"}, {"more", 1}}, "Dev migration handover rejected: invalid target"},
      {{{"target", "Electron"}}, "Dev migration handover rejected: invalid target"},
      {Json::array({"electron"}), "Dev migration handover rejected: invalid target"},
      {Json(nullptr), "Dev migration handover rejected: invalid target"},
      {{{"target", "electron"}, {"x", std::string(1025 - 28, 'a')}},
       "Dev migration handover rejected: request exceeds 1 KiB"},
      {{{"target", "electron"}, {"x", std::string(1024 - 28, 'a')}},
       "Dev migration handover rejected: invalid target"},
  };
  for (const auto& row : rows) {
    auto checked = dev_migration::validate_dev_electron_handover_request(row.request);
    ASSERT_FALSE(checked) << row.request.dump().size();
    EXPECT_EQ(checked.error(), row.text) << row.request.dump().size();
  }
  // The accepted form is an object with this one key and this exact value.
  EXPECT_TRUE(dev_migration::validate_dev_electron_handover_request({{"target", "electron"}}));
  // Without a version the targetVersion key is left out rather than written as null, and of these
  // codes only the installing one is reported as available.
  const std::pair<dev_migration::DevElectronHandoverStatus, const char*> statuses[] = {
      {{"electron-update-unsupported-platform", std::nullopt},
       R"({"available":false,"code":"electron-update-unsupported-platform","currentEngine":"vessa","target":"electron"})"},
      {{"electron-update-not-available", std::nullopt},
       R"({"available":false,"code":"electron-update-not-available","currentEngine":"vessa","target":"electron"})"},
      {{"electron-update-installing", "1.9.0"},
       R"({"available":true,"code":"electron-update-installing","currentEngine":"vessa","target":"electron","targetVersion":"1.9.0"})"},
  };
  for (const auto& [status, json] : statuses)
    EXPECT_EQ(dev_migration::to_json(status).dump(), json);
}

}  // namespace
}  // namespace vessa::updater

namespace vessa::app {
namespace {

TEST(ReleaseChannelSeams, FedFromTheChannelsSetupRead) {
  // Both readers are made before the channels are set and are used again afterwards, so they must
  // look the value up on each call and not when they are created.
  auto namespaces = preload_namespaces();
  auto resource = resource_user_channels();
  // The selection is shared by the whole process, so an earlier test may have filled it; the empty
  // answers can be checked only while it is still unset.
  if (!release_channels::SELECTED_USER_CHANNELS.get()) {
    EXPECT_EQ(namespaces.selected_release_channel(), std::nullopt);
    EXPECT_EQ(resource(), std::nullopt);
  }
  (void)release_channels::SELECTED_USER_CHANNELS.set(
      {release_channels::UserReleaseChannel::stable, release_channels::UserReleaseChannel::beta});
  // The two channels were given different values, so a reader that mixed them up would fail here
  // or below.
  EXPECT_EQ(namespaces.selected_release_channel(), "stable");
  auto channels = resource();
  ASSERT_TRUE(channels);
  // The resource side has its own channel type, so each value must be translated and not just
  // passed on.
  EXPECT_EQ(channels->releaseChannel, resources::activation::UserReleaseChannel::Stable);
  EXPECT_EQ(channels->appResourceChannel, resources::activation::UserReleaseChannel::Beta);
}

}  // namespace
}  // namespace vessa::app
