// Launch at login: the change against a plug-in whose readings the test scripts, the first-run
// default against the launcher state, and the two page commands on the sim backend.
#include "system_commands/launch_at_login.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <future>

#include "app_lifecycle/log_reader.hpp"
#include "base/env.hpp"
#include "launcher/sim_shell.hpp"
#include "migration_flow/state.hpp"
#include "observability/event_log.hpp"
#include "support/eventually.hpp"
#include "support/temp_dir.hpp"

namespace vessa::system_commands::auto_launch {
namespace {

namespace fw = framework;
using namespace std::chrono_literals;
using nlohmann::json;

// Tests the change at three levels that share one record file, onboarding.json. The lowest calls
// apply_auto_launch_preference with scripted readings, so a disagreement between the system's
// answers can be staged at an exact point. Above it, the page commands and the first-run default
// run in a simulated shell, where the driver shows the resulting login item. Env gives each case
// its own folder, record and log, and has to exist before the shell that reads them.
constexpr const char* kFront = "https://app.kestro.example/io.kestro/";
// "keep" is a key the launch code does not own; finding it after a change proves the record was
// merged rather than replaced.
constexpr const char* kRecord = R"({"autoLaunchEnabled":false,"keep":1})";
constexpr const char* kDidNotConverge = "native auto-launch state did not converge";
// Answered when the reading right after the change agrees but the confirming one does not;
// kDidNotConverge is for a disagreement at the earlier reading.
constexpr const char* kAfterRepair =
    "native auto-launch state did not converge after identity repair";

// An answer as text: "true", "false" or the error text.
std::string shown(const Result<bool>& answer) {
  if (!answer) return answer.error();
  return *answer ? "true" : "false";
}

// A login-item plug-in answering the readings the test lists (then the last one), with enable
// and disable answering as told.
class ScriptedAutostart final : public fw::Autostart {
 public:
  // The list needs at least one reading, because is_enabled takes the front without checking for
  // an empty queue.
  ScriptedAutostart(std::deque<Result<bool>> readings, Status change)
      : readings_(std::move(readings)), change_(std::move(change)) {}
  void configure(std::vector<std::string>) override {}
  Status enable() override { return changed("enable"); }
  Status disable() override { return changed("disable"); }
  Result<bool> is_enabled() override {
    Result<bool> reading = readings_.front();
    // The last reading is never removed, so {off, on} answers off, on, on and so on, while {on}
    // answers on forever.
    if (readings_.size() > 1) readings_.pop_front();
    return reading;
  }
  std::vector<std::string> changes;

 private:
  Status changed(const char* what) {
    // Recorded before answering, so an attempt that fails is listed as well.
    changes.emplace_back(what);
    return change_;
  }
  std::deque<Result<bool>> readings_;
  Status change_;
};

// A packaged run on the compiled front with the launcher state and the event log in the test's
// folder, the state holding `kRecord`.
struct Env {
  Env() {
    scope.set("VESSA_PACKAGED", "true").set("FRONT_URL", kFront);
    scope.set("KESTRO_VESSA_NATIVE_LOCAL_CUSTOM_FRONT", std::nullopt);
    scope.set("KESTRO_USER_DATA_DIR", dir.path().string());
    EXPECT_TRUE(observability::set_log_path(dir.path() / "events.log"));
    write_record(kRecord);
  }
  void write_record(const std::string& text) const { dir.write("onboarding.json", text); }
  std::string record() const { return test::read_file(dir.path() / "onboarding.json"); }
  // The prefix leaves out events other parts of the shell may write to the same log.
  std::vector<std::pair<std::string, json>> logged() const {
    return test::events_with_prefix(dir.path() / "events.log", "autostart.");
  }

  // Declared before the overrides, so the folder exists when they name it and is removed only
  // after they have been undone.
  test::TempDir dir;
  base::env::ScopedOverride scope;
};

TEST(LaunchAtLoginApply, ConvergesOrChangesNothing) {
  const Result<bool> on = true, off = false;
  const Result<bool> unreadable = fail("cannot read the login item");
  struct Row {
    const char* name;
    bool wanted;
    std::deque<Result<bool>> readings;
    Status change;
    std::vector<std::string> changes;
    std::optional<std::string> error;  // none: answers `wanted` and records it
  };
  // Up to three readings matter: the state before, the state after the change, and a confirmation.
  // With {off, on, off} and a wish for on, the first asks for enable, the second agrees, and the
  // third disagrees, which gives kAfterRepair. A single {off} stays off after enable and stops at
  // kDidNotConverge. The changes column also shows that a disagreement does not trigger a second
  // enable or disable.
  const std::vector<Row> rows = {
      {"enables", true, {off, on}, ok(), {"enable"}, {}},
      {"disables", false, {on, off}, ok(), {"disable"}, {}},
      {"already there: no change, still confirmed twice", true, {on}, ok(), {}, {}},
      {"first reading fails", true, {unreadable}, ok(), {}, "cannot read the login item"},
      {"enable fails", true, {off}, fail("no agents folder"), {"enable"}, "no agents folder"},
      {"stays off after enable", true, {off}, ok(), {"enable"}, kDidNotConverge},
      {"stays on after disable", false, {on}, ok(), {"disable"}, kDidNotConverge},
      {"second reading fails",
       true,
       {off, unreadable},
       ok(),
       {"enable"},
       "cannot read the login item"},
      {"confirming reading disagrees", true, {off, on, off}, ok(), {"enable"}, kAfterRepair},
      {"confirming reading fails",
       false,
       {on, off, unreadable},
       ok(),
       {"disable"},
       "cannot read the login item"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // A fresh folder for each row, since a row that succeeds rewrites the record.
    Env env;
    ScriptedAutostart plugin(row.readings, row.change);
    auto confirmed = apply_auto_launch_preference(plugin, row.wanted);
    EXPECT_EQ(plugin.changes, row.changes);
    if (row.error) {
      EXPECT_EQ(shown(confirmed), *row.error);
      // Compared as raw text: a failed change must not even reformat the record.
      EXPECT_EQ(env.record(), kRecord);
    } else {
      EXPECT_EQ(shown(confirmed), shown(row.wanted));
      // Compared as parsed JSON, so key order and spacing do not matter. The initialized flag is
      // set for a disable too, as that is also a choice made.
      EXPECT_EQ(
          json::parse(env.record()),
          json({{"autoLaunchEnabled", row.wanted}, {"autoLaunchInitialized", true}, {"keep", 1}}));
    }
  }
}

TEST(LaunchAtLoginApply, UnwritableRecordKeepsTheNativeChange) {
  Env env;
  // A folder where the launcher state file should be: the record cannot replace it.
  std::filesystem::remove(env.dir.path() / "onboarding.json");
  std::filesystem::create_directory(env.dir.path() / "onboarding.json");
  // The inner folder keeps the outer one from being empty, so a plain remove could not clear the
  // way for the file.
  std::filesystem::create_directory(env.dir.path() / "onboarding.json" / "inside");
  // Off then on lets the native change converge, leaving the record as the step that fails.
  ScriptedAutostart plugin({false, true}, ok());
  auto confirmed = apply_auto_launch_preference(plugin, true);
  EXPECT_FALSE(confirmed);
  // A single enable and no disable: the login item is not rolled back when the record cannot be
  // written.
  EXPECT_EQ(plugin.changes, std::vector<std::string>{"enable"});
}

// The shell with the two commands on the sim backend and a main window on the front.
class Commands {
 public:
  // The handler uses the dispatcher through this, so the dispatcher member has to be built before
  // the shell. The commands are registered before the window opens, so no page can call one too
  // early.
  Commands()
      : shell([this](fw::Builder& builder) {
          builder.invoke_handler(
              [this](fw::AdmittedCall call) { return dispatcher->dispatch(std::move(call)); });
          fw::Plugins plugins;
          plugins.autostart_args = {std::string(kAutostartArgument)};
          builder.plugins(std::move(plugins));
        }) {
    Deps deps;
    // Looked up on each call instead of being captured once, so the commands follow whatever app
    // the shell holds.
    deps.app = [this] { return shell.app.get(); };
    EXPECT_TRUE(register_commands(*dispatcher, deps));
    shell.open("main", kFront);
  }
  // Runs before any member is destroyed, so the dispatcher stops while the shell and the
  // environment still exist.
  ~Commands() { dispatcher->shutdown(); }

  fw::Answer call(const std::string& command, json args = json::object(),
                  const std::string& label = "main") {
    auto answer = shell.driver->invoke(label, command, std::move(args));
    EXPECT_EQ(answer.wait_for(vessa::test::kHangGuard), std::future_status::ready) << command;
    return answer.get();
  }

  Env env;
  // Both pools run a job at once on the calling thread, so no worker thread is involved.
  std::shared_ptr<command_table::Dispatcher> dispatcher =
      std::make_shared<command_table::Dispatcher>(command_table::Pools{
          [](std::function<void()> job) { job(); }, [](std::function<void()> job) { job(); }});
  test::SimShell shell;
};

fw::Answer enabled(bool on) {
  return fw::Answer(json{{"success", true}, {"isEnabled", on}});
}
fw::Answer error(const std::string& text) {
  return fw::Answer(tl::unexpected(json(text)));
}

TEST(LaunchAtLoginCommands, GateAndWordsComeFirst) {
  Commands c;
  // The window really exists, so a refusal comes from the rule about labels and not from an
  // unknown window.
  c.shell.open("choice-ring", kFront);
  const std::string kWord = "auto-launch state must be enable or disable";
  struct Row {
    const char* label;
    const char* command;
    json args;
    std::string error;
  };
  // The first two rows carry valid requests, so only the calling window can be at fault. The
  // others come from an allowed window and show that the words are matched exactly, including
  // case: "Enable" is refused.
  const std::vector<Row> rows = {
      {"choice-ring", "config_get_auto_launch_status", json::object(),
       "configuration changes are restricted to main or onboarding"},
      {"choice-ring",
       "config_change_auto_launch",
       {{"state", "enable"}},
       "configuration changes are restricted to main or onboarding"},
      {"main", "config_change_auto_launch", {{"state", "Enable"}}, kWord},
      {"main", "config_change_auto_launch", {{"state", "DISABLE"}}, kWord},
      {"main", "config_change_auto_launch", {{"state", ""}}, kWord},
      {"main", "config_change_auto_launch", {{"state", "on"}}, kWord},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.label) + " " + row.args.dump());
    EXPECT_EQ(c.call(row.command, row.args, row.label), error(row.error));
    // A refused call must leave both the login item and the record as they were.
    EXPECT_FALSE(c.shell.driver->autostart_enabled());
    EXPECT_EQ(c.env.record(), kRecord);
  }
}

TEST(LaunchAtLoginCommands, ChangeAppliesRecordsAndReads) {
  Commands c;
  EXPECT_EQ(c.call("config_get_auto_launch_status"), enabled(false));
  EXPECT_EQ(c.call("config_change_auto_launch", {{"state", "enable"}}), enabled(true));
  EXPECT_TRUE(c.shell.driver->autostart_enabled());
  // The argument given to the plug-ins in the Commands constructor reaches the backend unchanged.
  EXPECT_EQ(c.shell.driver->autostart_args(), std::vector<std::string>{"--autostart"});
  EXPECT_EQ(c.call("config_get_auto_launch_status"), enabled(true));
  EXPECT_EQ(json::parse(c.env.record())["autoLaunchInitialized"], true);
  EXPECT_EQ(c.call("config_change_auto_launch", {{"state", "disable"}}), enabled(false));
  EXPECT_FALSE(c.shell.driver->autostart_enabled());
  EXPECT_EQ(json::parse(c.env.record()),
            json({{"autoLaunchEnabled", false}, {"autoLaunchInitialized", true}, {"keep", 1}}));
}

TEST(LaunchAtLoginDefault, AppliedOnceWhenTheMainWindowComesNext) {
  // Both onboarding flags are set and no earlier launch choice is recorded, the one state here in
  // which the default may act.
  const std::string kMainNext = R"({"onboarded":true,"ringOnboarded":true})";
  struct Row {
    const char* name;
    bool packaged;
    std::string state;
    bool migration;
    bool enabled_before;
    bool answer;
    bool enabled_after;
    bool records;
  };
  const std::vector<Row> rows = {
      {"development build", false, kMainNext, false, false, false, false, false},
      {"main next: enabled", true, kMainNext, false, false, true, true, true},
      {"onboarding next", true, R"({"onboarded":false})", false, false, false, false, false},
      {"announcement next", true, R"({"onboarded":true})", false, false, false, false, false},
      {"migration next", true, kMainNext, true, false, false, false, false},
      {"earlier choice: off stays off", true,
       R"({"onboarded":true,"ringOnboarded":true,"autoLaunchInitialized":true})", false, false,
       false, false, false},
      {"earlier choice: on is read", true,
       R"({"onboarded":true,"ringOnboarded":true,"autoLaunchInitialized":true})", false, true, true,
       true, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Commands c;
    // Set after the shell is built, so these rows need the packaged check to be made when the
    // default is asked for.
    c.env.scope.set("VESSA_PACKAGED", row.packaged ? "1" : "0");
    c.env.write_record(row.state);
    if (row.enabled_before) {
      // Enabling through the service bypasses the record, which lets the row's text be compared
      // unchanged at the end.
      ASSERT_TRUE(c.shell.app->services().autostart->enable());
    }
    // Stands in for the question whether the migration comes next; true holds the default back.
    LaunchAtLoginDefault seam([migration = row.migration] { return Result<bool>(migration); });
    EXPECT_EQ(shown(seam.ensure_default_auto_launch(*c.shell.app)), shown(row.answer));
    EXPECT_EQ(c.shell.driver->autostart_enabled(), row.enabled_after);
    if (row.records) {
      EXPECT_EQ(json::parse(c.env.record())["autoLaunchEnabled"], true);
      // The whole list is compared, so a duplicate event would fail as well.
      EXPECT_EQ(c.env.logged(), (std::vector<std::pair<std::string, json>>{
                                    {"autostart.default_enabled", {{"enabled", true}}}}));
      // Recorded: a second call only reads.
      ASSERT_TRUE(c.shell.app->services().autostart->disable());
      EXPECT_EQ(shown(seam.ensure_default_auto_launch(*c.shell.app)), "false");
      EXPECT_FALSE(c.shell.driver->autostart_enabled());
    } else {
      // When the default is held back nothing is recorded, so a later start can still apply it.
      EXPECT_EQ(c.env.record(), row.state);
      EXPECT_TRUE(c.env.logged().empty());
    }
  }
}

}  // namespace
}  // namespace vessa::system_commands::auto_launch

namespace vessa::system_commands::auto_launch {
namespace {

// The default the shell registers asks the migration itself: while its setup is pending the
// migration window comes next, so nothing is enabled; once the document is gone, it is.
TEST(LaunchAtLoginDefault, TheRegisteredDefaultAsksTheMigration) {
  Commands c;
  c.env.scope.set("KESTRO_MIGRATION_SOURCE_USER_DATA_DIR", std::nullopt);
  c.env.write_record(R"({"onboarded":true,"ringOnboarded":true})");
  // A default-constructed state counts as a setup still pending.
  ASSERT_TRUE(migration_flow::write_state(c.env.dir.path(), migration_flow::MigrationFlowState{}));
  LaunchAtLoginDefault registered;
  EXPECT_EQ(shown(registered.ensure_default_auto_launch(*c.shell.app)), "false");
  EXPECT_FALSE(c.shell.driver->autostart_enabled());
  // The same object is asked again, so the earlier false must not have been remembered: the answer
  // has to follow the file.
  std::filesystem::remove(c.env.dir.path() / "migration.json");
  EXPECT_EQ(shown(registered.ensure_default_auto_launch(*c.shell.app)), "true");
  EXPECT_TRUE(c.shell.driver->autostart_enabled());
}

}  // namespace
}  // namespace vessa::system_commands::auto_launch
