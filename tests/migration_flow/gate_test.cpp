// The start-up gate, the creation of the first document and the rollback guard on real folders.

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/env.hpp"
#include "launcher/launcher.hpp"
#include "migration_flow/finished_state.hpp"
#include "migration_flow/gate.hpp"
#include "native/desktop/sim.hpp"
#include "permissions/accessibility.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;

namespace vessa::migration_flow {
namespace {

// Folds the three outcomes, true, false and an error text, into one string, so that a table row
// can state its expected answer in a single column.
std::string shown(const Result<bool>& answer) {
  if (!answer) return answer.error();
  return *answer ? "true" : "false";
}

class MigrationGate : public ::testing::Test {
 protected:
  // Points the gate at an empty temporary folder and unsets the source folder, so a value
  // inherited from the surrounding environment cannot decide a result.
  void SetUp() override {
    env_.set("KESTRO_USER_DATA_DIR", dir_.path().string())
        .set("KESTRO_MIGRATION_SOURCE_USER_DATA_DIR", std::nullopt);
  }
  fs::path check() const { return dir_ / std::string(kCheckFileName); }

  base::env::ScopedOverride env_;
  test::TempDir dir_;
};

TEST_F(MigrationGate, Table) {
  // Two rows share this text: an oversized check file and a linked one are refused with the same
  // words.
  const std::string bounded = "migration Accessibility check must be a bounded regular file";
  auto write_doc = [this](const MigrationFlowState& state) {
    ASSERT_TRUE(write_state(dir_.path(), state));
  };
  struct Row {
    std::string name;
    std::function<void()> arrange;
    // What the injected trust query answers if the gate asks it; the gate may also decide without
    // asking.
    bool trusted;
    std::string answer;
    // The check file's bytes afterwards; none when there is none.
    std::optional<std::string> check_after;
  };
  // An answer of "true" means that setup is required. An unfinished document gives it whatever
  // else is present. For a finished document the check file decides first: if it is valid, setup
  // is over even without trust; if it is absent, present trust records it and gives "false", while
  // missing trust gives "true" and records nothing.
  const std::vector<Row> rows = {
      {"no directory", [this] { env_.set("KESTRO_USER_DATA_DIR", std::nullopt); }, true,
       "Kestro user-data directory is unavailable", std::nullopt},
      {"no document, no trust", [] {}, false, "false", std::nullopt},
      {"unfinished, check file and trust",
       [&] {
         write_doc(MigrationFlowState{});
         // The check file and the trust both speak for a completed setup, so the "true" can only
         // come from the unfinished document.
         dir_.write(std::string(kCheckFileName), R"({"schemaVersion":1})");
       },
       true, "true", R"({"schemaVersion":1})"},
      {"finished, check file, no trust",
       [&] {
         write_doc(finished_state());
         // The surrounding spaces show that white space is tolerated, and the expected bytes
         // afterwards show that an accepted check file is not rewritten in its normal form.
         dir_.write(std::string(kCheckFileName), R"( {"schemaVersion":1} )");
       },
       false, "false", R"( {"schemaVersion":1} )"},
      {"finished, no check file, trust", [&] { write_doc(finished_state()); }, true, "false",
       R"({"schemaVersion":1})"},
      {"finished, no check file, no trust", [&] { write_doc(finished_state()); }, false, "true",
       std::nullopt},
      {"check file of version 2",
       [&] {
         write_doc(finished_state());
         dir_.write(std::string(kCheckFileName), R"({"schemaVersion":2})");
       },
       true, "migration Accessibility check uses an unsupported version", R"({"schemaVersion":2})"},
      {"check file with an extra key",
       [&] {
         write_doc(finished_state());
         dir_.write(std::string(kCheckFileName), R"({"schemaVersion":1,"x":1})");
       },
       true, "migration Accessibility check is malformed or unsupported",
       R"({"schemaVersion":1,"x":1})"},
      {"check file of 1,025 bytes",
       [&] {
         write_doc(finished_state());
         // The JSON text is 19 bytes long, so 1,006 spaces bring the file to 1,025 bytes, one more
         // than the gate accepts. The content would otherwise be valid, which leaves the size as
         // the only reason to refuse it.
         dir_.write(std::string(kCheckFileName),
                    R"({"schemaVersion":1})" + std::string(1'025 - 19, ' '));
       },
       true, bounded, R"({"schemaVersion":1})" + std::string(1'025 - 19, ' ')},
      {"check file of 1,024 bytes",
       [&] {
         write_doc(finished_state());
         // With 1,005 spaces the file has exactly 1,024 bytes, the largest size accepted. Trust is
         // absent in this row, so "false" proves that the file was read and honoured.
         dir_.write(std::string(kCheckFileName),
                    R"({"schemaVersion":1})" + std::string(1'024 - 19, ' '));
       },
       false, "false", R"({"schemaVersion":1})" + std::string(1'024 - 19, ' ')},
      {"linked check file",
       [&] {
         write_doc(finished_state());
         // The target is a small, valid check file, so the refusal is about the link itself and
         // not about what it leads to.
         auto target = dir_.write("elsewhere.json", R"({"schemaVersion":1})");
         fs::create_symlink(target, check());
       },
       true, bounded, R"({"schemaVersion":1})"},
      {"invalid document",
       [&] {
         auto state = finished_state();
         write_doc(state);
         auto text = test::read_file(dir_ / "migration.json");
         // The ten characters replaced include both quotes. The edit is made in the file's text,
         // because write_state refuses such a record before writing it.
         text.replace(text.find("\"electron\""), 10, "\"Electron\"");
         dir_.write("migration.json", text);
       },
       true, "migration setup source runtime must be Electron", std::nullopt},
  };
  for (const auto& row : rows) {
    // Rows share one folder, so each starts by removing what the previous one left. Removing a
    // linked check file removes the link and not its target. The variable is set again because the
    // first row unsets it.
    fs::remove(dir_ / "migration.json");
    fs::remove(check());
    env_.set("KESTRO_USER_DATA_DIR", dir_.path().string());
    row.arrange();
    int asked = 0;
    auto answer = setup_required_with([&] {
      ++asked;
      return row.trusted;
    });
    EXPECT_EQ(shown(answer), row.answer) << row.name;
    // Asking for trust more than once could give two different answers within one decision.
    EXPECT_LE(asked, 1) << row.name;
    std::optional<std::string> after;
    // symlink_status looks at the link itself, where a plain exists() would follow it. For the
    // linked row the target's bytes are compared instead, which shows that the gate did not write
    // through the link.
    if (fs::exists(fs::symlink_status(check())) && !fs::is_symlink(check())) {
      after = test::read_file(check());
    } else if (fs::is_symlink(check())) {
      after = test::read_file(dir_ / "elsewhere.json");
    }
    EXPECT_EQ(after, row.check_after) << row.name;
  }
}

TEST_F(MigrationGate, APoisonedFlowLockLeavesTheGateWorking) {
  ASSERT_TRUE(write_state(dir_.path(), MigrationFlowState{}));
  // The exception leaves the block while the guard is still held, and that is what poisons the
  // lock.
  EXPECT_THROW(
      {
        auto guard = flow_lock().lock(kFlowLockPoisoned);
        ASSERT_TRUE(guard);
        throw std::runtime_error("a step that ended abnormally");
      },
      std::runtime_error);
  // Creating a document takes the lock and reports the poison, even though a document already
  // exists. The gate and the rollback guard below still answer from the pending document.
  auto created = initialize_if_needed(dir_.path());
  EXPECT_EQ(created ? std::string("created") : created.error(), "migration setup lock is poisoned");
  EXPECT_EQ(shown(setup_required_with([] { return false; })), "true");
  EXPECT_TRUE(recovery::require_incomplete_setup());
  // The lock is shared by the whole process, so leaving it poisoned would make
  // initialize_if_needed fail in later tests.
  flow_lock().clear_poison();
}

TEST_F(MigrationGate, TheFirstDocumentIsWrittenOnceForAnOnboardedSource) {
  test::TempDir source;
  const fs::path user_data = dir_ / "user-data";
  // Each call runs the initialisation again and tells an error, no document and a document's exact
  // text apart.
  auto created = [&] {
    auto answer = initialize_if_needed(user_data);
    if (!answer) return answer.error();
    return *answer ? to_json_text(**answer) : std::string("none");
  };
  // No source: nothing, and nothing written.
  EXPECT_EQ(created(), "none");
  EXPECT_FALSE(fs::exists(user_data / "migration.json"));
  // A source that is not a directory: its text, nothing written.
  env_.set("KESTRO_MIGRATION_SOURCE_USER_DATA_DIR", (source / "missing").string());
  // Only the start of the message is compared, since the rest depends on the temporary folder.
  EXPECT_EQ(created().rfind("cannot inspect Electron source ", 0), 0U);
  // A source whose user never finished onboarding.
  env_.set("KESTRO_MIGRATION_SOURCE_USER_DATA_DIR", source.path().string());
  source.write("onboarding.json", R"({"onboarded":false})");
  EXPECT_EQ(created(), "none");
  EXPECT_FALSE(fs::exists(user_data / "migration.json"));
  // Onboarded: the initial document, then the same one again without a write.
  source.write("onboarding.json", R"({"onboarded":true})");
  const std::string initial = to_json_text(MigrationFlowState{});
  EXPECT_EQ(created(), initial);
  EXPECT_EQ(test::read_file(user_data / "migration.json"), initial);
  auto before = fs::last_write_time(user_data / "migration.json");
  // With the source's file gone and its variable unset, the second answer can only come from the
  // stored document. The unchanged write time shows that it was not written again.
  fs::remove(source / "onboarding.json");
  env_.set("KESTRO_MIGRATION_SOURCE_USER_DATA_DIR", std::nullopt);
  EXPECT_EQ(created(), initial);
  EXPECT_EQ(fs::last_write_time(user_data / "migration.json"), before);
}

TEST_F(MigrationGate, RollbackGuard) {
  struct Row {
    std::string name;
    std::function<void()> arrange;
    std::string answer;
  };
  const std::vector<Row> rows = {
      {"no document", [] {}, "migration setup state is missing"},
      {"finished", [this] { ASSERT_TRUE(write_state(dir_.path(), finished_state())); },
       "migration setup is already complete"},
      {"unreadable", [this] { dir_.write("migration.json", "{"); },
       "migration setup state is malformed or unsupported"},
      {"pending at source", [this] { ASSERT_TRUE(write_state(dir_.path(), MigrationFlowState{})); },
       "accepted"},
  };
  for (const auto& row : rows) {
    fs::remove(dir_ / "migration.json");
    row.arrange();
    // The guard takes no folder; it finds the document through the environment that SetUp
    // prepared. Only a readable, unfinished document is accepted.
    auto guard = recovery::require_incomplete_setup();
    EXPECT_EQ(guard ? std::string("accepted") : guard.error(), row.answer) << row.name;
  }
}

TEST_F(MigrationGate, ChoosesTheLaunchersFirstWindow) {
  using launcher::LauncherKind;
  dir_.write("onboarding.json", R"({"onboarded":true,"ringOnboarded":true})");
  // Accessibility trust is the desktop's answer.
  auto desktop = std::make_shared<native::desktop::SimDesktop>();
  // Trust is missing here, yet main is expected: without a document there is no setup to complete,
  // so trust does not matter.
  desktop->set_trusted(false);
  native::desktop::install_process_desktop(desktop);
  EXPECT_EQ(launcher::startup_launcher(setup_required), LauncherKind::Main);
  ASSERT_TRUE(write_state(dir_.path(), MigrationFlowState{}));
  EXPECT_EQ(launcher::startup_launcher(setup_required), LauncherKind::MigrationSetup);
  // An unreadable document opens the migration setup too, after its line on standard error.
  dir_.write("migration.json", "[]");
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(launcher::startup_launcher(setup_required), LauncherKind::MigrationSetup);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "[migration-setup] cannot read durable state: migration setup state is malformed or "
            "unsupported\n");
  // Finished with the trust present: the check file is recorded and main comes first.
  ASSERT_TRUE(write_state(dir_.path(), finished_state()));
  desktop->set_trusted(true);
  EXPECT_EQ(launcher::startup_launcher(setup_required), LauncherKind::Main);
  EXPECT_TRUE(fs::exists(check()));
  // The simulated desktop is installed for the whole process, so it is taken out again before
  // other tests run.
  native::desktop::install_process_desktop(nullptr);
}

// The pair is read as required, then granted. Only a requirement that is not granted is refused,
// and a default status is in exactly that state.
TEST(MigrationAccessibility, Requirement) {
  EXPECT_TRUE(require_accessibility({false, false}));
  EXPECT_TRUE(require_accessibility({true, true}));
  auto refused = require_accessibility({true, false});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), kNeedsAccessibility);
  EXPECT_EQ(MigrationAccessibilityStatus{}.to_json().dump(),
            R"({"required":true,"granted":false})");
}

}  // namespace
}  // namespace vessa::migration_flow
