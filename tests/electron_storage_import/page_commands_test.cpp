// The analytics id commands and the old exec through the command channel on the sim backend,
// over the process-wide store of the user-data directory (so one test owns it in this program).

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "app/command_handler.hpp"
#include "app/dispatch.hpp"
#include "base/env.hpp"
#include "base/executor.hpp"
#include "launcher/sim_shell.hpp"
#include "migration_flow/commands/commands.hpp"
#include "support/eventually.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
namespace fw = vessa::framework;
using nlohmann::json;
using namespace std::chrono_literals;

namespace vessa {
namespace {

// Seeds a user-data directory with an analytics id, starts a dispatcher and a simulated shell with
// two windows, and compares the answers to commands as text. The window's label matters, because
// the same command is refused from one window and answered in the other. The environment is set
// first, then the commands are registered, then the shell is built around the dispatcher. The
// requests run in sequence on one store, so each depends on what the earlier ones left behind.
constexpr const char* kFront = "https://app.kestro.example/io.kestro/";

TEST(MigrationPageCommands, AnalyticsIdAndExec) {
  test::TempDir dir;
  // Only the parent is resolved, because user-data does not exist until the next line writes into
  // it.
  const fs::path user_data = fs::canonical(dir.path()) / "user-data";
  dir.write("user-data/storage.json", R"({"common::migration.posthogDistinctIdV1":"phc-9"})");
  base::env::ScopedOverride env;
  env.set("VESSA_PACKAGED", "true")
      .set("FRONT_URL", kFront)
      .set("KESTRO_USER_DATA_DIR", user_data.string());
  auto executor = std::make_shared<base::Executor>();
  auto dispatcher = app::make_dispatcher(app::executor_pools(executor)).value();
  std::unique_ptr<test::SimShell> shell;
  migration_flow::Deps deps;
  // Looks at the shell when called, not when registered: the shell is built later, and until then
  // this gives null.
  deps.app = [&shell] { return shell ? shell->app.get() : nullptr; };
  ASSERT_TRUE(migration_flow::register_commands(*dispatcher, deps));
  shell = std::make_unique<test::SimShell>([&](fw::Builder& builder) {
    builder.executor(executor).invoke_handler(app::command_handler(dispatcher));
  });
  shell->open("migration-setup", std::string(kFront) + "migration-setup");
  shell->open("main", kFront);
  // A success comes back as its JSON text, so a string keeps its quotes, and a refusal as "error "
  // followed by its JSON.
  auto ask = [&](const std::string& label, const std::string& command, json args = json::object()) {
    auto answer = shell->driver->invoke(label, command, std::move(args));
    EXPECT_EQ(answer.wait_for(vessa::test::kHangGuard), std::future_status::ready);
    auto value = answer.get();
    return value ? value->dump() : "error " + value.error().dump();
  };

  EXPECT_EQ(ask("main", "migration_setup_get_posthog_distinct_id").rfind("error", 0), 0U);
  EXPECT_EQ(ask("migration-setup", "migration_setup_get_posthog_distinct_id"), R"("phc-9")");
  EXPECT_EQ(ask("migration-setup", "migration_setup_consume_posthog_distinct_id"), "true");
  EXPECT_EQ(ask("migration-setup", "migration_setup_get_posthog_distinct_id"), "null");
  const std::string consumed = test::read_file(user_data / "storage.json");
  // The whole file is compared: consuming removes the id itself and leaves only the marker.
  EXPECT_EQ(json::parse(consumed), (json{{"common::migration.posthogDistinctIdV1Consumed", true}}));
  // A second consume answers true and writes nothing.
  fs::remove(user_data / "storage.json");
  // With the file deleted beforehand, any write would bring it back and show up in the next check.
  EXPECT_EQ(ask("migration-setup", "migration_setup_consume_posthog_distinct_id"), "true");
  EXPECT_FALSE(fs::exists(user_data / "storage.json"));

  // The old exec from the main page: an operation's failure is an answer, a refusal rejects.
  EXPECT_EQ(ask("main", "legacy_exec", {{"command", "chmod +x \"relative\""}}),
            R"({"error":{"code":null,"message":"relative paths are not accepted"},)"
            R"("stderr":"relative paths are not accepted","stdout":""})");
  EXPECT_EQ(ask("main", "legacy_exec", {{"command", "ls"}}),
            "error " +
                json("childProcess.exec command is not in the desktop operation allowlist").dump());
  // The shell goes first, since its command handler still refers to the dispatcher.
  shell.reset();
  dispatcher->shutdown();
}

}  // namespace
}  // namespace vessa
