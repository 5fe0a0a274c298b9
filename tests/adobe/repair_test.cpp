#include "adobe/repair.hpp"

#include <unistd.h>

#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "base/env.hpp"
#include "support/eventually.hpp"
#include "support/temp_dir.hpp"
#include "system_tools/system_tools.hpp"

namespace vessa::adobe {
namespace {

namespace fs = std::filesystem;
using macos_repair::MacosAdobeRepairTarget;
using namespace std::chrono_literals;

class Repair : public ::testing::Test {
 protected:
  Repair() {
    env_.set("HOME", home().string());
    paths_ = *paths::directory_paths(false);
  }
  fs::path home() const { return dir_ / "Users" / "editor"; }
  fs::path log() const { return dir_ / "osascript.log"; }
  // A fake osascript that records its "-e" script and answers with `tail`.
  void fake_osascript(const std::string& tail = "exit 0\n") {
    tools_.osascript = dir_.write(
        "bin/osascript", "#!/bin/sh\nprintf '%s' \"$2\" >> '" + log().string() + "'\n" + tail,
        fs::perms::owner_all);
    scoped_.emplace(tools_);
  }

  test::TempDir dir_;
  base::env::ScopedOverride env_;
  paths::AdobeDirectoryPaths paths_;
  system_tools::Paths tools_;
  std::optional<system_tools::ScopedPaths> scoped_;
};

TEST_F(Repair, PlansTheFoldersThatLackAccess) {
  const auto& base = paths_.base;
  const auto& root = paths_.extension_root;
  fs::create_directories(root / "extensions");
  fs::create_directories(dir_ / "elsewhere");
  fs::create_symlink(dir_ / "elsewhere", root / "plug-ins");
  auto none = [](const fs::path&, bool) { return true; };
  auto search_only = [](const fs::path&, bool full) { return !full; };
  auto nothing = [](const fs::path&, bool) { return false; };
  std::vector<fs::path> chain{base};
  for (const char* c : {"Common", "Plug-ins", "7.0", "MediaCore", "kestro.example"})
    chain.push_back(chain.back() / c);

  struct Row {
    const char* name;
    std::vector<std::string> names;
    bool force;
    macos_repair::AccessTest test;
    std::vector<MacosAdobeRepairTarget> targets;
  };
  std::vector<MacosAdobeRepairTarget> every_single;
  for (std::size_t i = 0; i + 1 < chain.size(); ++i) every_single.push_back({chain[i], false});
  auto with_root = every_single;
  with_root.push_back({root, true});
  const std::vector<Row> rows = {
      {"writable, no force", {}, false, none, {}},
      {"writable, forced: the root alone, recursive", {}, true, none, {{root, true}}},
      {"names, full access lacking",
       {"extensions", "plug-ins"},
       false,
       search_only,
       {{root, false}, {root / "extensions", true}}},
      {"names, forced",
       {"extensions", "plug-ins"},
       true,
       none,
       {{root, false}, {root / "extensions", true}}},
      {"nothing searchable, no names", {}, false, nothing, with_root},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(macos_repair::macos_privileged_repair_targets_with_access(paths_, row.names,
                                                                        row.force, row.test),
              row.targets);
  }
  // A missing root: the existing folder above the first missing one needs full access.
  fs::remove_all(chain[3]);
  EXPECT_EQ(
      macos_repair::macos_privileged_repair_targets_with_access(paths_, {}, false, search_only),
      (std::vector<MacosAdobeRepairTarget>{{chain[2], false}}));
  EXPECT_EQ(macos_repair::macos_privileged_repair_targets_with_access(paths_, {}, true, none),
            (std::vector<MacosAdobeRepairTarget>{{chain[2], false}}));
}

TEST(RepairCommand, QuotesThePathForTheShell) {
  EXPECT_EQ(macos_repair::build_macos_privileged_repair_command({"/Users/a'b/x", true}, 501, 20),
            (std::vector<std::string>{"/usr/bin/chflags -R -P nouchg,noschg '/Users/a'\\''b/x'",
                                      "/bin/chmod -R -P -N '/Users/a'\\''b/x'",
                                      "/usr/sbin/chown -h -R -P 501:20 '/Users/a'\\''b/x'",
                                      "/bin/chmod -R -P u+rwX '/Users/a'\\''b/x'"}));
  EXPECT_EQ(
      macos_repair::build_macos_privileged_repair_command({"/p", false}, 501, 20),
      (std::vector<std::string>{"/usr/bin/chflags -h nouchg,noschg '/p'", "/bin/chmod -h -N '/p'",
                                "/usr/sbin/chown -h 501:20 '/p'", "/bin/chmod -h u+rwx '/p'"}));
}

TEST_F(Repair, TheScriptReachesOsascriptAsOneEscapedArgument) {
  env_.set("HOME", (dir_ / "q'b\\s\"d").string());
  paths_ = *paths::directory_paths(false);
  fs::create_directories(paths_.extension_root);
  fake_osascript();
  auto repaired = privileged_repair::run_privileged_repair(false, paths_, {}, true);
  ASSERT_TRUE(repaired) << repaired.error();
  EXPECT_EQ(*repaired, std::vector<fs::path>{paths_.extension_root});
  auto root = paths_.extension_root.string();
  std::string quoted;  // the shell form, then the AppleScript escapes
  for (char c : root) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  quoted = "'" + quoted + "'";
  std::string shell = "/usr/bin/chflags -R -P nouchg,noschg " + quoted +
                      " && /bin/chmod -R -P -N " + quoted + " && /usr/sbin/chown -h -R -P " +
                      std::to_string(::geteuid()) + ":" + std::to_string(::getegid()) + " " +
                      quoted + " && /bin/chmod -R -P u+rwX " + quoted;
  std::string escaped;
  for (char c : shell)
    escaped += c == '\\' ? std::string("\\\\") : c == '"' ? std::string("\\\"") : std::string(1, c);
  EXPECT_EQ(test::read_file(log()),
            "do shell script \"" + escaped + "\" with administrator privileges");
  EXPECT_NE(escaped.find("q'\\\\''b\\\\s\\\"d"), std::string::npos);
}

TEST_F(Repair, ALinkOnTheChainOrAPremiereTargetRunsNoPrompt) {
  fake_osascript();
  fs::create_directories(
      dir_ / "real-library/Application Support/Adobe/Common/Plug-ins/7.0/MediaCore/kestro.example");
  fs::create_directories(home());
  fs::create_symlink(dir_ / "real-library", home() / "Library");
  EXPECT_EQ(privileged_repair::run_privileged_repair(false, paths_, {}, true).error(),
            "no eligible Adobe directory can be repaired");
  EXPECT_EQ(
      privileged_repair::run_privileged_repair(true, paths_, {}, true).error(),
      "Vessa Premiere Pro CEP directory repair is unavailable; use the scoped extension installer");
  EXPECT_FALSE(fs::exists(log()));
}

TEST_F(Repair, TwoRepairsPromptOneAfterTheOther) {
  fs::create_directories(paths_.extension_root);
  auto release = dir_ / "release";
  fake_osascript("if ! mkdir '" + (dir_ / "active").string() + "'; then echo overlap >> '" +
                 log().string() + "'; fi\necho start >> '" + log().string() + "'\nwhile [ ! -e '" +
                 release.string() + "' ]; do sleep 0.01; done\nrmdir '" +
                 (dir_ / "active").string() + "'\necho end >> '" + log().string() + "'\n");
  auto starts = [&] {
    auto text = fs::exists(log()) ? test::read_file(log()) : std::string();
    std::size_t n = 0;
    for (auto at = text.find("start"); at != std::string::npos; at = text.find("start", at + 1))
      ++n;
    return n;
  };
  std::vector<std::thread> repairs;
  repairs.reserve(2);
  for (int i = 0; i < 2; ++i) {
    repairs.emplace_back(
        [&] { EXPECT_TRUE(privileged_repair::run_privileged_repair(false, paths_, {}, true)); });
  }
  ASSERT_TRUE(test::eventually([&] { return starts() == 1; }));
  // The second prompt must not appear while the first is open.
  EXPECT_FALSE(test::eventually([&] { return starts() > 1; }, 300ms));
  std::ofstream(release) << "";
  for (auto& t : repairs) t.join();
  EXPECT_EQ(starts(), 2U);
  EXPECT_EQ(test::read_file(log()).find("overlap"), std::string::npos);
}

}  // namespace
}  // namespace vessa::adobe
