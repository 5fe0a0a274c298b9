#include "adobe/repair.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "base/env.hpp"
#include "support/child.hpp"
#include "support/eventually.hpp"
#include "support/paths.hpp"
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
  // The helper program as built, for the script to run.
  static fs::path helper() { return fs::path(test::binary_dir()) / KESTRO_ADOBE_REPAIR; }
  fs::path home() const { return dir_ / "Users" / "editor"; }
  fs::path log() const { return dir_ / "osascript.log"; }
  // A fake osascript that records its "-e" script and answers with `tail`.
  void fake_osascript(const std::string& tail = "exit 0\n") {
    tools_.osascript = dir_.write(
        "bin/osascript", "#!/bin/sh\nprintf '%s' \"$2\" >> '" + log().string() + "'\n" + tail,
        fs::perms::owner_all);
    scoped_.emplace(tools_);
  }

  // An osascript stand-in that runs the script at once with this test's own uid (root in CI), after
  // `tamper` (shell lines: what changes while the prompt is open). It undoes the AppleScript
  // escapes and points the macOS tools at stand-ins that make the same change with this system's
  // tools.
  void run_scripts_after(const std::string& tamper) {
    auto stub = [&](const char* name, const std::string& body) {
      dir_.write(std::string("stubs/") + name, "#!/bin/sh\n" + body, fs::perms::owner_all);
    };
    stub("chflags", "exit 0\n");  // no flags to clear here
    stub("chmod",
         "for a do shift; case $a in -N) exit 0;; -h|-P) ;; *) set -- \"$@\" \"$a\";; esac; "
         "done\n"
         "exec /bin/chmod \"$@\"\n");
    stub("chown", "exec /bin/chown \"$@\"\n");
    const auto stubs = (dir_ / "stubs").string() + "/";
    std::string runner =
        "#!/bin/sh\n"
        "script=$(printf '%s' \"$2\" | sed -e 's/^do shell script \"//' "
        "-e 's/\" with administrator privileges$//' -e 's/\\\\\\(.\\)/\\1/g'";
    for (const char* tool : {"/usr/bin/chflags", "/bin/chmod", "/usr/sbin/chown"}) {
      runner += " -e 's#";
      runner += tool;
      runner += '#';
      runner += stubs;
      runner += fs::path(tool).filename().string();
      runner += "#g'";
    }
    runner += ")\n";
    runner += tamper;
    runner += "\nPATH=/usr/bin:/bin exec /bin/sh -c \"$script\"\n";
    tools_.osascript = dir_.write("bin/osascript", runner, fs::perms::owner_all);
    scoped_.reset();
    scoped_.emplace(tools_);
  }

  test::TempDir dir_;
  base::env::ScopedOverride env_;
  privileged_repair::ScopedRepairHelper helper_{helper()};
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
  EXPECT_EQ(macos_repair::build_macos_privileged_repair_command(
                {"/Users/a'b/x", true}, "/Apps/K'V/kestro-adobe-repair", 0, 501, 20),
            (std::vector<std::string>{"'/Apps/K'\\''V/kestro-adobe-repair' 501 20 0 tree"}));
  EXPECT_EQ(macos_repair::build_macos_privileged_repair_command({"/p", false}, "/h", 501, 501, 20),
            (std::vector<std::string>{"'/h' 501 20 501 folder"}));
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
  auto script = macos_repair::privileged_script({base, root, other}, "/h/helper", 501, 20);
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
  // Each helper is told the owner its guard checked the working folder for.
  auto lines = [&](const std::string& line) {
    std::size_t n = 0;
    for (auto at = script.find(line); at != std::string::npos; at = script.find(line, at + 1)) ++n;
    return n;
  };
  EXPECT_EQ(lines("'/h/helper' 501 20 0 folder"), 1U);
  EXPECT_EQ(lines("'/h/helper' 501 20 0 tree"), 2U);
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
           {paths_.extension_root, true}, helper(), ::geteuid(), ::geteuid(), ::getegid()))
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
    run_scripts_after(row.tamper);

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

// While the script acts, code running as the user inside the tree can rename a hard link to
// another owner's file over a name the repair has already looked at. Here a thread does that
// without pause, over every file of the tree in turn (first an own file, then the link), while
// forced repairs run one after another; the other owner's file must keep its owner each time.
TEST_F(Repair, AHardLinkSwappedInWhileTheScriptActsIsNeverReOwned) {
  ASSERT_EQ(::geteuid(), 0U) << "the other owner's file needs root to be made";
  constexpr uid_t kOther = 4242;
  const fs::path root = paths_.extension_root;
  const fs::path victim = dir_ / "outside" / "other.wav";
  dir_.write(victim.lexically_relative(dir_.path()), "theirs");
  ASSERT_EQ(::chown(victim.c_str(), kOther, kOther), 0);
  fs::create_directories(root);
  constexpr int kFiles = 64;
  auto name = [&](int i) { return root / ("f" + std::to_string(i) + ".wav"); };
  for (int i = 0; i < kFiles; ++i) dir_.write(name(i).lexically_relative(dir_.path()), "own");
  run_scripts_after("");

  std::atomic<bool> stop{false};
  std::thread swapper([&] {
    const fs::path own = root / ".own";
    const fs::path link = root / ".link";
    // Bare renames: the swapping code is the user's, not a durable write of ours.
    auto swap = [](const fs::path& from, const fs::path& to) {
      (void)::renameat(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str());
    };
    for (int i = 0; !stop; i = (i + 1) % kFiles) {
      std::ofstream(own) << "own";
      swap(own, name(i));
      if (::link(victim.c_str(), link.c_str()) == 0) swap(link, name(i));
    }
  });
  constexpr int kRounds = 20;
  int rounds = 0;
  struct stat st {};
  int repaired = 0;  // rounds whose script ran to its end
  for (; rounds < kRounds; ++rounds) {
    if (privileged_repair::run_privileged_repair(false, paths_, {}, true)) ++repaired;
    ASSERT_EQ(::stat(victim.c_str(), &st), 0);
    if (st.st_uid != kOther) break;
  }
  stop = true;
  swapper.join();
  EXPECT_EQ(st.st_uid, kOther) << "re-owned in round " << rounds + 1;
  EXPECT_EQ(st.st_gid, kOther);
  EXPECT_EQ(repaired, kRounds) << "the repair itself must still go through";
}

// The helper as root in a working folder: it clears the immutable attribute, gives each folder
// and single-link file to the user and adds the owner's read, write and search; a tree's files get
// search only where some search bit was set. A working folder of another owner than the one the
// guard checked is refused, and a folder target leaves what is below it alone.
TEST_F(Repair, TheHelperChangesWhatItOpenedAndChecked) {
  ASSERT_EQ(::geteuid(), 0U) << "the files of other owners need root to be made";
  constexpr uid_t kUser = 4243;
  const fs::path work = dir_ / "work";
  auto make = [&] {
    fs::remove_all(work);
    dir_.write("work/sub/data.wav", "d");
    dir_.write("work/tool", "t");
    fs::permissions(work / "sub" / "data.wav", fs::perms::none);
    fs::permissions(work / "tool", fs::perms::group_exec);
    fs::permissions(work / "sub", fs::perms::none);
    // Immutable where the file system has the attribute (this one's does).
    (void)test::run_child({"/usr/bin/chattr", "+i", (work / "tool").string()});
  };
  auto run = [&](const std::string& arguments) {
    return test::run_child(
        {"/bin/sh", "-c",
         "cd '" + work.string() + "' && '" + helper().string() + "' " + arguments});
  };
  auto owner_of = [](const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return st.st_uid;
  };
  auto mode_of = [](const fs::path& p) { return fs::symlink_status(p).permissions(); };
  using P = fs::perms;

  make();
  auto tree = run(std::to_string(kUser) + " " + std::to_string(kUser) + " 0 tree");
  EXPECT_EQ(tree.exit_code, 0) << tree.err;
  for (const auto& p : {work, work / "sub", work / "sub" / "data.wav", work / "tool"})
    EXPECT_EQ(owner_of(p), kUser) << p;
  EXPECT_EQ(mode_of(work / "sub") & P::owner_all, P::owner_all);
  EXPECT_EQ(mode_of(work / "sub" / "data.wav"), P::owner_read | P::owner_write);
  EXPECT_EQ(mode_of(work / "tool"), P::owner_all | P::group_exec);
  EXPECT_EQ(::unlink((work / "tool").c_str()), 0) << "no longer immutable";

  make();
  auto refused = run("1 1 " + std::to_string(kUser) + " tree");
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_EQ(refused.err, "the working folder is not the folder the repair checked\n");
  EXPECT_EQ(owner_of(work / "sub"), 0U);

  auto folder = run(std::to_string(kUser) + " 1 0 folder");
  EXPECT_EQ(folder.exit_code, 0) << folder.err;
  EXPECT_EQ(owner_of(work), kUser);
  EXPECT_EQ(owner_of(work / "sub"), 0U);
  EXPECT_EQ(mode_of(work / "sub"), P::none);
  (void)test::run_child({"/usr/bin/chattr", "-i", (work / "tool").string()});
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
