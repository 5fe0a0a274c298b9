// The migration setup through the command channel on the sim backend: the page in the
// migration-setup window runs the steps against doubles of the five effects, then finishes.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "adobe_directories_config/adobe_directories_config.hpp"
#include "app/command_handler.hpp"
#include "app/dispatch.hpp"
#include "app_lifecycle/doubles.hpp"
#include "app_lifecycle/log_reader.hpp"
#include "base/env.hpp"
#include "base/executor.hpp"
#include "base/json.hpp"
#include "electron_storage_import/source.hpp"
#include "launch_flags/launch_flags.hpp"
#include "launcher/sim_shell.hpp"
#include "migration/migration.hpp"
#include "migration_flow/commands/commands.hpp"
#include "migration_flow/finished_state.hpp"
#include "observability/event_log.hpp"
#include "observability/sentry_native/sentry_native.hpp"
#include "observability/sentry_support.hpp"
#include "support/child.hpp"
#include "support/eventually.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
namespace fw = vessa::framework;
using nlohmann::json;
using namespace std::chrono_literals;

namespace vessa::migration_flow {
namespace {

// Invokes the migration commands as the page would and checks the answers, the document on disk
// and the event log. A call goes from the sim driver through the command handler and the
// dispatcher to the registered commands, which use the recording doubles in Effects. Progress
// lives in migration.json in the user-data folder, so a test can place the flow at a step by
// writing that document. SetUp has to write the document and register the commands before the
// window opens. MigrationFinish reuses the whole arrangement with the document already finished.
constexpr const char* kFront = "https://app.kestro.example/io.kestro/";
constexpr const char* kWindow = "migration-setup";

// The five effects, recording what they were asked.
struct Effects {
  // Not recursive: an effect that calls note() has to do so before it takes the lock itself, or it
  // would deadlock.
  std::mutex mutex;
  bool trusted = true;
  // One host present and one absent, so a single run covers both the granted and the not-required
  // outcome. Any other host name makes at() throw.
  std::map<std::string, bool> installed{{"ppro", true}, {"aeft", false}};
  // While set, a grant fails with this text; the attempt is still recorded.
  std::optional<std::string> grant_error;
  // What the system reports after an apply; none: the choice itself.
  std::optional<bool> auto_launch_in_force;
  std::vector<std::string> asked;
  // Runs inside the storage step's read of the source, before the namespaces are read.
  std::function<void()> during_source_read;
  int source_reads = 0;

  void note(const std::string& what) {
    std::lock_guard lock(mutex);
    asked.push_back(what);
  }
  // Empties the record as it returns it, so an expectation covers just the calls made since the
  // previous take().
  std::vector<std::string> take() {
    std::lock_guard lock(mutex);
    return std::exchange(asked, {});
  }

  // The callbacks capture `this`, so the Effects object must outlive every copy of the result. The
  // fixture declares it before the dispatcher, which is therefore destroyed first.
  StepEffects make() {
    StepEffects e;
    e.accessibility = [this] {
      std::lock_guard lock(mutex);
      return MigrationAccessibilityStatus{true, trusted};
    };
    e.host_installed = [this](std::string_view host) -> Result<bool> {
      note("installed? " + std::string(host));
      std::lock_guard lock(mutex);
      return installed.at(std::string(host));
    };
    e.grant_host_access = [this](const fs::path&, std::string_view host) -> Status {
      note("grant " + std::string(host));
      std::lock_guard lock(mutex);
      if (grant_error) return fail(*grant_error);
      return ok();
    };
    e.apply_auto_launch = [this](bool enabled) -> Result<bool> {
      note(std::string("auto-launch ") + (enabled ? "on" : "off"));
      std::lock_guard lock(mutex);
      // By default the system reports the choice it was given. A set value simulates a system that
      // ends up in another state: false after a request for true.
      return auto_launch_in_force.value_or(enabled);
    };
    e.finalize_adobe_directories = [this](const fs::path& dir, bool ppro, bool aeft) -> Status {
      note(fmt::format("finalize {} {}", ppro, aeft));
      // Writes a real file with an empty configuration instead of just recording the call.
      return adobe_directories_config::write(dir, {});
    };
    e.read_source_storage = [this](const fs::path& source) {
      std::function<void()> hook;
      {
        std::lock_guard lock(mutex);
        ++source_reads;
        // The hook is copied under the lock and called after its release. It may wait a long time,
        // and holding the mutex meanwhile would block the other effects and the test.
        hook = during_source_read;
      }
      if (hook) hook();
      // The real reader runs on the source folder, so the imported values come from the files that
      // SetUp writes.
      return electron_storage_import::read_storage(source);
    };
    return e;
  }
};

// The answer's text as the page receives it.
std::string shown(const fw::Answer& answer) {
  // A refusal becomes the word "error" and the error as JSON, such as error "download failed" with
  // its quotes. The fixture's error() builds the same form, so the two compare as plain strings.
  return answer ? base::json::page_text(*answer) : "error " + answer.error().dump();
}

class MigrationSetupCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    // These flags belong to the process, so a finish in one test would otherwise show in the next.
    for (auto* flag :
         {&launch_flags::OPEN_RING_AFTER_RESOURCES, &launch_flags::REVEAL_MAIN_AFTER_RESOURCES}) {
      flag->store(false);
    }
    user_data_ = dir_ / "user-data";
    source_ = dir_ / "Kestro";
    fs::create_directories(user_data_);
    dir_.write("Kestro/onboarding.json", R"({"onboarded":true})");
    // One namespace with one preference, stored as the string "true". It accounts for the single
    // imported namespace and the "auto-launch on" that the storage step is expected to produce.
    dir_.write("Kestro/storage/default.json", R"({"autoLaunchEnabled":"true"})");
    env_.set("VESSA_PACKAGED", "true")
        .set("FRONT_URL", kFront)
        .set("KESTRO_USER_DATA_DIR", user_data_.string())
        .set("KESTRO_MIGRATION_SOURCE_USER_DATA_DIR", source_.string());
    ASSERT_TRUE(observability::set_log_path(dir_ / "events.log"));
    // A default state at revision 0, the starting point for the revision counts in the tests.
    ASSERT_TRUE(write_state(user_data_, MigrationFlowState{}));
    executor_ = std::make_shared<base::Executor>();
    dispatcher_ = app::make_dispatcher(app::executor_pools(executor_)).value();
    Deps deps;
    // Looked up at each call, because the shell is created after the commands are registered;
    // until then the answer is null.
    deps.app = [this] { return shell_ ? shell_->app.get() : nullptr; };
    deps.effects = effects_.make();
    ASSERT_TRUE(register_commands(*dispatcher_, deps));
    shell_ = std::make_unique<test::SimShell>([this](fw::Builder& builder) {
      builder.executor(executor_).invoke_handler(app::command_handler(dispatcher_));
      builder.manage<app_lifecycle::ChoiceRingController>(ring_);
      // Passes the address of main_error_, so a test can make the main window fail, or work again,
      // after the shell has been built.
      builder.manage(test::window_builders(&main_error_));
    });
    shell_->open(kWindow, std::string(kFront) + "migration-setup");
  }
  void TearDown() override {
    // The shell goes first, so no window can send a command to a dispatcher that is shutting down.
    shell_.reset();
    dispatcher_->shutdown();
  }

  // Blocks until the command has answered, so the test can then look at the disk and the effects
  // without racing it.
  std::string ask(const std::string& command, json args = json::object(),
                  const std::string& label = kWindow) {
    auto answer = shell_->driver->invoke(label, command, std::move(args));
    EXPECT_EQ(answer.wait_for(vessa::test::kHangGuard), std::future_status::ready);
    return shown(answer.get());
  }
  std::string step(const std::string& word) {
    return ask("migration_setup_run_step", {{"step", word}});
  }
  // The document on disk: the page receives it byte for byte, its keys in their written order.
  std::string on_disk() { return test::read_file(user_data_ / "migration.json"); }
  std::string error(const std::string& text) { return "error " + json(text).dump(); }
  // Needs an existing, readable document, since both the result and the optional inside it are
  // dereferenced unchecked.
  std::uint64_t revision() { return (*read_state(user_data_))->revision; }

  // Members are destroyed in reverse order: the shell goes before main_error_, the dispatcher and
  // the effects it reaches through pointers, and the temporary folder outlives them all.
  test::TempDir dir_;
  fs::path user_data_, source_;
  base::env::ScopedOverride env_;
  Effects effects_;
  std::shared_ptr<base::Executor> executor_;
  std::shared_ptr<command_table::Dispatcher> dispatcher_;
  std::shared_ptr<test::RingDouble> ring_ = std::make_shared<test::RingDouble>();
  std::optional<std::string> main_error_;
  std::unique_ptr<test::SimShell> shell_;
};

// Walks the six steps once and counts revisions on the way: a recorded step adds one, while a
// refused or failed step adds none.
TEST_F(MigrationSetupCommands, StepsInOrderToTheEnd) {
  const std::string accessibility = error(std::string(kNeedsAccessibility));
  EXPECT_EQ(ask("migration_setup_get_state"), on_disk());
  EXPECT_EQ(ask("migration_setup_get_accessibility_status"), R"({"required":true,"granted":true})");

  // Out of order: nothing changes.
  EXPECT_EQ(step("storage"), error("migration setup step is out of order"));
  EXPECT_EQ(revision(), 0U);
  // A word outside the six never reaches the body.
  EXPECT_EQ(step("Source").rfind("error \"invalid args", 0), 0U) << step("Source");
  // The first step needs no Accessibility trust; the second does.
  effects_.trusted = false;
  const std::string first = step("source");
  EXPECT_EQ(first, on_disk());
  EXPECT_EQ(revision(), 1U);
  // The step is in order now, so the missing trust alone stops it, and the revision stays at 1.
  EXPECT_EQ(step("storage"), accessibility);
  EXPECT_EQ(revision(), 1U);
  effects_.trusted = true;

  auto state = json::parse(step("storage"));
  EXPECT_EQ(state["launchAtLoginPreference"], true);
  EXPECT_EQ(state["launchAtLoginTransfer"], "applied");
  EXPECT_EQ(state["storageNamespacesImported"], 1);
  EXPECT_EQ(state["storageImported"], true);
  EXPECT_EQ(state["currentStep"], "premiere_access");
  // The source step before it asked for no recorded effect, otherwise its entry would come first
  // here.
  EXPECT_EQ(effects_.take(), std::vector<std::string>{"auto-launch on"});

  // The later steps need no source: a user started again without the hand-over options.
  env_.set("KESTRO_MIGRATION_SOURCE_USER_DATA_DIR", std::nullopt);
  // A failure keeps the step; its repeat records it, one revision higher, once.
  effects_.grant_error = "download failed";
  EXPECT_EQ(step("premiere_access"), error("download failed"));
  // Still 2, one for source and one for storage: the failed grant added nothing.
  EXPECT_EQ(revision(), 2U);
  effects_.grant_error.reset();
  EXPECT_EQ(json::parse(step("premiere_access"))["folderAccess"]["premiere"], "granted");
  EXPECT_EQ(revision(), 3U);
  EXPECT_EQ(json::parse(step("after_effects_access"))["folderAccess"]["afterEffects"],
            "not_required");
  // The failed attempt and its repeat each ask whether Premiere is installed and then grant, so a
  // repeat runs the whole step again. After Effects is absent, so no grant follows the question.
  EXPECT_EQ(effects_.take(),
            (std::vector<std::string>{"installed? ppro", "grant ppro", "installed? ppro",
                                      "grant ppro", "installed? aeft"}));
  EXPECT_EQ(json::parse(step("adobe_directories"))["adobeDirectoriesSaved"], true);
  // No "installed?" entry comes before it, so the two flags are taken from the recorded folder
  // access and the hosts are not probed again.
  EXPECT_EQ(effects_.take(), std::vector<std::string>{"finalize true false"});
  state = json::parse(step("complete"));
  EXPECT_EQ(state["status"], "setup_complete");
  EXPECT_EQ(state["currentStep"], nullptr);
  // Six recorded steps from revision 0; the refused and failed attempts between them left no
  // trace.
  EXPECT_EQ(state["revision"], 6);

  // Finished: any step answers the document unchanged, with the trust.
  const std::string finished = on_disk();
  // A finished document is answered as it stands even for the first step, but the trust check
  // still applies to the steps after it.
  EXPECT_EQ(step("source"), finished);
  effects_.trusted = false;
  EXPECT_EQ(step("storage"), accessibility);
  EXPECT_EQ(on_disk(), finished);
}

// The storage step reads and parses the source before it takes the flow lock, which it holds
// only to check the document and apply the step: while one storage step is inside its read,
// another step request is answered, and the storage step then records what it read, once.
TEST_F(MigrationSetupCommands, AStepRequestIsAnsweredWhileTheStorageStepReadsTheSource) {
  // Brings the flow to the storage step, the one that reads the source.
  ASSERT_EQ(step("source"), on_disk());
  std::promise<void> entered;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  {
    std::lock_guard lock(effects_.mutex);
    effects_.source_reads = 0;
    // `entered` is captured by reference and can be set once: a second read would throw on it.
    // `released` is a shared future held by copy, because a std::function needs a copyable
    // callable.
    effects_.during_source_read = [&entered, released] {
      entered.set_value();
      released.wait();
    };
  }
  auto storage = shell_->driver->invoke(kWindow, "migration_setup_run_step", {{"step", "storage"}});
  // Waits until the storage step is inside its read before sending the second request, so the two
  // are certain to overlap.
  ASSERT_EQ(entered.get_future().wait_for(vessa::test::kHangGuard), std::future_status::ready);

  auto other =
      shell_->driver->invoke(kWindow, "migration_setup_run_step", {{"step", "premiere_access"}});
  const bool answered = other.wait_for(vessa::test::kHangGuard) == std::future_status::ready;
  // The answer is noted and the read released before the assertion, because a failing ASSERT
  // returns at once and would leave while the storage step is still held.
  release.set_value();
  ASSERT_TRUE(answered) << "a step request waited for the storage step's read of the source";
  // The second request sees the document still at the storage step, which shows that nothing is
  // recorded before the read is done.
  EXPECT_EQ(shown(other.get()), error("migration setup step is out of order"));

  ASSERT_EQ(storage.wait_for(vessa::test::kHangGuard), std::future_status::ready);
  auto state = json::parse(shown(storage.get()));
  EXPECT_EQ(state["currentStep"], "premiere_access");
  EXPECT_EQ(state["launchAtLoginPreference"], true);
  EXPECT_EQ(state["storageImported"], true);
  EXPECT_EQ(state["revision"], 2);
  EXPECT_EQ(effects_.take(), std::vector<std::string>{"auto-launch on"});
  std::lock_guard lock(effects_.mutex);
  EXPECT_EQ(effects_.source_reads, 1) << "the preference and the import share one reading";
  // The hook refers to a local promise, so it must not outlive this test body.
  effects_.during_source_read = nullptr;
}

TEST_F(MigrationSetupCommands, StepRefusals) {
  struct Row {
    std::string name;
    std::function<void()> arrange;
    std::string word;
    std::string answer;
  };
  // Puts the document at the storage step with a chosen revision. An ASSERT inside a lambda leaves
  // the lambda and not the test.
  auto at = [this](std::uint64_t revision) {
    MigrationFlowState state;
    state.revision = revision;
    state.status = MigrationFlowStatus::in_progress;
    state.current_step = MigrationFlowStep::storage;
    ASSERT_TRUE(write_state(user_data_, state));
  };
  // Rows run in order on one document. The last one starts without it, since the row before
  // removed it, and its answer still names the missing directory: that check comes first.
  const std::vector<Row> rows = {
      {"revision at the largest value", [&] { at(std::numeric_limits<std::uint64_t>::max()); },
       "storage", error("migration setup revision overflow")},
      {"no source for the storage step",
       [&] {
         at(1);
         env_.set("KESTRO_MIGRATION_SOURCE_USER_DATA_DIR", std::nullopt);
       },
       "storage", error("Electron migration source is unavailable")},
      {"a preference that does not take",
       [&] {
         at(1);
         // The source asks for true and the system reports false, so the step must fail instead of
         // recording a preference that is not in force.
         effects_.auto_launch_in_force = false;
       },
       "storage", error("native auto-launch preference did not converge")},
      {"no document", [&] { fs::remove(user_data_ / "migration.json"); }, "source",
       error("migration setup state is missing")},
      {"no user-data directory", [&] { env_.set("KESTRO_USER_DATA_DIR", std::nullopt); }, "source",
       error("Kestro user-data directory is unavailable")},
  };
  for (const auto& row : rows) {
    // Undoes what the previous row changed in the environment and the effects; the document is
    // left to the rows that need it.
    env_.set("KESTRO_USER_DATA_DIR", user_data_.string())
        .set("KESTRO_MIGRATION_SOURCE_USER_DATA_DIR", source_.string());
    effects_.auto_launch_in_force.reset();
    row.arrange();
    // An absent document counts as empty text, so the comparison after the step also catches a
    // refused step that creates one.
    const std::string before =
        fs::exists(user_data_ / "migration.json") ? on_disk() : std::string();
    EXPECT_EQ(step(row.word), row.answer) << row.name;
    env_.set("KESTRO_USER_DATA_DIR", user_data_.string());
    EXPECT_EQ(fs::exists(user_data_ / "migration.json") ? on_disk() : std::string(), before)
        << row.name;
  }
  // Only the migration-setup window on its route.
  shell_->open("main", kFront);
  // The "main" window is open and working, so the refusal is due to the caller and not to a
  // missing window.
  EXPECT_EQ(ask("migration_setup_get_state", json::object(), "main").rfind("error", 0), 0U);
}

// A whole setup handed over with a token: a refused step, every step, a failed finish (which is
// reported) and the finish itself. The token is in nothing the run leaves behind.
TEST_F(MigrationSetupCommands, TheHandOverTokenIsInNothingTheRunLeaves) {
  const std::string token = "5b1d9e2a-3c4f-4a6b-8d7e-9f0a1b2c3d4e";
  dir_.write("Kestro/" + std::string(migration::kMarkerFileName),
             R"({"token":")" + token + R"("})");
  // The fixture had set the source directly. It is unset here, so the value checked below can come
  // from the argument list alone.
  env_.set(migration::kSourceVariable, std::nullopt).set(migration::kTokenVariable, token);
  migration::set_migration_source_from_args(std::vector<std::string>{
      "/opt/kestro-vessa/vessa", std::string(migration::kUserDataDirOption) + source_.string(),
      std::string(migration::kTokenOption) + token});
  ASSERT_EQ(base::env::get(migration::kSourceVariable), source_.string());

  namespace sn = observability::sentry_native;
  // Shared by the test and the transport, so what was sent can be read here after the transport
  // has taken it.
  auto sent = std::make_shared<test::SentEnvelopes>();
  auto reporting = sn::init_sentry_with(
      test::test_settings("https://0123456789abcdef0123456789abcdef@127.0.0.1:9/42"),
      [sent](const sn::Dsn&) { return std::make_unique<test::RecordingTransport>(sent); });
  ASSERT_TRUE(reporting);

  // A refusal is provoked on purpose, so that its traces are searched for the token too.
  EXPECT_EQ(step("storage"), error("migration setup step is out of order"));
  for (const char* word : {"source", "storage", "premiere_access", "after_effects_access",
                           "adobe_directories", "complete"}) {
    EXPECT_EQ(step(word).rfind("error", 0), std::string::npos) << word;
  }
  main_error_ = "main refused";
  // The finish fails once and then succeeds, so a failed finish can be repeated without running
  // the steps again.
  EXPECT_EQ(ask("migration_setup_finish"), error("main refused"));
  main_error_.reset();
  EXPECT_EQ(ask("migration_setup_finish"), "null");
  // Reports may still be queued; without the flush the search could miss some of them.
  sn::flush_sentry();
  std::string reports;
  for (const auto& envelope : sent->take()) reports += envelope;

  struct Output {
    const char* name;
    std::string text;
  };
  const Output outputs[] = {
      {"the event log", test::read_file(dir_ / "events.log")},
      {"the error reports", reports},
      {"a child's environment",
       test::run_child({"/usr/bin/env"}, base::env::snapshot_entries()).out},
      {"the environment helpers inherit", test::run_child({"/usr/bin/env"}, std::nullopt).out},
  };
  for (const auto& output : outputs) {
    // A search in empty text would pass without proving anything.
    EXPECT_FALSE(output.text.empty()) << output.name << " holds something to look through";
    EXPECT_EQ(output.text.find(token), std::string::npos) << output.name;
  }
  // Shows that the failed finish really was reported, so the search above covered a real report.
  EXPECT_NE(reports.find("migration.transition_failed"), std::string::npos);
}

class MigrationFinish : public MigrationSetupCommands {
 protected:
  void SetUp() override {
    // The base SetUp goes first: it sets user_data_ and writes the initial document, which the
    // next line replaces with a finished one.
    MigrationSetupCommands::SetUp();
    ASSERT_TRUE(write_state(user_data_, finished_state()));
  }
  // Gives the log in order as plain strings: the name alone, or the name, a blank and the fields
  // as JSON when there are any.
  std::vector<std::string> migration_events() {
    std::vector<std::string> names;
    for (const auto& [event, fields] :
         test::events_with_prefix(dir_ / "events.log", "migration.")) {
      names.push_back(fields.empty() ? event : event + " " + fields.dump());
    }
    return names;
  }
};

TEST_F(MigrationFinish, HandsOverToTheResourceSplash) {
  // Set beforehand so that the check for false below proves the finish cleared it.
  launch_flags::REVEAL_MAIN_AFTER_RESOURCES.store(true);
  EXPECT_EQ(ask("migration_setup_finish"), "null");
  EXPECT_FALSE(shell_->app->get_window(kWindow));
  EXPECT_TRUE(shell_->driver->window("resource-splash")->visible);
  // The main window exists already, since the result is dereferenced, but stays hidden while the
  // splash is shown.
  EXPECT_FALSE(shell_->driver->window("main")->visible);
  EXPECT_TRUE(launch_flags::OPEN_RING_AFTER_RESOURCES.load());
  EXPECT_FALSE(launch_flags::REVEAL_MAIN_AFTER_RESOURCES.load());
  // The ring's gate was set exactly once, to false.
  EXPECT_EQ(ring_->gate(), std::vector<bool>{false});
  EXPECT_EQ(test::read_file(user_data_ / std::string(kCheckFileName)), R"({"schemaVersion":1})");
  EXPECT_EQ(migration_events(),
            (std::vector<std::string>{"migration.transition_started", "migration.window_closed",
                                      "migration.transition_completed"}));
}

TEST_F(MigrationFinish, RefusalsChangeNothing) {
  effects_.trusted = false;
  EXPECT_EQ(ask("migration_setup_finish"), error(std::string(kNeedsAccessibility)));
  // The check file belongs to a successful finish, so its absence shows that the refusal came
  // before anything was written.
  EXPECT_FALSE(fs::exists(user_data_ / std::string(kCheckFileName)));
  effects_.trusted = true;
  ASSERT_TRUE(write_state(user_data_, MigrationFlowState{}));
  EXPECT_EQ(ask("migration_setup_finish"), error("migration setup is not complete"));
  EXPECT_TRUE(shell_->driver->window(kWindow)->visible);
  // Not even a started event: both refusals are decided before the transition begins.
  EXPECT_TRUE(migration_events().empty());
}

// One row fails at the splash and one at the main window, so the recovery is checked at two points
// of the hand-over.
TEST_F(MigrationFinish, AFailedHandOverBringsTheWindowBack) {
  struct Row {
    std::string name;
    std::function<void()> arrange;
    std::string error;
  };
  const std::vector<Row> rows = {
      {"splash",
       [&] {
         fw::sim::Failures failures;
         failures.window_creation = "no more windows";
         shell_->driver->inject(failures);
       },
       "failed to create resource splash window: no more windows"},
      {"main", [&] { main_error_ = "main refused"; }, "main refused"},
  };
  for (const auto& row : rows) {
    // An empty set of failures lifts the one injected by the row before; otherwise the splash
    // could not be created for the "main" row.
    shell_->driver->inject({});
    main_error_.reset();
    // Closes a splash left by an earlier attempt, so that every row starts without one.
    if (auto splash = shell_->app->get_window("resource-splash")) {
      ASSERT_TRUE(splash->close());
    }
    // A fresh log per row, so the exact list below holds the events of this attempt alone.
    fs::remove(dir_ / "events.log");
    row.arrange();
    EXPECT_EQ(ask("migration_setup_finish"), error(row.error)) << row.name;
    auto window = shell_->driver->window(kWindow);
    ASSERT_TRUE(window) << row.name;
    EXPECT_TRUE(window->visible && window->focused) << row.name;
    // The failure event carries the same text as the answer, for example
    // migration.transition_failed {"error":"main refused"}. No window_closed event appears between
    // the two.
    EXPECT_EQ(migration_events(), (std::vector<std::string>{"migration.transition_started",
                                                            "migration.transition_failed " +
                                                                json{{"error", row.error}}.dump()}))
        << row.name;
  }
}

}  // namespace
}  // namespace vessa::migration_flow
