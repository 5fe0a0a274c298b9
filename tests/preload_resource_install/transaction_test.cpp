/*
 * Follows a resource install through its transaction: begin reserves a target and answers an id
 * and a staging path, the caller fills that folder, and commit validates it and renames it into
 * place, or abort drops it. Open transactions live in process-wide state keyed by id, which is how
 * overlapping begins and a second commit are refused. Several tests pass their own rename function
 * to fail, interrupt or re-enter the activation at a chosen step. Others set process-wide hooks
 * that hold a call between its checks and its work; these capture locals by reference and must be
 * cleared before the test ends.
 */
#include "preload/resource_install/transaction.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <functional>
#include <thread>

#include "preload/filesystem/filesystem.hpp"
#include "preload/paths/paths.hpp"
#include "support/descriptor_limit.hpp"
#include "support/eventually.hpp"
#include "world.hpp"

namespace vessa::preload::resource_install::transaction {
namespace {

using test_world::kSuffix;
using test_world::one;
using test_world::outcome;
using test_world::World;

// The two values a successful begin answers. Both are empty when the begin failed.
struct Begun {
  std::string id;
  fs::path staging;
};

// Opens an install and leaves it open for the test to commit or abort. It uses EXPECT and an early
// return because the fatal ASSERT macros work only in functions returning void.
Begun begin_on(const std::string& project, const std::string& sub) {
  auto answer = begin_resource_install(one({{"projectId", project}, {"resourceSubPath", sub}}));
  EXPECT_TRUE(answer) << answer.error();
  if (!answer) return {};
  return {(*answer)["transactionId"].get<std::string>(),
          fs::path((*answer)["stagingPath"].get<std::string>())};
}

// A null expected list leaves the key out entirely, so the commit sees a request without it and
// not one with a null value.
nlohmann::json commit_request(const std::string& id, nlohmann::json expected = nullptr) {
  nlohmann::json object = {{"transactionId", id}};
  if (!expected.is_null()) object["expectedFileRelativePaths"] = std::move(expected);
  return one(object);
}

TEST(BeginResourceInstall, RequestChecks) {
  World w;
  struct Row {
    nlohmann::json request;
    std::string error;  // "" passes
  };
  auto with_bytes = [](nlohmann::json bytes) {
    return one({{"projectId", "p"}, {"resourceSubPath", "s"}, {"requiredBytes", bytes}});
  };
  const std::string bytes_error = "requiredBytes must be a non-negative safe integer";
  // The largest accepted size is 2^53 - 1 = 9007199254740991, and one more is refused. The type
  // counts too: "1e3" is the whole number 1000, but the JSON parser stores it as a floating-point
  // value, so it fails like 1.5. An explicit null is not the same as leaving requiredBytes out.
  const std::vector<Row> rows = {
      {with_bytes(0), ""},
      {with_bytes(9007199254740991ull), ""},
      {with_bytes(9007199254740992ull), bytes_error},
      {with_bytes(-1), bytes_error},
      {with_bytes(1.5), bytes_error},
      {with_bytes(nlohmann::json::parse("1e3")), bytes_error},
      {with_bytes(nullptr), bytes_error},
      {with_bytes("5"), bytes_error},
      {one({{"projectId", "p"}, {"resourceSubPath", "s"}, {"extra", 1}}),
       "Invalid resource install request"},
      {one({{"projectId", "p"}}), "Invalid resource install request"},
      {nlohmann::json::array({{{"projectId", "p"}, {"resourceSubPath", "s"}}, 1}),
       "Invalid resource install request"},
      {{{"projectId", "p"}, {"resourceSubPath", "s"}}, "Invalid resource install request"},
      {one({{"projectId", 1}, {"resourceSubPath", "s"}}), "projectId must be a string"},
      {one({{"projectId", "p"}, {"resourceSubPath", nullptr}}), "resourceSubPath must be a string"},
      {one({{"projectId", ""}, {"resourceSubPath", ""}}),
       "A resource install must target a descendant of RESOURCES_PATH"},
  };
  int n = 0;
  for (const auto& row : rows) {
    // Space is plentiful here, so only the request's own checks can refuse it.
    auto answer = begin_resource_install_with_id_at(
        row.request, "request-check-" + std::to_string(n++) + "-0000", w.root, UINT64_MAX);
    EXPECT_EQ(answer ? "" : answer.error(), row.error) << row.request;
    if (answer) {
      // Accepted rows share the target p/s, so each has to be closed before the next begins;
      // otherwise the second would be answered with the overlap error.
      ASSERT_TRUE(abort_resource_install(one({{"transactionId", (*answer)["transactionId"]}})));
    }
  }
}

TEST(BeginResourceInstall, AnswersTheCandidateAndChecksSpace) {
  World w;
  // The last argument stands in for the free space: 10 bytes are needed and 9 are there. Below,
  // exactly 10 are enough.
  auto answer = begin_resource_install_with_id_at(
      one({{"projectId", "p"}, {"resourceSubPath", "pack"}, {"requiredBytes", 10}}),
      "0123456789abcdef-id", w.root, 9);
  EXPECT_EQ(outcome(answer),
            "error: Insufficient disk space for resource candidate: requires 10 bytes, has 9");
  // The failed preparation removed its entry: the same target can begin again.
  auto again = begin_resource_install_with_id_at(
      one({{"projectId", "p"}, {"resourceSubPath", "pack"}, {"requiredBytes", 10}}),
      "0123456789abcdef-id", w.root, 10);
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ((*again)["stagingPath"], (w.root / "p" / (".pack" + kSuffix)).string());
  EXPECT_EQ((*again)["transactionId"], "0123456789abcdef-id");
  // Begin creates the target's parent, so that the candidate can be made beside the target, but
  // not the candidate itself.
  EXPECT_TRUE(fs::is_directory(w.root / "p"));
  EXPECT_FALSE(fs::exists(w.root / "p" / (".pack" + kSuffix)));  // the filler creates it
  // A supplied id has to have the form of a transaction id; "short" does not, and the begin fails
  // before an install is opened under it.
  EXPECT_EQ(outcome(begin_resource_install_with_id_at(
                one({{"projectId", "q"}, {"resourceSubPath", ""}}), "short", w.root)),
            "error: Could not create a unique resource install transaction");
}

TEST(BeginResourceInstall, RefusesOverlappingTargetsInAnyPhase) {
  World w;
  Begun first = begin_on("p", "a");
  const std::string overlap = "An overlapping resource installation is already in progress";
  // The three targets are the pending one itself, one below it and one above it.
  for (const auto& [project, sub] :
       std::vector<std::pair<std::string, std::string>>{{"p", "a"}, {"p", "a/b"}, {"p", ""}}) {
    auto answer = begin_resource_install(one({{"projectId", project}, {"resourceSubPath", sub}}));
    EXPECT_EQ(answer ? "" : answer.error(), overlap) << project << "/" << sub;
  }
  // "ab" only shares its first letter with "a". As a sibling folder it can be installed at the
  // same time.
  Begun beside = begin_on("p", "ab");
  EXPECT_FALSE(beside.id.empty());
}

// A begin judges the pending installs before it asks the system about its target: an
// overlapping install's activation may move the target aside at any moment, and the begin
// answers the overlap, never the system's text for the target that went missing under it. Here
// the target moves the moment the second begin has found it (or a folder inside it).
TEST(BeginResourceInstall, AnOverlapIsAnsweredWhileThePendingInstallMovesTheTarget) {
  World w;
  const fs::path target = w.root / "p" / "pack";
  World::write(target / "sub" / "f", "old");
  Begun first = begin_on("p", "pack");
  // The probe runs on a path lookup and is told whether the path was found. If the second begin
  // looks up the target or something inside it, the probe moves the target to its backup place at
  // once, as an activation would. A begin that judged the disk first would then trip over the
  // missing folder and answer with a system error.
  paths::set_resolution_probe_for_testing([&](const fs::path& looked_up, bool found) {
    if (found && paths::path_is_within_root(looked_up, target)) {
      EXPECT_TRUE(system_rename(target, backup_path_for(target)));
    }
  });
  for (const std::string sub : {"pack", "pack/sub"}) {
    auto answer = begin_resource_install(one({{"projectId", "p"}, {"resourceSubPath", sub}}));
    EXPECT_EQ(answer ? "" : answer.error(),
              "An overlapping resource installation is already in progress")
        << sub;
    // The probe may or may not have fired, depending on whether the begin looked at the target. If
    // it did, the folder goes back so that the next round starts from the same tree.
    if (fs::exists(backup_path_for(target))) {
      ASSERT_TRUE(system_rename(backup_path_for(target), target));
    }
  }
  // The probe holds a reference to the local target, so it must not stay set after this test
  // returns.
  paths::set_resolution_probe_for_testing(nullptr);
}

TEST(CommitResourceInstall, CandidateChecks) {
  World w;
  struct Row {
    std::string label;
    std::function<void(const fs::path&)> fill;
    nlohmann::json expected;
    std::string answer;  // "" commits
  };
  // Rows that test a forbidden entry also write an ordinary file, so the candidate cannot be
  // refused as empty instead. The 129 expected entries all name the same existing file: the list
  // is limited by its length before duplicates are merged.
  const std::vector<Row> rows = {
      {"any non-empty content", [](const fs::path& c) { World::write(c / "x" / "f", "1"); },
       nullptr, ""},
      {"no candidate", [](const fs::path&) {}, nullptr,
       "Staged resource candidate is missing a valid directory"},
      {"only folders", [](const fs::path& c) { fs::create_directories(c / "a" / "b"); }, nullptr,
       "Staged resource candidate is empty"},
      {"a link",
       [](const fs::path& c) {
         World::write(c / "f", "1");
         fs::create_symlink("/", c / "l");
       },
       nullptr, "Staged resource candidate may not contain symbolic links"},
      {"a nested candidate",
       [](const fs::path& c) {
         World::write(c / "f", "1");
         fs::create_directories(c / (".n" + kSuffix));
       },
       nullptr, "Staged resource candidate may not contain nested install candidates"},
      {"a FIFO",
       [](const fs::path& c) {
         // The FIFO has to be recognized by its type. Opening one for reading can block until a
         // writer appears, which would hang the check.
         World::write(c / "f", "1");
         ::mkfifo((c / "p").c_str(), 0600);
       },
       nullptr, "Staged resource candidate contains an unsupported filesystem entry"},
      {"expected files present, duplicates once",
       [](const fs::path& c) {
         // The file "extra" is not in the expected list and does no harm: the list says what must
         // be there, not what may be there.
         World::write(c / "a" / "b.txt", "1");
         World::write(c / "extra", "2");
       },
       {"a/b.txt", "a/b.txt"},
       ""},
      {"an expected file missing",
       [](const fs::path& c) { World::write(c / "a" / "c.txt", "1"); },
       {"a/b.txt"},
       "Staged resource candidate is missing a/b.txt"},
      {"an expected file that is a folder",
       [](const fs::path& c) { World::write(c / "a" / "b.txt" / "x", "1"); },
       {"a/b.txt"},
       "Staged resource candidate is missing a/b.txt"},
      {"129 expected entries", [](const fs::path& c) { World::write(c / "f", "1"); },
       nlohmann::json(std::vector<std::string>(129, "f")),
       "Invalid resource install commit request"},
      {"an empty expected entry",
       [](const fs::path& c) { World::write(c / "f", "1"); },
       {""},
       "expectedFileRelativePaths entries must identify a file"},
  };
  int n = 0;
  for (const auto& row : rows) {
    // Each row gets its own target, so no row meets content or a candidate left by an earlier one.
    std::string sub = "t" + std::to_string(n++);
    Begun b = begin_on("p", sub);
    row.fill(b.staging);
    auto answer = commit_resource_install(commit_request(b.id, row.expected));
    EXPECT_EQ(answer ? "" : answer.error(), row.answer) << row.label;
    if (answer) {
      EXPECT_EQ((*answer)["activePath"], (w.root / "p" / sub).string()) << row.label;
      // The candidate is moved and not copied, so its old path is gone after a commit.
      EXPECT_FALSE(fs::exists(b.staging)) << row.label;
    } else {
      // A failed validation leaves the transaction open for a corrected candidate, or an abort.
      EXPECT_TRUE(abort_resource_install(one({{"transactionId", b.id}}))) << row.label;
      EXPECT_FALSE(fs::exists(b.staging)) << row.label;
    }
  }
}

TEST(CommitResourceInstall, ACorrectedCandidateCommitsAfterAFailedValidation) {
  World w;
  Begun b = begin_on("p", "pack");
  fs::create_directories(b.staging);
  EXPECT_EQ(outcome(commit_resource_install(commit_request(b.id))),
            "error: Staged resource candidate is empty");
  World::write(b.staging / "f", "new");
  EXPECT_TRUE(commit_resource_install(commit_request(b.id)));
  EXPECT_EQ(World::read(w.root / "p" / "pack" / "f"), "new");
  // A successful commit closes the transaction, so a second commit with its id finds nothing. An
  // abort with that id still answers "null", which lets a caller clean up without knowing how the
  // commit ended.
  EXPECT_EQ(outcome(commit_resource_install(commit_request(b.id))),
            "error: Unknown resource install transaction");
  EXPECT_EQ(outcome(abort_resource_install(one({{"transactionId", b.id}}))), "null");
}

TEST(CommitResourceInstall, ConcurrentCommitOrAbortIsRefusedWhileValidating) {
  World w;
  Begun b = begin_on("p", "pack");
  World::write(b.staging / "f", "x");
  std::string during_commit, during_abort;
  // The rename function is called in the middle of the activation and there issues a second commit
  // and an abort on the same thread. Both come back with an answer, so the activation must not
  // hold a lock that they need; holding one would block the test here for good.
  auto answer = commit_resource_install_with_rename(
      commit_request(b.id), [&](const fs::path& from, const fs::path& to) {
        during_commit = outcome(commit_resource_install(commit_request(b.id)));
        during_abort = outcome(abort_resource_install(one({{"transactionId", b.id}})));
        return system_rename(from, to);
      });
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(during_commit, "error: Resource activation is already in progress");
  EXPECT_EQ(during_abort, "error: Resource activation is already in progress");
}

TEST(CommitResourceInstall, DirectMode) {
  World w;
  World::write(w.temp / "dl" / "file.bin", "payload");
  fs::create_directories(w.base / "elsewhere");
  World::write(w.base / "elsewhere" / "file.bin", "payload");
  // Both links have paths inside the temporary folder. The first leads through a folder outside
  // it, so the resolved location is refused; the second points to a good file inside it, yet is
  // refused for being a link.
  fs::create_symlink(w.base / "elsewhere", w.temp / "via_link");
  fs::create_symlink(w.temp / "dl" / "file.bin", w.temp / "file_link");
  // Builds a valid direct request, then lets extra overwrite single keys, so each case differs
  // from the good one in one point.
  auto direct = [&](const std::string& id, const std::string& download, nlohmann::json extra = {}) {
    nlohmann::json object = {{"transactionId", id},
                             {"downloadedFilePath", download},
                             {"destinationFileName", "file.bin"},
                             {"expectedFileRelativePaths", {"file.bin"}}};
    for (auto& [k, v] : extra.items()) object[k] = v;
    return outcome(commit_resource_install(one(object)));
  };
  // One transaction serves all the refused requests and the final good one: none of the refusals
  // may close it.
  Begun b = begin_on("p", "direct");
  EXPECT_EQ(direct(b.id, (w.temp / "via_link" / "file.bin").string()),
            "error: Downloaded resource must stay inside TEMP_FOLDER_PATH");
  EXPECT_EQ(direct(b.id, (w.temp / "file_link").string()),
            "error: Downloaded resource must be a regular non-symbolic-link file");
  EXPECT_EQ(direct(b.id, "relative/file.bin"),
            "error: downloadedFilePath must be an absolute temporary file path");
  // In this mode the commit places one file itself, so the expected list has to name that same
  // file. "other" differs from "file.bin".
  EXPECT_EQ(direct(b.id, (w.temp / "dl" / "file.bin").string(),
                   {{"expectedFileRelativePaths", {"other"}}}),
            "error: Direct resource destination must exactly match the expected file");
  // A single space counts as empty, so the answer is the empty-string message and not the one
  // about relative paths.
  EXPECT_EQ(direct(b.id, " "), "error: downloadedFilePath must be a non-empty string");
  EXPECT_EQ(outcome(commit_resource_install(
                one({{"transactionId", b.id}, {"destinationFileName", "f"}}))),
            "error: downloadedFilePath and destinationFileName must be provided together");
  EXPECT_EQ(direct(b.id, (w.temp / "dl" / "file.bin").string()),
            R"({"activePath":")" + (w.root / "p" / "direct").string() + R"("})");
  EXPECT_EQ(World::read(w.root / "p" / "direct" / "file.bin"), "payload");
  // The download is copied into the candidate and stays in the temporary folder.
  EXPECT_TRUE(fs::exists(w.temp / "dl" / "file.bin"));
}

// A rename failing at each activation step: the previous content stays whole at the target.
TEST(CommitResourceInstall, FailedRenamesLeaveThePreviousContentWhole) {
  World w;
  fs::path target = w.root / "p" / "pack";
  World::write(target / "old.txt", "old");
  for (int failing_call : {1, 2}) {
    Begun b = begin_on("p", "pack");
    World::write(b.staging / "new.txt", "new");
    int calls = 0;
    auto answer = commit_resource_install_with_rename(
        commit_request(b.id), [&](const fs::path& from, const fs::path& to) -> Status {
          ++calls;
          // Call 1 moves the old target aside, calls 2 and 3 try the candidate, 4 restores.
          if (calls == failing_call || (failing_call == 2 && calls == 3)) {
            return fail(std::string("injected rename failure"));
          }
          return system_rename(from, to);
        });
    EXPECT_EQ(outcome(answer), "error: injected rename failure") << failing_call;
    EXPECT_EQ(World::read(target / "old.txt"), "old") << failing_call;
    EXPECT_FALSE(fs::exists(target / "new.txt")) << failing_call;
    EXPECT_FALSE(fs::exists(backup_path_for(target))) << failing_call;
    // The transaction is closed; the candidate stays until the next begin removes it.
    EXPECT_TRUE(fs::exists(b.staging / "new.txt")) << failing_call;
  }
  // The second round left its candidate behind. This begin succeeds because the failed
  // transactions are closed, and it clears that folder away.
  Begun again = begin_on("p", "pack");
  EXPECT_FALSE(fs::exists(again.staging));
}

// The process dies at each step of an activation. Whatever stood at that moment, the next begin
// leaves the old or the new content whole at the target and nothing else beside it.
TEST(CommitResourceInstall, ACrashAtAnyStepIsRepairedByTheNextBegin) {
  for (int crash_before_call = 1; crash_before_call <= 3; ++crash_before_call) {
    for (bool after_the_rename : {false, true}) {
      // A new World for each of the six combinations, so no repair can profit from an earlier one.
      World w;
      fs::path target = w.root / "p" / "pack";
      World::write(target / "content.txt", "old");
      // This file is missing from the candidate. It shows whether the target was replaced as a
      // whole: old content must still have it, and new content must not.
      World::write(target / "more" / "old-only.txt", "old");
      // The transaction is opened in the child, so its entry dies with that process. The parent
      // knows nothing of it and can repair only from what it finds on disk, as after a real crash.
      pid_t child = ::fork();
      ASSERT_GE(child, 0);
      if (child == 0) {
        Begun b = begin_on("p", "pack");
        World::write(b.staging / "content.txt", "new");
        int calls = 0;
        (void)commit_resource_install_with_rename(
            commit_request(b.id), [&](const fs::path& from, const fs::path& to) -> Status {
              ++calls;
              // _exit ends the process without running destructors or exit handlers, so no cleanup
              // changes what the renames left. If a commit makes fewer renames than the chosen
              // number, the child runs to its last _exit and the parent meets a finished install.
              if (calls == crash_before_call && !after_the_rename) ::_exit(0);
              Status renamed = system_rename(from, to);
              if (calls == crash_before_call) ::_exit(0);
              return renamed;
            });
        ::_exit(0);
      }
      int status = 0;
      // The child must have ended before the next begin, or the parent would look at a tree that
      // is still changing.
      ASSERT_EQ(::waitpid(child, &status, 0), child);
      const std::string label =
          std::to_string(crash_before_call) + (after_the_rename ? " after" : " before");
      Begun next = begin_on("p", "pack");
      std::string content = World::read(target / "content.txt");
      // Either content is right, depending on the step at which the child died, but a mixture of
      // the two is not.
      if (content == "old") {
        EXPECT_EQ(World::read(target / "more" / "old-only.txt"), "old") << label;
      } else {
        EXPECT_EQ(content, "new") << label;
        EXPECT_FALSE(fs::exists(target / "more")) << label;
      }
      EXPECT_FALSE(fs::exists(next.staging)) << label;
      EXPECT_FALSE(fs::exists(backup_path_for(target))) << label;
      // And the repaired target takes a new install.
      World::write(next.staging / "content.txt", "newer");
      ASSERT_TRUE(commit_resource_install(commit_request(next.id))) << label;
      EXPECT_EQ(World::read(target / "content.txt"), "newer") << label;
    }
  }
}

// The candidate check keeps one descriptor per level, never one per folder waiting to be read:
// a candidate of 300 sibling folders, each holding a file, commits with 16 descriptors to spare.
TEST(CommitResourceInstall, AWideCandidateCommitsWithFewDescriptors) {
  World w;
  Begun b = begin_on("p", "wide");
  // A walk that opened all sibling folders before reading them would need about 300 descriptors.
  // With one per level, a tree of this depth needs only a few, well below the 16.
  for (int i = 0; i < 300; ++i) World::write(b.staging / std::to_string(i) / "f", "x");
  EXPECT_TRUE(test::runs_with_few_descriptors(16, [&] {
    // Naming files in the first and the last folder makes the commit check the expected list as
    // well under the same limit.
    auto answer = commit_resource_install(commit_request(b.id, {"0/f", "299/f"}));
    if (!answer) std::fprintf(stderr, "%s\n", answer.error().c_str());
    return answer && fs::exists(w.root / "p" / "wide" / "299" / "f");
  }));
}

// A page change the guard admitted while its install was open lands in the candidate before the
// commit looks at it, however late the change reaches the file system: the commit waits for it
// instead of moving the candidate away first, which would leave the change to create a folder of
// the candidate's name outside any transaction. Here the commit starts between the change's
// checks and its work, and the change goes on once the commit has either finished or stopped to
// wait.
TEST(CommitResourceInstall, WaitsForAPageChangeAdmittedWhileTheInstallWasOpen) {
  struct Row {
    std::string method;
    std::string inside;  // below the candidate
    std::function<bool(const fs::path& target)> landed;
  };
  const Row rows[] = {
      {"writeFileSync", "late/f.txt",
       [](const fs::path& target) { return World::read(target / "late" / "f.txt") == "late"; }},
      {"mkdirSync", "late/dir",
       [](const fs::path& target) { return fs::is_directory(target / "late" / "dir"); }},
  };
  for (const auto& row : rows) {
    World w;
    const fs::path target = w.root / "p" / "pack";
    Begun b = begin_on("p", "pack");
    World::write(b.staging / "first.txt", "first");
    // These flags are written by one thread and read by another, so they are atomic. The result in
    // committed is a plain value and may be read only after the join.
    std::atomic<bool> waiting{false};
    std::atomic<bool> done{false};
    Result<nlohmann::json> committed = fail(std::string("not run"));
    std::thread committer;
    model::set_install_change_wait_hook_for_testing([&] { waiting = true; });
    // The hook runs inside fs_command, after the guard has admitted the change and before anything
    // is written. That is where the commit is started on its own thread.
    filesystem::set_after_checks_hook_for_testing([&] {
      committer = std::thread([&] {
        committed = commit_resource_install(commit_request(b.id));
        done = true;
      });
      // Waiting for done alone would deadlock, since the commit waits for this very change. Seeing
      // that it has begun to wait is enough to let the change go on; done covers a commit that
      // does not wait, which the checks below would then show.
      EXPECT_TRUE(test::eventually([&] { return done.load() || waiting.load(); }));
    });
    auto changed = filesystem::fs_command(row.method, {(b.staging / row.inside).string(), "late"});
    // Cleared before the later mkdirSync, which would otherwise run the hook again and start a
    // second committer that nobody joins; destroying a joinable thread ends the program.
    filesystem::set_after_checks_hook_for_testing(nullptr);
    // The thread is joinable only if the hook ran. The wait hook is cleared after the join,
    // because the commit may call it until then.
    if (committer.joinable()) committer.join();
    model::set_install_change_wait_hook_for_testing(nullptr);

    EXPECT_EQ(outcome(changed), "null") << row.method;
    const nlohmann::json active = {{"activePath", target.string()}};
    EXPECT_EQ(outcome(committed), active.dump()) << row.method;
    // The change was addressed to the staging path but is found under the target, so it landed in
    // the candidate before the rename. The next check shows that no folder of the candidate's name
    // was created afterwards.
    EXPECT_TRUE(row.landed(target)) << row.method;
    EXPECT_FALSE(fs::exists(b.staging)) << row.method;
    // Nothing holds a candidate below the target's parent, so it takes changes again at once.
    EXPECT_EQ(outcome(filesystem::fs_command("mkdirSync", {(w.root / "p").string()})), "null")
        << row.method;
  }
}

TEST(AbortResourceInstall, RequestsAndRemoval) {
  World w;
  EXPECT_EQ(outcome(abort_resource_install(one({{"transactionId", "x"}, {"more", 1}}))),
            "error: Invalid resource install transaction request");
  // An id with capitals is malformed and gives an error, while the well-formed but unknown id
  // below answers "null": an abort of something already gone counts as done.
  EXPECT_EQ(outcome(abort_resource_install(one({{"transactionId", "UPPER-CASE-IS-NOT-AN-ID"}}))),
            "error: Invalid resource install transaction");
  EXPECT_EQ(outcome(abort_resource_install(one({{"transactionId", "0123456789abcdef"}}))), "null");
  Begun b = begin_on("p", "pack");
  World::write(b.staging / "f", "x");
  EXPECT_EQ(outcome(abort_resource_install(one({{"transactionId", b.id}}))), "null");
  EXPECT_FALSE(fs::exists(b.staging));
  // The abort removed the transaction along with its folder, so the same target can begin again
  // without an overlap.
  EXPECT_FALSE(begin_on("p", "pack").id.empty());
}

}  // namespace
}  // namespace vessa::preload::resource_install::transaction
