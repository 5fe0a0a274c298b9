// The page's old exec on real files: which command texts select an operation, what each
// operation does, and that the opener gets exactly the secured path however hostile the text.

#include <climits>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <sys/stat.h>

#include "base/env.hpp"
#include "legacy_exec/legacy_exec.hpp"
#include "preload/paths/install_model.hpp"
#include "support/eventually.hpp"
#include "support/temp_dir.hpp"
#include "system_tools/system_tools.hpp"

namespace fs = std::filesystem;

namespace vessa::legacy_exec {
namespace {

// The answer for a command that matches no listed form. Text with control characters or over the
// length limit gets a different one, "legacy exec command is invalid".
constexpr const char* kNotAllowed =
    "childProcess.exec command is not in the desktop operation allowlist";

// Folds both outcomes into one string so that a table can compare them. A refused command shows as
// "rejected: " with its reason; a command that was recognized shows as its JSON answer, even when
// that answer holds an error.
std::string shown(const Result<ExecResult>& answer) {
  return answer ? host_process::to_json(*answer).dump() : "rejected: " + answer.error();
}

// The expected answer when a recognized command fails. It goes through the same failed() and
// to_json as real answers, so a test names only the message.
std::string failure(const std::string& message) {
  return host_process::to_json(failed(message)).dump();
}

const std::string kSuccess = R"({"error":null,"stderr":"","stdout":""})";

// Reads without line ends; a file that cannot be opened gives an empty list.
std::vector<std::string> lines(const fs::path& path) {
  std::vector<std::string> found;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) found.push_back(line);
  return found;
}

class LegacyExec : public ::testing::Test {
 protected:
  void SetUp() override {
    user_data_ = dir_ / "user-data";
    // The blank in the name puts a space into every path under it, so the commands depend on their
    // quotes.
    work_ = dir_ / "work dir";
    fs::create_directories(user_data_ / "resources");
    fs::create_directories(work_);
    env_.set("KESTRO_USER_DATA_DIR", user_data_.string()).set("HOME", (dir_ / "home").string());
    // The opener records each argument and its environment, one line each, then "done".
    record_ = dir_ / "opener.record";
    // The script collects its output in a ".part" file and renames it at the end. The record
    // therefore appears complete or not at all, and a test that waits for it cannot read half of
    // it.
    opener_ =
        dir_.write("opener.sh",
                   "#!/bin/sh\nfor a in \"$@\"; do printf 'arg:%s\\n' \"$a\"; done >> '" +
                       record_.string() + ".part'\nenv | sed 's/^/env:/' >> '" + record_.string() +
                       ".part'\nmv '" + record_.string() + ".part' '" + record_.string() + "'\n",
                   fs::perms::owner_all);
    system_tools::Paths paths;
    paths.open = opener_;
    // Replaces the system's opener with the script for as long as the fixture lives.
    scoped_paths_ = std::make_unique<system_tools::ScopedPaths>(paths);
  }

  // The opener's record once it has finished; empty when it never ran.
  std::vector<std::string> opened() {
    // The command's answer does not wait for the opener to finish, so the record has to be polled
    // for.
    bool ran = test::eventually([&] { return fs::exists(record_); }, test::kHangGuard);
    if (!ran) return {};
    auto found = lines(record_);
    // Removed so that the next command's wait cannot be satisfied by this record.
    fs::remove(record_);
    return found;
  }

  // Keeps the argument lines and strips their four-character tag, leaving out the environment
  // lines. The script prints one line for each argument, so a path split in two would show up as
  // two entries.
  static std::vector<std::string> args_of(const std::vector<std::string>& record) {
    std::vector<std::string> args;
    for (const auto& line : record) {
      if (line.rfind("arg:", 0) == 0) args.push_back(line.substr(4));
    }
    return args;
  }

  base::env::ScopedOverride env_;
  test::TempDir dir_;
  fs::path user_data_, work_, record_, opener_;
  // Declared last and so destroyed first: the opener's path is given back before the directory
  // that holds the script goes away.
  std::unique_ptr<system_tools::ScopedPaths> scoped_paths_;
};

TEST_F(LegacyExec, CommandForms) {
  const std::string target = (work_ / "a file.txt").string();
  // The temporary stream closes at the end of the statement, so the file is complete before any
  // command names it.
  std::ofstream(target) << "x";
  const std::string quoted = "\"" + target + "\"";
  struct Row {
    std::string name;
    std::string command;
    std::string answer;
    // Whether the opener was started, with the target as its one argument.
    bool opens;
  };
  // The rows separate three outcomes: invalid text, a form that is not listed, and a listed form
  // whose path is refused. In the length row, the opening text and the closing quote take 8 bytes,
  // so 16,377 letters make 16,385, one over the limit. The bytes C2 85 are the UTF-8 form of the
  // control character U+0085.
  const std::vector<Row> rows = {
      {"open with blanks in quotes", "open " + quoted, kSuccess, true},
      {"explorer", "explorer " + quoted, kSuccess, true},
      {"explorer.exe", "explorer.exe " + quoted, kSuccess, true},
      {"xdg-open", "xdg-open " + quoted, kSuccess, true},
      {"without quotes", "open " + target, "rejected: " + std::string(kNotAllowed), false},
      {"empty quotes", "open \"\"", "rejected: " + std::string(kNotAllowed), false},
      {"two paths to open", "open " + quoted + " " + quoted,
       "rejected: " + std::string(kNotAllowed), false},
      {"trailing blank", "open " + quoted + " ", "rejected: " + std::string(kNotAllowed), false},
      {"capital prefix", "Open " + quoted, "rejected: " + std::string(kNotAllowed), false},
      {"no blank after the prefix", "open" + quoted, "rejected: " + std::string(kNotAllowed),
       false},
      {"unclosed quote", "open \"" + target, "rejected: " + std::string(kNotAllowed), false},
      {"tab", "open\t" + quoted, "rejected: legacy exec command is invalid", false},
      {"line break inside", "open \"" + target + "\n\"", "rejected: legacy exec command is invalid",
       false},
      {"C1 control", "open \"" + target + "\xC2\x85\"", "rejected: legacy exec command is invalid",
       false},
      {"16,385 bytes", "open \"/" + std::string(16'385 - 8, 'a') + "\"",
       "rejected: legacy exec command is invalid", false},
      {"relative path", "chmod +x \"work dir/a file.txt\"",
       failure("relative paths are not accepted"), false},
      {"leading blank makes it relative", "open \" " + target + "\"",
       failure("relative paths are not accepted"), false},
      {"mv with two blanks", "mv " + quoted + "  " + quoted,
       "rejected: " + std::string(kNotAllowed), false},
      {"not a listed program", "rm -rf " + quoted, "rejected: " + std::string(kNotAllowed), false},
      {"opening the resources root is a read, allowed",
       "open \"" + (user_data_ / "resources").string() + "\"", kSuccess, false},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(shown(legacy_exec("main", row.command)), row.answer) << row.name;
    // Opening the resources root also succeeds, but its argument is not target, so its row has
    // opens set to false. Its record is still collected below, or it would be taken for that of a
    // later command.
    if (row.opens) {
      EXPECT_EQ(args_of(opened()), std::vector<std::string>{target}) << row.name;
    } else if (row.answer == kSuccess) {
      (void)opened();
    }
  }
  // Exactly 16,384 bytes is looked at: a well-formed command of that length reaches the path
  // checks, whose intake refuses a path the system could never take; a path just short of that
  // limit is opened.
  std::string exact = "open \"" + (work_ / "").string();
  // One byte is held back for the closing quote, which brings the command to exactly 16,384.
  exact.append(16'384 - exact.size() - 1, 'b').append("\"");
  ASSERT_EQ(exact.size(), 16'384U);
  // An answer with an error inside, not a rejection, shows that the length check let the command
  // through.
  EXPECT_EQ(shown(legacy_exec("main", exact)), failure("File name too long (os error 36)"));
  std::string longest = (work_ / "").string();
  // PATH_MAX counts the terminating null, so the longest usable path is one byte shorter. Nothing
  // is created at this path, so opening does not require the target to exist.
  longest.append(PATH_MAX - 1 - longest.size(), 'b');
  EXPECT_EQ(shown(legacy_exec("main", "open \"" + longest + "\"")), kSuccess);
  EXPECT_EQ(args_of(opened()), std::vector<std::string>{longest});
}

TEST_F(LegacyExec, OnlyTheMainWindow) {
  // The main window may open the same directory, so the window's name is the sole reason for the
  // refusal.
  EXPECT_EQ(shown(legacy_exec("choice-ring", "open \"" + work_.string() + "\"")),
            "rejected: desktop file operations are restricted to the main window");
  EXPECT_FALSE(fs::exists(record_));
}

TEST_F(LegacyExec, HostileTextArrivesAsOneArgument) {
  const fs::path canary = dir_ / "ran";
  // None of these names is created as a file. The first three would create the canary if a shell
  // evaluated them, "a' 'b" would break out of single quotes, and "-n --help" would read as
  // options if it were split off from its directory.
  for (const std::string& leaf :
       std::vector<std::string>{"a;touch " + canary.string(), "$(touch " + canary.string() + ")",
                                "`touch " + canary.string() + "`", "a' 'b", "-n --help"}) {
    const std::string path = (work_ / leaf).string();
    ASSERT_EQ(shown(legacy_exec("main", "open \"" + path + "\"")), kSuccess) << leaf;
    auto record = opened();
    EXPECT_EQ(args_of(record), std::vector<std::string>{path}) << leaf;
    // The opener's environment is the shell's map, with nothing of the page in it.
    for (const auto& line : record) {
      // Only the first three names contain "touch", so this check says something for those alone.
      bool page_text = line.rfind("env:", 0) == 0 && line.find("touch") != std::string::npos;
      EXPECT_FALSE(page_text) << line;
    }
  }
  // Checked after every opener has finished, so a command run late by one of them would still be
  // caught.
  EXPECT_FALSE(fs::exists(canary));
}

TEST_F(LegacyExec, MakeExecutable) {
  const fs::path file = work_ / "tool";
  std::ofstream(file) << "#!/bin/sh\n";
  // Sets a known starting mode, so the result does not depend on the umask the test runs under.
  fs::permissions(file, static_cast<fs::perms>(0644));
  EXPECT_EQ(shown(legacy_exec("main", "chmod +x \"" + file.string() + "\"")), kSuccess);
  // Execute is added for owner, group and others, and the read and write bits stay: 0644 becomes
  // 0755.
  EXPECT_EQ(static_cast<int>(fs::status(file).permissions()), 0755);
  EXPECT_EQ(shown(legacy_exec("main", "chmod +x \"" + work_.string() + "\"")),
            failure("executable permission target must be a file"));
  EXPECT_EQ(
      shown(legacy_exec("main", "chmod +x \"" + (work_ / "missing").string() + "\""))
          .find(R"x({"error":{"code":null,"message":"No such file or directory (os error 2)")x"),
      0U);
  // The resources root itself is never changed by the page.
  EXPECT_EQ(shown(legacy_exec("main", "chmod +x \"" + (user_data_ / "resources").string() + "\"")),
            failure("Renderer filesystem access may not mutate the resource root or one of its "
                    "ancestors"));
}

TEST_F(LegacyExec, Move) {
  const fs::path from = work_ / "from.txt";
  std::ofstream(from) << "moved";
  for (const char* prefix : {"mv ", "move /Y "}) {
    // The first two letters of the prefix keep the targets apart: "mv-to.txt" and "mo-to.txt".
    const fs::path to = work_ / (std::string(prefix).substr(0, 2) + "-to.txt");
    EXPECT_EQ(shown(legacy_exec("main", std::string(prefix) + "\"" + from.string() + "\" \"" +
                                            to.string() + "\"")),
              kSuccess)
        << prefix;
    EXPECT_EQ(test::read_file(to), "moved");
    EXPECT_FALSE(fs::exists(from));
    // The move took the source away, so it is written again for the next form and for the link
    // below.
    std::ofstream(from) << "moved";
  }
  // A link given as the source is moved itself, not its target.
  fs::create_symlink(from, work_ / "link");
  EXPECT_EQ(shown(legacy_exec("main", "mv \"" + (work_ / "link").string() + "\" \"" +
                                          (work_ / "moved-link").string() + "\"")),
            kSuccess);
  EXPECT_TRUE(fs::is_symlink(work_ / "moved-link"));
  // The file the link points to has to stay where it was; had the move followed the link, it would
  // be gone.
  EXPECT_TRUE(fs::exists(from));
}

TEST_F(LegacyExec, DirectoriesStayOutOfInstallCandidates) {
  namespace model = preload::resource_install::model;
  const fs::path root = user_data_ / "resources";
  // The directory's name comes from the install model itself, so it has the form the model gives a
  // candidate for "pack".
  const fs::path candidate = root / "project" / model::candidate_name_for("pack");
  fs::create_directories(candidate / "inner");
  std::ofstream(candidate / "file.txt") << "f";
  fs::create_directories(work_ / "outside");
  {
    // The block ends the lock's life once the entry is in, so it is not held while the moves below
    // run.
    auto installs = model::resource_installs().lock(model::kInstallLockPoisoned);
    ASSERT_TRUE(installs);
    model::PendingResourceInstall entry;
    // Describes an install still in progress: the candidate is the staging directory and "pack"
    // beside it the final target. The transaction id is also the key of the entry.
    entry.staging_path = candidate;
    entry.resources_root = root;
    entry.target_path = root / "project" / "pack";
    entry.transaction_id = "0123456789abcdef0123";
    (**installs)["0123456789abcdef0123"] = entry;
  }
  const std::string forbidden =
      failure("directory moves into or out of a resource install candidate are forbidden");
  auto mv = [](const fs::path& a, const fs::path& b) {
    return shown(legacy_exec("main", "mv \"" + a.string() + "\" \"" + b.string() + "\""));
  };
  // Both directions are tried, a directory leaving the candidate and one entering it, and each
  // must get the same refusal.
  EXPECT_EQ(mv(candidate / "inner", work_ / "inner"), forbidden);
  EXPECT_EQ(mv(work_ / "outside", candidate / "outside"), forbidden);
  // A single file in the same place is not subject to that rule.
  EXPECT_EQ(mv(candidate / "file.txt", candidate / "renamed.txt"), kSuccess);
  // A refusal must come before anything is moved, so both source directories are still in place.
  EXPECT_TRUE(fs::exists(candidate / "inner"));
  EXPECT_TRUE(fs::exists(work_ / "outside"));
  // The table is reached through a function and outlives this test, so the entry is cleared to
  // keep it from affecting tests that run later in the same process.
  auto installs = model::resource_installs().lock(model::kInstallLockPoisoned);
  ASSERT_TRUE(installs);
  (**installs).clear();
}

}  // namespace
}  // namespace vessa::legacy_exec
