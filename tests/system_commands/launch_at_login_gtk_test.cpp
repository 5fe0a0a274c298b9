// Launch at login on the real desktop backend: the autostart entry under the user's
// configuration folder, and a folder that cannot take it.
#include <gtest/gtest.h>

#include <unistd.h>

#include "base/env.hpp"
#include "base/executable.hpp"
#include "framework/conformance/gtk_harness.hpp"
#include "support/temp_dir.hpp"
#include "system_commands/launch_at_login.hpp"

namespace vessa::system_commands::auto_launch {
namespace {

using test::conformance::AppRun;
using test::conformance::GtkHarness;

// Drives the launch-at-login change through a running GTK app and judges it by the files left on
// disk. A temporary folder stands in for both the configuration and the data folder, and the
// environment points there before the app starts. One app serves the whole sequence: enable,
// disable, then two refused attempts, so each step starts from the files the previous one left.
constexpr const char* kRecord = R"({"keep":1})";

void with_app(const std::function<void(framework::App&)>& body) {
  GtkHarness harness;
  AppRun run;
  test::conformance::run_app(
      harness,
      [](framework::Builder& builder) {
        framework::Plugins plugins;
        plugins.autostart_args = {std::string(kAutostartArgument)};
        builder.plugins(std::move(plugins));
      },
      [&](framework::App& app) { body(app); }, run);
}

TEST(GtkLaunchAtLogin, WritesTheEntryAndRefusesAFolderThatCannotTakeIt) {
  test::TempDir dir;
  base::env::ScopedOverride env;
  env.set("XDG_CONFIG_HOME", (dir / "config").string());
  env.set("KESTRO_USER_DATA_DIR", (dir / "data").string());
  dir.write("data/onboarding.json", kRecord);
  const auto entry = dir / "config/autostart";
  with_app([&](framework::App& app) {
    auto enabled = apply_auto_launch_preference(app, true);
    ASSERT_TRUE(enabled) << enabled.error();
    EXPECT_TRUE(*enabled);
    auto program = base::executable_path();
    ASSERT_TRUE(program);
    std::vector<std::filesystem::path> entries;
    for (const auto& e : std::filesystem::directory_iterator(entry)) entries.push_back(e.path());
    ASSERT_EQ(entries.size(), 1U);
    // The newlines at both ends pin the whole line: for a program at /tmp/t it must read
    // Exec="/tmp/t" "--autostart", with nothing before or after.
    EXPECT_NE(
        test::read_file(entries[0]).find("\nExec=\"" + program->string() + "\" \"--autostart\"\n"),
        std::string::npos);
    ASSERT_TRUE(apply_auto_launch_preference(app, false));
    // is_empty throws on a missing path, so disabling has to remove the entry but leave the
    // folder.
    EXPECT_TRUE(std::filesystem::is_empty(entry));
    EXPECT_FALSE(read_auto_launch_preference(app).value_or(true));

    // The successful changes above rewrote the record; resetting it lets the refused ones be
    // compared byte for byte.
    dir.write("data/onboarding.json", kRecord);
    struct Row {
      const char* name;
      std::function<void()> spoil;
    };
    const std::vector<Row> rows = {
        // The superuser writes into any folder: only the file case binds there.
        {"read-only folder",
         [&] {
           // Read and execute still allow listing the folder, but no entry can be created in it.
           std::filesystem::permissions(
               entry, std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
         }},
        {"a file in the folder's place",
         [&] {
           std::filesystem::remove_all(entry);
           dir.write("config/autostart", "not a folder");
         }},
    };
    for (const auto& row : rows) {
      SCOPED_TRACE(row.name);
      if (::geteuid() == 0 && std::string(row.name) == "read-only folder") continue;
      row.spoil();
      auto refused = apply_auto_launch_preference(app, true);
      ASSERT_FALSE(refused);
      EXPECT_NE(refused.error().find((dir / "config/autostart").string()), std::string::npos)
          << refused.error();
      EXPECT_EQ(test::read_file(dir / "data/onboarding.json"), kRecord);
      // value_or(true) turns a failed reading into a test failure: after a refusal the state must
      // still be readable, and off.
      EXPECT_FALSE(read_auto_launch_preference(app).value_or(true));
    }
  });
}

}  // namespace
}  // namespace vessa::system_commands::auto_launch
