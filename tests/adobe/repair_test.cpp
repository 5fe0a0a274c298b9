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

TEST(RepairCommand, CommandsNameOnlyTheWorkingFolder) {
  const std::string find = "/usr/bin/find . \\( -type d -o -type f -links 1 \\) -execdir ";
  EXPECT_EQ(macos_repair::build_macos_privileged_repair_command({"/Users/a'b/x", true}, 501, 20),
            (std::vector<std::string>{
                find + "/usr/bin/chflags -h nouchg,noschg {} +", find + "/bin/chmod -h -N {} +",
                find + "/usr/sbin/chown -h 501:20 {} +", find + "/bin/chmod -h u+rwX {} +"}));
  EXPECT_EQ(macos_repair::build_macos_privileged_repair_command({"/p", false}, 501, 20),
            (std::vector<std::string>{"/usr/bin/chflags -h nouchg,noschg .", "/bin/chmod -h -N .",
                                      "/usr/sbin/chown -h 501:20 .", "/bin/chmod -h u+rwx ."}));
}

TEST(RepairCommand, TheGuardQuotesEveryPathForTheShell) {
  EXPECT_EQ(
      macos_repair::build_macos_privileged_repair_guard({{"/Users/a'b", 501}, {"/Users/a'b/x", 0}}),
      (std::vector<std::string>{
          "{ { [ -n \"$(/usr/bin/find '/Users/a'\\''b' -prune -type d -user 501)\" ] && "
          "[ -n \"$(/usr/bin/find '/Users/a'\\''b/x' -prune -type d -user 0)\" ] && "
          "cd -P -- '/Users/a'\\''b/x' && "
          "[ \"$(pwd -P)\" = \"$(cd -P -- '/Users/a'\\''b' && pwd -P)\"'/x' ]; } || "
          "{ printf '%s\\n' 'Adobe folder changed before the repair: /Users/a'\\''b/x' >&2; "
          "exit 1; }; }"}));
}

TEST(RepairCommand, AGuardExpectsTheUserWhereAnEarlierRepairActed) {
  using macos_repair::MacosPlannedRepair;
  const MacosPlannedRepair base{{"/h/L/A", false}, {{"/h", 501}, {"/h/L", 501}, {"/h/L/A", 0}}};
  const MacosPlannedRepair root{{"/h/L/A/C", true},
                                {{"/h", 501}, {"/h/L", 501}, {"/h/L/A", 0}, {"/h/L/A/C", 0}}};
  const MacosPlannedRepair other{{"/h/L/B", true}, {{"/h", 501}, {"/h/L", 501}, {"/h/L/B", 0}}};
  auto script = macos_repair::privileged_script({base, root, other}, 501, 20);
  auto count = [&](const std::string& folder, int owner) {
    const std::string probe =
        "find '" + folder + "' -prune -type d -user " + std::to_string(owner) + ")";
    std::size_t n = 0;
    for (auto at = script.find(probe); at != std::string::npos; at = script.find(probe, at + 1))
      ++n;
    return n;
  };
  EXPECT_EQ(count("/h/L/A", 0), 1U);    // the first guard: as planned
  EXPECT_EQ(count("/h/L/A", 501), 1U);  // the second: the first repair gave it to the user
  EXPECT_EQ(count("/h/L/A/C", 0), 1U);
  EXPECT_EQ(count("/h/L/B", 0), 1U);  // beside the repaired folder, not below it
}

TEST_F(Repair, TheScriptReachesOsascriptAsOneEscapedArgument) {
  env_.set("HOME", (dir_ / "q'b\\s\"d").string());
  paths_ = *paths::directory_paths(false);
  fs::create_directories(paths_.extension_root);
  fake_osascript();
  auto repaired = privileged_repair::run_privileged_repair(false, paths_, {}, true);
  ASSERT_TRUE(repaired) << repaired.error();
  EXPECT_EQ(*repaired, std::vector<fs::path>{paths_.extension_root});
  // The guard walks from the home folder down to the extension root, each with its owner.
  std::vector<macos_repair::MacosRepairChainFolder> chain{{dir_ / "q'b\\s\"d", ::geteuid()}};
  for (const char* c : {"Library", "Application Support", "Adobe", "Common", "Plug-ins", "7.0",
                        "MediaCore", "kestro.example"})
    chain.push_back({chain.back().path / c, ::geteuid()});
  ASSERT_EQ(chain.back().path, paths_.extension_root);
  std::string shell = macos_repair::build_macos_privileged_repair_guard(chain).at(0);
  for (const auto& line : macos_repair::build_macos_privileged_repair_command(
           {paths_.extension_root, true}, ::geteuid(), ::getegid()))
    shell += " && " + line;
  std::string escaped;
  for (char c : shell)
    escaped += c == '\\' ? std::string("\\\\") : c == '"' ? std::string("\\\"") : std::string(1, c);
  EXPECT_EQ(test::read_file(log()),
            "do shell script \"" + escaped + "\" with administrator privileges");
  EXPECT_NE(escaped.find("q'\\\\''b\\\\s\\\"d"), std::string::npos);
}

// While the prompt is open the user's own processes can rename what the repair was planned on.
// The runner here stands in for osascript: it does the tampering of a row (the user's answer
// takes as long as it likes), then runs the script with this test's own uid, the macOS tools
// replaced by stand-ins that make the same change with this system's tools. Files outside the
// tree carry mode 0400, which the repair's u+rw would change.
TEST_F(Repair, WhatChangesDuringThePromptCarriesNoChangeOutside) {
  const fs::path root = paths_.extension_root;
  const fs::path media_core = root.parent_path();
  const fs::path outside = dir_ / "outside";
  auto stub = [&](const char* name, const std::string& body) {
    dir_.write(std::string("stubs/") + name, "#!/bin/sh\n" + body, fs::perms::owner_all);
  };
  stub("chflags", "exit 0\n");  // no flags to clear here
  stub("chmod",
       "for a do shift; case $a in -N) exit 0;; -h|-P) ;; *) set -- \"$@\" \"$a\";; esac; done\n"
       "exec /bin/chmod \"$@\"\n");
  stub("chown", "exec /bin/chown \"$@\"\n");
  const auto stubs = (dir_ / "stubs").string() + "/";
  auto q = [](const fs::path& p) { return "'" + p.string() + "'"; };
  struct Row {
    const char* name;
    std::string tamper;  // shell lines run between the prompt and the script
    bool ok;             // the script acts (else it stops at the guard)
  };
  const Row rows[] = {
      {"a chain folder swapped for a link",
       "mv " + q(media_core) + " " + q(dir_ / "away") + " && ln -s " + q(outside) + " " +
           q(media_core),
       false},
      {"the extension root swapped for a link",
       "mv " + q(root) + " " + q(dir_ / "away") + " && ln -s " + q(outside / "kestro.example") +
           " " + q(root),
       false},
      {"a hard link to an outside file planted in the tree",
       "ln " + q(outside / "secret") + " " + q(root / "planted"), true},
      {"a symbolic link to an outside file planted in the tree",
       "ln -s " + q(outside / "secret") + " " + q(root / "linked"), true},
      {"a fifo planted in the tree", "mkfifo " + q(root / "pipe"), true},
  };
  // Undoes the AppleScript escapes, then points the macOS tools at their stand-ins.
  std::string runner_head =
      "#!/bin/sh\n"
      "script=$(printf '%s' \"$2\" | sed -e 's/^do shell script \"//' "
      "-e 's/\" with administrator privileges$//' -e 's/\\\\\\(.\\)/\\1/g'";
  for (const char* tool : {"/usr/bin/chflags", "/bin/chmod", "/usr/sbin/chown"}) {
    runner_head += " -e 's#";
    runner_head += tool;
    runner_head += '#';
    runner_head += stubs;
    runner_head += fs::path(tool).filename().string();
    runner_head += "#g'";
  }
  runner_head += ")\n";
  const std::vector<fs::path> outside_files{outside / "secret",
                                            outside / "kestro.example" / "secret.wav"};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    fs::remove_all(home());
    fs::remove_all(outside);
    for (const auto& file : outside_files) dir_.write(file.lexically_relative(dir_.path()), "x");
    dir_.write((root / "own.wav").lexically_relative(dir_.path()), "o");
    for (const auto& file : outside_files) fs::permissions(file, fs::perms::owner_read);
    fs::permissions(root / "own.wav", fs::perms::owner_read);
    std::string runner = runner_head;
    runner += row.tamper;
    runner += "\nPATH=/usr/bin:/bin exec /bin/sh -c \"$script\"\n";
    tools_.osascript = dir_.write("bin/osascript", runner, fs::perms::owner_all);
    scoped_.reset();
    scoped_.emplace(tools_);

    auto repaired = privileged_repair::run_privileged_repair(false, paths_, {}, true);
    for (const auto& file : outside_files)
      EXPECT_EQ(fs::status(file).permissions(), fs::perms::owner_read) << file;
    if (row.ok) {
      ASSERT_TRUE(repaired) << repaired.error();
      EXPECT_EQ(fs::status(root / "own.wav").permissions() & fs::perms::owner_all,
                fs::perms::owner_read | fs::perms::owner_write);
    } else {
      ASSERT_FALSE(repaired);
      EXPECT_EQ(repaired.error(), "Adobe folder changed before the repair: " + root.string());
    }
    fs::remove_all(dir_ / "away");
  }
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
