/*
 * Checks the configuration tables compiled into the shell and the generator that writes them. The
 * first tests look up commands, permissions, access lists and policy texts and compare them with
 * fixed counts and orders, so a change to the configuration shows up here and has to be made on
 * purpose. The last test runs the generator as a child process on edited copies of the
 * configuration files and expects a failing exit for an inconsistent set.
 */
#include "app_config/app_config.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <set>
#include <string>

#include "support/child.hpp"
#include "support/paths.hpp"
#include "support/temp_dir.hpp"

namespace vessa::app_config {
namespace {

TEST(AppConfig, CommandsAreSortedUniqueAndFoundByExactName) {
  auto all = commands();
  ASSERT_EQ(all.size(), 129u);
  // Strictly less, not less or equal, so one pass over neighbouring pairs proves both the sort
  // order and that no name occurs twice.
  for (size_t i = 1; i < all.size(); ++i) EXPECT_LT(all[i - 1].name, all[i].name);
  // Checked with ASSERT because the pointer is dereferenced on the next line.
  ASSERT_NE(find_command("health"), nullptr);
  EXPECT_EQ(find_command("health")->mode, "dispatcher");
  // Lookup neither folds case, trims a trailing space nor matches a prefix, as these three names
  // show in turn.
  EXPECT_EQ(find_command("Health"), nullptr);
  EXPECT_EQ(find_command("health "), nullptr);
  EXPECT_EQ(find_command("healt"), nullptr);
  // The whole record travels with the command, so fields added to the configuration reach code.
  auto record = nlohmann::json::parse(find_command("preload_command")->json);
  EXPECT_EQ(record["name"], "preload_command");
  EXPECT_EQ(record["permissions"],
            nlohmann::json({"allow-desktop-bridge", "allow-migration-preview-bridge"}));
}

// A permission may name a group, and the table must hold the single commands behind it. Plugin
// commands appear under keys such as "plugin:event|listen", the same form that the access table
// uses.
TEST(AppConfig, PermissionsExpandSetsIntoTableKeys) {
  auto* core = find_permission("core:default");
  ASSERT_NE(core, nullptr);
  EXPECT_EQ(core->commands.size(), 92u);
  // Copied into a set for membership tests. The elements are views, so the text stays with the
  // permission table.
  std::set<std::string_view> keys(core->commands.begin(), core->commands.end());
  EXPECT_TRUE(keys.count("plugin:event|listen"));
  EXPECT_TRUE(keys.count("plugin:menu|remove"));
  // Moving a window is not part of the default group, so it has to be granted separately.
  EXPECT_FALSE(keys.count("plugin:window|start_dragging"));
  ASSERT_NE(find_permission("allow-desktop-bridge"), nullptr);
  EXPECT_EQ(find_permission("allow-desktop-bridge")->commands.size(), 97u);
  // Pins the order of the list as well as its content: health comes first.
  EXPECT_EQ(find_permission("allow-desktop-bridge")->commands.front(), "health");
  EXPECT_EQ(find_permission("allow-dev-electron-handover")->commands.size(), 1u);
}

// Gives a pointer into the table, or null when the command has no list at all. The last checks of
// the entry test rely on that null.
const AccessList* list_for(std::string_view command) {
  for (const auto& list : access_table()) {
    if (list.command == command) return &list;
  }
  return nullptr;
}

// Writes an entry in short form: a local entry for main becomes "L(main)", and a remote one for
// two windows becomes "R(main,onboarding)". The URL pattern is left out, so it needs a check of
// its own.
std::string describe(const AccessEntry& entry) {
  std::string text = entry.local ? "L(" : "R(";
  for (size_t i = 0; i < entry.windows.size(); ++i)
    text += (i ? "," : "") + std::string(entry.windows[i]);
  return text + ")";
}

// Entries keep the order of the capabilities, which is why the remote entry stands between
// choice-ring and docked-icon and not at the end. A remote entry lists its windows in sorted
// order, while each local entry in these lists names one window.
TEST(AppConfig, EntriesFollowCapabilityOrderLocalFirstWindowsSorted) {
  auto* bridge = list_for("health");
  ASSERT_NE(bridge, nullptr);
  std::string got;
  for (const auto& e : bridge->entries) got += describe(e) + ";";
  EXPECT_EQ(got,
            "L(announcement);L(choice-ring);R(announcement,choice-ring,main,onboarding,quest-"
            "unlock,resource-splash);"
            "L(docked-icon);L(main);L(onboarding);L(quest-unlock);L(resource-splash);");
  std::string remote = "https://" + std::string(production_front_host()) + "/*";
  // Index 2 is the remote entry in the text above, after the local ones for announcement and
  // choice-ring.
  EXPECT_EQ(bridge->entries[2].url_pattern, remote);

  got.clear();
  // Nearly the same list as for health, but with a second remote entry for migration-setup, which
  // has no local counterpart.
  for (const auto& e : list_for("preload_command")->entries) got += describe(e) + ";";
  EXPECT_EQ(got,
            "L(announcement);L(choice-ring);R(announcement,choice-ring,main,onboarding,quest-"
            "unlock,resource-splash);"
            "L(docked-icon);L(main);R(migration-setup);L(onboarding);L(quest-unlock);L(resource-"
            "splash);");

  got.clear();
  // This command comes from a different set of grants: choice-ring and docked-icon are missing
  // from both the local and the remote entries.
  for (const auto& e : list_for("plugin:window|start_dragging")->entries) got += describe(e) + ";";
  EXPECT_EQ(got,
            "L(announcement);R(announcement,main,migration-setup,onboarding,quest-unlock,resource-"
            "splash);"
            "L(main);L(onboarding);L(quest-unlock);L(resource-splash);");

  // A command that no window may call has no list, which is not the same as a list without
  // entries.
  EXPECT_EQ(list_for("migration_trigger_dev_electron_handover"), nullptr);
  EXPECT_EQ(list_for("local_custom_config_get"), nullptr);
}

TEST(AppConfig, PoliciesAreWholeTexts) {
  // The hosts are read from the tables and not written out, because the generator takes them as
  // arguments and they can differ between builds.
  std::string staging = "https://" + std::string(staging_front_host());
  std::string production = "https://" + std::string(production_front_host());
  // The whole text is compared, so an added source or a changed order within a directive fails the
  // test.
  EXPECT_EQ(release_policy(), "default-src 'self' " + staging + " " + production +
                                  "; connect-src 'self' ipc: http://ipc.localhost " + staging +
                                  " " + production +
                                  " https:; img-src 'self' data: blob: https:; style-src 'self' "
                                  "'unsafe-inline' https:; script-src 'self' 'unsafe-inline' " +
                                  staging + " " + production);
  std::string dev(development_policy());
  EXPECT_NE(dev.find("; worker-src 'self' blob: kestro-local-front: https:"), std::string::npos);
  // Seven semicolons separate eight directives, provided none stands at the end. The count catches
  // a directive that is lost or added without repeating the whole text.
  EXPECT_EQ(std::count(dev.begin(), dev.end(), ';'), 7);
  EXPECT_EQ(identity().version, "2.4.0");
  EXPECT_EQ(plugin_config_json(), R"({"deep-link":{"desktop":{"schemes":["kestro-vessa"]}}})");
}

// The generator refuses a configuration whose counts or references are off, so the build fails
// instead of shipping a table that differs from the one the shell was designed against.
TEST(AppConfigGenerator, FailsTheBuildOnInconsistentConfiguration) {
  namespace fs = std::filesystem;
  // The real configuration is the starting point, so each row differs from it only by its own
  // edit.
  const fs::path source = fs::path(vessa::test::source_dir()) / "config";
  struct Case {
    const char* what;
    // Edits act on parsed copies in memory; the files in the source folder are only read.
    std::function<void(nlohmann::json& commands, nlohmann::json& capabilities)> edit;
    // Changes the reviewed fixed shape (config/table-shape.json) the counts are checked against.
    std::function<void(nlohmann::json& shape)> shape_edit;
    bool ok;
  };
  // The unchanged row is the control: it shows that the copied files and arguments work, so a
  // failure in another row can be put down to its edit. The wrong count row leaves the
  // configuration alone and alters only the expected number.
  std::vector<Case> cases = {
      {"unchanged", [](auto&, auto&) {}, {}, true},
      {"wrong count", [](auto&, auto&) {},
       [](auto& shape) { shape["counts"]["table_application_entries"]["value"] = 805; }, false},
      {"duplicate command", [](auto& c, auto&) { c.push_back(c[0]); }, {}, false},
      {"unknown permission",
       [](auto& c, auto&) { c[0]["permissions"].push_back("allow-nothing"); },
       {},
       false},
      {"capability grants unknown",
       [](auto&, auto& k) { k["capabilities"][0]["permissions"].push_back("core:nope"); },
       {},
       false},
      {"bad name", [](auto& c, auto&) { c[0]["name"] = "Health"; }, {}, false},
      {"missing mode", [](auto& c, auto&) { c[0].erase("mode"); }, {}, false},
  };
  for (const auto& test_case : cases) {
    // A fresh folder for each row keeps one row's edited input and generated output away from the
    // next.
    test::TempDir dir;
    // These two files are never edited and are copied as they are. The other three are written out
    // again from JSON after the edits.
    for (const char* name : {"app.json", "permissions.json"})
      fs::copy_file(source / name, dir.path() / name);
    auto commands = nlohmann::json::parse(std::ifstream(source / "commands.json"));
    auto capabilities = nlohmann::json::parse(std::ifstream(source / "capabilities.json"));
    auto shape = nlohmann::json::parse(std::ifstream(source / "table-shape.json"));
    test_case.edit(commands, capabilities);
    // Most rows leave this function empty, and calling an empty std::function throws, so it is
    // tested first.
    if (test_case.shape_edit) test_case.shape_edit(shape);
    // The temporary stream closes at the end of the statement, so the file is complete before the
    // generator starts.
    std::ofstream(dir.path() / "table-shape.json") << shape.dump();
    std::ofstream(dir.path() / "commands.json") << commands.dump();
    std::ofstream(dir.path() / "capabilities.json") << capabilities.dump();
    // The generator name is joined to the slash at compile time, so the macro has to expand to a
    // string literal.
    std::vector<std::string> args = {vessa::test::binary_dir() + "/" VESSA_CONFIG_GEN,
                                     "--config",
                                     dir.path().string(),
                                     "--production-front-host",
                                     "a.example",
                                     "--staging-front-host",
                                     "b.example",
                                     "--app-version",
                                     std::string(identity().version),
                                     "--out",
                                     (dir.path() / "out.cpp").string(),
                                     "--command-table-out",
                                     (dir.path() / "table.cpp").string(),
                                     "--command-header-out",
                                     (dir.path() / "commands.hpp").string()};
    auto result = test::run_child(args);
    // A non-zero exit code counts as a refusal, whatever its value. The child's error output is
    // streamed so that a failing row shows the generator's own reason.
    EXPECT_EQ(result.exit_code == 0, test_case.ok) << test_case.what << ": " << result.err;
  }
}

}  // namespace
}  // namespace vessa::app_config
