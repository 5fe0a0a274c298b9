// The migration setup's host and launch-at-login steps through the command channel on the sim
// backend, over the real effects: host setup against a loopback HTTPS server with a HOME and an
// applications folder of the test's own, and the sim's autostart service. Only the Accessibility
// probe is a double (trusted), since the sim desktop has no Accessibility to grant.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "adobe/paths.hpp"
#include "adobe_directories_config/adobe_directories_config.hpp"
#include "app/command_handler.hpp"
#include "app/dispatch.hpp"
#include "base/executor.hpp"
#include "base/json.hpp"
#include "host_setup_resources/world.hpp"
#include "launcher/sim_shell.hpp"
#include "launcher/state.hpp"
#include "migration_flow/commands/commands.hpp"
#include "support/eventually.hpp"
#include "support/host_world.hpp"
#include "support/zip_builder.hpp"

namespace vessa::migration_flow {
namespace {

namespace fs = std::filesystem;
namespace fw = vessa::framework;
using host_setup_resources::test_world::World;
using nlohmann::json;
using namespace std::chrono_literals;

constexpr const char* kFront = "https://app.kestro.example/io.kestro/";
constexpr const char* kWindow = "migration-setup";

// The CEP install coordinator keeps the first extensions root of the process, so every machine
// here shares one HOME and empties its Adobe folders first.
const fs::path& shared_home() {
  static const test::TempDir home;
  return home.path();
}

std::string error(const std::string& text) {
  return "error " + json(text).dump();
}

// The document a step answered; a refusal fails the test and gives null.
json document(const std::string& answer) {
  if (answer.starts_with("error ")) {
    ADD_FAILURE() << "the step was refused: " << answer;
    return nullptr;
  }
  return json::parse(answer);
}

// One machine: host setup's world, the shell with the migration's commands over the real effects,
// and the migration document at `step`.
class Machine {
 public:
  explicit Machine(MigrationFlowStep step) {
    fs::remove_all(shared_home() / "Library");
    world.env.set("VESSA_PACKAGED", "true")
        .set("FRONT_URL", kFront)
        .set("KESTRO_MIGRATION_SOURCE_USER_DATA_DIR", source().string());
    world.add_core_tools();
    world.activate();
    fs::create_directories(source());
    MigrationFlowState state;
    state.status = MigrationFlowStatus::in_progress;
    state.current_step = step;
    // The evidence of the steps before it, as they would have left it.
    state.revision = static_cast<std::uint64_t>(step);
    if (step > MigrationFlowStep::storage) {
      state.launch_at_login_transfer = PreferenceTransferStatus::not_present;
    }
    if (step > MigrationFlowStep::premiere_access) {
      state.folder_access.premiere = FolderAccessStatus::not_required;
    }
    auto written = write_state(world.user_data, state);
    EXPECT_TRUE(written) << written.error();
    executor_ = std::make_shared<base::Executor>();
    dispatcher_ = app::make_dispatcher(app::executor_pools(executor_)).value();
    Deps deps;
    deps.app = [this] { return shell ? shell->app.get() : nullptr; };
    deps.effects = real_effects(deps.app);
    deps.effects.accessibility = [] { return MigrationAccessibilityStatus{true, true}; };
    EXPECT_TRUE(register_commands(*dispatcher_, deps));
    shell = std::make_unique<test::SimShell>([this](fw::Builder& builder) {
      builder.executor(executor_).invoke_handler(app::command_handler(dispatcher_));
    });
    shell->open(kWindow, std::string(kFront) + "migration-setup");
  }
  ~Machine() {
    shell.reset();
    dispatcher_->shutdown();
  }
  Machine(const Machine&) = delete;
  Machine& operator=(const Machine&) = delete;

  std::string step(const std::string& word) {
    auto answer = shell->driver->invoke(kWindow, "migration_setup_run_step", {{"step", word}});
    EXPECT_EQ(answer.wait_for(vessa::test::kHangGuard), std::future_status::ready);
    auto got = answer.get();
    // The answer's text as the page receives it (the document keeps its members' order).
    return got ? base::json::page_text(*got) : "error " + got.error().dump();
  }
  fs::path source() const { return world.base / "Kestro"; }
  json on_disk() const {
    return json::parse(host_setup_resources::test_world::read(world.user_data / "migration.json"));
  }
  bool saved_directories() const {
    return fs::exists(world.user_data / std::string(adobe_directories_config::kFileName));
  }
  void install(const char* application) const {
    test::HostWorld::install(world.base / "Applications", application);
  }

  World world{shared_home()};
  adobe::ScopedApplicationsRoot apps{world.base / "Applications"};
  std::shared_ptr<base::Executor> executor_;
  std::shared_ptr<command_table::Dispatcher> dispatcher_;
  std::unique_ptr<test::SimShell> shell;
};

std::string manager_extension() {
  return test::build_zip(
      {{"CSXS/manifest.xml", R"(<ExtensionManifest Version="1"/>)"}, {"index.html", "manager"}});
}

// Premiere Pro installed and its manager extension on offer.
void offer_premiere(Machine& m, std::string archive) {
  m.install("Adobe Premiere Pro 2025");
  m.world.serve("/manager.zip", std::move(archive));
  m.world.env.set("PPRO_DOWNLOAD_URL", m.world.url("/manager.zip"))
      .set("PPRO_EXTENSION_VERSION", "1.0.0");
}

// "adobe-directories.json" holds the host's extension folder, natively verified, and nothing else.
void expect_saved_alone(const Machine& m, std::string_view host) {
  adobe_directories_config::AdobeDirectoriesConfig expected;
  auto& record = host == "ppro" ? expected.premiere_cep : expected.after_effects_media_core;
  record = adobe_directories_config::AdobeDirectoryRecord{
      adobe::host_extension_root(host)->string(), true};
  auto saved = adobe_directories_config::read(m.world.user_data);
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_EQ(*saved, expected);
}

TEST(MigrationHostSteps, GrantThroughHostSetup) {
  struct Row {
    std::string name;
    MigrationFlowStep step;
    std::function<void(Machine&)> arrange;
    // The folder access recorded, or the error answered.
    std::string answer;
    // What the machine holds afterwards.
    std::function<void(Machine&)> check;
  };
  auto ppro_root = [] { return *adobe::host_extension_root("ppro"); };
  auto aeft_root = [] { return *adobe::host_extension_root("aeft"); };
  const std::vector<Row> rows = {
      {"Premiere Pro installed: the extension is installed and its folder saved",
       MigrationFlowStep::premiere_access,
       [](Machine& m) { offer_premiere(m, manager_extension()); }, "granted",
       [&](Machine& m) {
         EXPECT_EQ(host_setup_resources::test_world::read(
                       ppro_root() / "io.kestro.staging.main-manager" / "index.html"),
                   "manager");
         EXPECT_EQ(m.world.core_downloads(), 3U);
         expect_saved_alone(m, "ppro");
       }},
      {"Premiere Pro's extension download is broken: the extraction's text passes on",
       MigrationFlowStep::premiere_access,
       [](Machine& m) {
         std::string corrupt = manager_extension();
         corrupt.resize(corrupt.size() / 2);
         offer_premiere(m, corrupt);
       },
       error("Not a zip archive"),
       [&](Machine& m) {
         EXPECT_FALSE(fs::exists(ppro_root() / "io.kestro.staging.main-manager"));
         EXPECT_FALSE(m.saved_directories());
       }},
      {"Premiere Pro offered nothing: the preparation's text passes on",
       MigrationFlowStep::premiere_access, [](Machine& m) { m.install("Adobe Premiere Pro 2025"); },
       error("Premiere Pro extension resource is unavailable"),
       [](Machine& m) { EXPECT_FALSE(m.saved_directories()); }},
      {"Premiere Pro not installed: nothing is downloaded or saved",
       MigrationFlowStep::premiere_access,
       [](Machine& m) {
         m.install("Adobe After Effects 2025");
         m.world.serve("/manager.zip", manager_extension());
         m.world.env.set("PPRO_DOWNLOAD_URL", m.world.url("/manager.zip"))
             .set("PPRO_EXTENSION_VERSION", "1.0.0");
       },
       "not_required",
       [&](Machine& m) {
         EXPECT_TRUE(m.world.server.requests().empty());
         EXPECT_FALSE(fs::exists(ppro_root()));
         EXPECT_FALSE(m.saved_directories());
       }},
      {"After Effects installed: its plug-in folder is made writable and saved, nothing installed",
       MigrationFlowStep::after_effects_access,
       [](Machine& m) { m.install("Adobe After Effects 2025"); }, "granted",
       [&](Machine& m) {
         EXPECT_TRUE(fs::is_directory(aeft_root() / "extensions"));
         EXPECT_TRUE(fs::is_directory(aeft_root() / "plug-ins"));
         EXPECT_TRUE(fs::is_empty(aeft_root() / "plug-ins"));
         EXPECT_TRUE(m.world.server.requests().empty());
         expect_saved_alone(m, "aeft");
       }},
      {"After Effects' folder holds a link: the access check's text passes on",
       MigrationFlowStep::after_effects_access,
       [&](Machine& m) {
         m.install("Adobe After Effects 2025");
         fs::create_directories(aeft_root());
         fs::create_directories(m.world.base / "elsewhere");
         fs::create_directory_symlink(m.world.base / "elsewhere", aeft_root() / "extensions");
       },
       error("Adobe extension subdirectory extensions is unsafe"),
       [](Machine& m) { EXPECT_FALSE(m.saved_directories()); }},
      {"After Effects not installed: its folder is left alone",
       MigrationFlowStep::after_effects_access,
       [](Machine& m) { m.install("Adobe Premiere Pro 2025"); }, "not_required",
       [&](Machine& m) {
         EXPECT_FALSE(fs::exists(aeft_root()));
         EXPECT_FALSE(m.saved_directories());
       }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Machine m(row.step);
    row.arrange(m);
    const json before = m.on_disk();
    const std::string word(to_word(row.step));
    const std::string answer = m.step(word);
    if (row.answer.starts_with("error ")) {
      EXPECT_EQ(answer, row.answer);
      EXPECT_EQ(m.on_disk(), before);  // the step is still to do
    } else if (const json state = document(answer); state.is_object()) {
      const char* field =
          row.step == MigrationFlowStep::premiere_access ? "premiere" : "afterEffects";
      EXPECT_EQ(state["folderAccess"][field], row.answer);
      EXPECT_EQ(state["revision"], before["revision"].get<std::uint64_t>() + 1);
      EXPECT_EQ(state, m.on_disk());
    }
    row.check(m);
  }
}

// The previous app's choice, carried over onto the sim's autostart service.
TEST(MigrationLaunchAtLogin, TheChoiceIsAppliedToTheAutostartService) {
  struct Row {
    const char* stored;   // "default::autoLaunchEnabled" of the previous app
    bool enabled_before;  // the login item before the step
    bool enabled_after;
  };
  const Row rows[] = {{"true", false, true}, {"false", true, false}, {"true", true, true}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.stored);
    Machine m(MigrationFlowStep::storage);
    host_setup_resources::test_world::write(m.source() / "storage" / "default.json",
                                            json{{"autoLaunchEnabled", row.stored}}.dump());
    fw::Autostart* autostart = m.shell->app->services().autostart;
    ASSERT_TRUE(row.enabled_before ? autostart->enable() : autostart->disable());

    const json state = document(m.step("storage"));
    if (!state.is_object()) continue;
    EXPECT_EQ(state["launchAtLoginPreference"], row.enabled_after);
    EXPECT_EQ(state["launchAtLoginTransfer"], "applied");
    EXPECT_EQ(state["currentStep"], "premiere_access");
    EXPECT_EQ(m.shell->driver->autostart_enabled(), row.enabled_after);
    // The choice is recorded as the user's, so the first-run default leaves it alone.
    EXPECT_EQ(launcher::stored_auto_launch_preference(), row.enabled_after);
  }
}

// The previous app's files are outside input: a namespace file the step cannot use is left out
// and recorded, and the step completes with the rest instead of failing at every start.
TEST(MigrationStorageStep, AnUnusableNamespaceFileIsLeftOutAndTheStepCompletes) {
  Machine m(MigrationFlowStep::storage);
  host_setup_resources::test_world::write(m.source() / "storage" / "default.json",
                                          R"({"autoLaunchEnabled":"false","kept":"\"yes\""})");
  host_setup_resources::test_world::write(m.source() / "storage" / "kestroStore.json",
                                          R"({"a":"1","broken":})");
  const json state = document(m.step("storage"));
  ASSERT_TRUE(state.is_object());
  EXPECT_EQ(state["storageImported"], true);
  EXPECT_EQ(state["storageNamespacesImported"], 1);
  EXPECT_EQ(state["launchAtLoginPreference"], false);
  EXPECT_EQ(state["currentStep"], "premiere_access");
  const json stored =
      json::parse(host_setup_resources::test_world::read(m.world.user_data / "storage.json"));
  EXPECT_EQ(stored["default::kept"], "yes");
  EXPECT_FALSE(stored.contains("kestroStore::a"));
  EXPECT_EQ(stored["__vessa::electron-storage-imported::kestroStore"], true);
}

TEST(MigrationLaunchAtLogin, NoChoiceLeavesTheServiceAndAFailedRecordFailsTheStep) {
  {
    Machine m(MigrationFlowStep::storage);
    ASSERT_TRUE(m.shell->app->services().autostart->enable());
    const json state = document(m.step("storage"));
    ASSERT_TRUE(state.is_object());
    EXPECT_EQ(state["launchAtLoginPreference"], nullptr);
    EXPECT_EQ(state["launchAtLoginTransfer"], "not_present");
    EXPECT_TRUE(m.shell->driver->autostart_enabled());
    EXPECT_EQ(launcher::stored_auto_launch_preference(), std::nullopt);
  }
  // The launcher state cannot be written: the apply's own error is the step's, and the step stays.
  Machine m(MigrationFlowStep::storage);
  host_setup_resources::test_world::write(m.source() / "storage" / "default.json",
                                          R"({"autoLaunchEnabled":"true"})");
  fs::create_directories(launcher::state_path());
  const json before = m.on_disk();
  const std::string answer = m.step("storage");
  auto recorded = launcher::mark_auto_launch_initialized(true);
  ASSERT_FALSE(recorded);
  EXPECT_EQ(answer, error(recorded.error()));
  EXPECT_EQ(m.on_disk(), before);
}

}  // namespace
}  // namespace vessa::migration_flow
