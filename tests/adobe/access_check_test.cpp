/*
 * Checks the Adobe directory access check at several depths: how its JSON request is parsed, how
 * its answer is built from scripted probe results, and how it behaves against real folders. The
 * fixture points HOME at a temporary folder, so the derived paths land there and appear in answers
 * with "~" in place of that folder. A test hands check_with a request, those paths and a set of
 * Operations, then compares the JSON that comes back. Probe answers are used up in call order, so
 * a test must script as many as its flow will ask for. The last tests call the diagnostics, the
 * text anonymiser and the After Effects folder setup directly.
 */
#include "adobe/access_check.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <fstream>

#include <gtest/gtest.h>

#include "adobe/repair.hpp"
#include "base/env.hpp"
#include "base/os_error.hpp"
#include "support/temp_dir.hpp"
#include "system_tools/system_tools.hpp"

namespace vessa::adobe::access_check {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using request::Probe;
using request::ProbeFailure;

// A request without a target gets the same text as one for "ppro", so leaving the target out does
// not fall back to After Effects.
constexpr const char* kRefusal =
    "Vessa Premiere Pro CEP directory repair is unavailable; use the scoped extension installer";

// An empty expected text means the request must parse. Folder names are matched as bytes against a
// narrow set: 255 characters pass and 256 do not, ".." is refused but "..a" is accepted.
TEST(AdobeCheckRequest, ParsingRules) {
  // The closing bracket is left off so that rows can extend the list. The limit of eight counts
  // differently by source: nine array entries fail even when the ninth repeats "a", while a full
  // array plus the single name "a" passes because it adds nothing new, and plus "i" fails as a
  // ninth name.
  const std::string many = R"(["a","b","c","d","e","f","g","h")";
  const std::vector<std::pair<json, std::string>> rows = {
      {json::object(), kRefusal},
      {{{"target", "ppro"}, {"attemptRepair", true}}, kRefusal},
      {{{"target", "AEFT"}}, "unsupported Adobe directory access target"},
      {{{"target", 1}}, "Adobe directory access target must be a string"},
      {{{"target", "aeft"}, {"attemptRepair", "true"}}, "attemptRepair must be a boolean"},
      {{{"target", "aeft"}, {"extensionFolderNames", json::parse(many + R"(,"a"])")}},
       "too many Adobe extension folder names"},
      {{{"target", "aeft"},
        {"extensionFolderNames", json::parse(many + "]")},
        {"extensionFolderName", "i"}},
       "too many Adobe extension folder names"},
      {{{"target", "aeft"},
        {"extensionFolderNames", json::parse(many + "]")},
        {"extensionFolderName", "a"}},
       ""},
      {{{"target", "aeft"}, {"extensionFolderNames", "a"}},
       "extensionFolderNames must be an array"},
      {{{"target", "aeft"}, {"extensionFolderNames", {1}}},
       "extensionFolderNames must contain strings"},
      {{{"target", "aeft"}, {"extensionFolderName", 1}}, "extensionFolderName must be a string"},
      {{{"target", "aeft"}, {"extensionFolderName", ""}}, "invalid Adobe extension folder name"},
      {{{"target", "aeft"}, {"extensionFolderName", ".."}}, "invalid Adobe extension folder name"},
      {{{"target", "aeft"}, {"extensionFolderName", "a b"}}, "invalid Adobe extension folder name"},
      {{{"target", "aeft"}, {"extensionFolderName", "a/b"}}, "invalid Adobe extension folder name"},
      {{{"target", "aeft"}, {"extensionFolderName", "é"}}, "invalid Adobe extension folder name"},
      {{{"target", "aeft"}, {"extensionFolderName", std::string(256, 'a')}},
       "invalid Adobe extension folder name"},
      {{{"target", "aeft"}, {"extensionFolderName", std::string(255, 'a')}}, ""},
      {{{"target", "aeft"}, {"extensionFolderName", "..a"}}, ""},
      {{{"target", "aeft"}, {"includeDiagnostics", 1}}, "includeDiagnostics must be a boolean"},
  };
  for (const auto& [doc, text] : rows) {
    SCOPED_TRACE(doc.dump());
    auto parsed = request::parse_check_request(doc);
    // The streamed error() is evaluated only when the expectation fails, so an accepted request
    // never has its error read.
    if (text.empty())
      EXPECT_TRUE(parsed) << parsed.error();
    else
      EXPECT_EQ(parsed.error(), text);
  }
  // The single name is merged into the list, then the result is sorted and freed of duplicates:
  // "plug-ins" is given twice and comes out once, after "extensions".
  auto sorted = request::parse_check_request({{"target", "aeft"},
                                              {"extensionFolderNames", {"plug-ins", "extensions"}},
                                              {"extensionFolderName", "plug-ins"}});
  ASSERT_TRUE(sorted);
  EXPECT_EQ(sorted->folder_names, (std::vector<std::string>{"extensions", "plug-ins"}));
}

// Member order matters: dir_ is built first because the constructor needs its path for HOME, and
// members are destroyed in reverse, so the override object goes before the folder it points into.
class AccessCheck : public ::testing::Test {
 protected:
  // HOME must be set before the paths are computed, since they are derived from it. USERPROFILE is
  // cleared because it is the fallback when HOME is absent.
  AccessCheck() {
    env_.set("HOME", dir_.path().string()).set("USERPROFILE", std::nullopt);
    paths_ = *paths::directory_paths(false);
  }
  request::AdobeCheckRequest aeft(bool privileged, bool force = false) const {
    request::AdobeCheckRequest r;
    r.target = AdobeHost::after_effects;
    r.attempt_privileged_repair = privileged;
    r.force_privileged_repair = force;
    return r;
  }
  // Builds Operations whose probe hands out the given answers one by one. There must be at least
  // one answer per probe the check makes, because front() on an empty vector is undefined. The
  // default repair fails with "not asked", a text that would show up in an answer if a test
  // reached the repair unexpectedly.
  Operations probes(std::vector<Probe> answers,
                    Result<std::vector<fs::path>> repair = fail(std::string("not asked"))) {
    Operations ops;
    // The queue sits behind a shared pointer so that copies of the std::function use up one common
    // list; a queue held by value would start again from the first answer in each copy.
    auto queue = std::make_shared<std::vector<Probe>>(std::move(answers));
    ops.probe = [queue](const fs::path&, const std::vector<std::string>&) {
      auto next = queue->front();
      queue->erase(queue->begin());
      return next;
    };
    ops.privileged_repair = [repair](const paths::AdobeDirectoryPaths&,
                                     const std::vector<std::string>&, bool) { return repair; };
    // A fixed marker object lets a test see that diagnostics were attached without depending on
    // the real file system.
    ops.diagnostics = [](const fs::path&) { return json{{"d", 1}}; };
    return ops;
  }

  test::TempDir dir_;
  base::env::ScopedOverride env_;
  paths::AdobeDirectoryPaths paths_;
};

// Feeds one errno per row through the first probe and checks both the error object and whether the
// failure qualifies for the privileged stage.
TEST_F(AccessCheck, AFailedFirstProbeBecomesItsErrorObject) {
  struct Row {
    std::optional<int> error_number;
    const char* code;
    bool privileged_stage;  // with attemptPrivilegedRepair and no force
  };
  // The reported code does not decide eligibility: EROFS and EIO are both reported as "EIO", yet
  // only EROFS leads to a privileged attempt. EPERM is folded into "EACCES". No number at all
  // stands for a destination that is not a directory.
  const std::vector<Row> rows = {
      {EACCES, "EACCES", true},  {EPERM, "EACCES", true},   {EROFS, "EIO", true},
      {ENOENT, "ENOENT", false}, {EEXIST, "EEXIST", false}, {ENOTDIR, "ENOTDIR", false},
      {ENOSPC, "ENOSPC", false}, {EIO, "EIO", false},       {std::nullopt, "ENOTDIR", false},
  };
  const std::string root = "~/Library/Application Support/Adobe/Common/Plug-ins/7.0/MediaCore/" +
                           std::string(kVendorFolder);
  for (const auto& row : rows) {
    SCOPED_TRACE(row.code);
    auto failed = Probe(tl::unexpected(ProbeFailure{row.error_number}));
    // One answer is enough here, because without the privileged stage a failed probe ends the
    // check.
    auto without = check_with(aeft(false), paths_, probes({failed}));
    ASSERT_TRUE(without);
    // The "errno" member keeps the raw number even where the code is folded: the EPERM row expects
    // code "EACCES" beside the number and system text of EPERM.
    json expected_error = {
        {"code", row.code},
        {"errno", row.error_number ? json(*row.error_number) : json(nullptr)},
        {"message",
         "write: " + (row.error_number
                          ? base::os_error(*row.error_number)
                          : std::string("Adobe extension destination is not a directory"))},
        {"path", root},
        {"syscall", "write"}};
    // Comparing the whole object also proves that no further member, such as
    // "privilegedRepairAttempted", appears. "error" equals "initialError" because nothing was
    // retried.
    EXPECT_EQ(*without, (json{{"changedPaths", json::array()},
                              {"diagnostics", {{"d", 1}}},
                              {"error", expected_error},
                              {"initialError", expected_error},
                              {"ok", false},
                              {"path", root},
                              {"platform", "darwin"},
                              {"repairAttempted", false},
                              {"repaired", false},
                              {"retryAttempted", false}}));
    // A second answer is needed because the check probes again even when the repair itself fails;
    // rows that do not qualify leave it unused.
    auto with = check_with(aeft(true), paths_, probes({failed, failed}, fail(std::string("no"))));
    ASSERT_TRUE(with);
    EXPECT_EQ(with->contains("privilegedRepairAttempted"), row.privileged_stage);
  }
}

// The privileged stage with the real repair (every folder denied, so each is a target) behind a
// fake osascript, and the second probe answered by the test.
TEST_F(AccessCheck, PrivilegedStageOutcomes) {
  fs::create_directories(paths_.extension_root);
  auto denied = Probe(tl::unexpected(ProbeFailure{EACCES}));
  const std::string root = request::anonymize_path(paths_.extension_root);
  struct Row {
    const char* osascript;  // script body, or "" for a tool that cannot start
    bool second_passes;
    bool force;
    bool ok;
    const char* error_code;    // "" when no "error"
    const char* repair_error;  // "" when no "privilegedRepairError"
  };
  // Without force, the second probe decides: a cancelled prompt followed by a passing probe is a
  // success and the repair error is dropped. With force, the repair decides: the same cancelled
  // prompt yields "EPERM" even though the second probe passes.
  const std::vector<Row> rows = {
      {"exit 0\n", true, false, true, "", ""},
      {"exit 0\n", false, false, false, "EACCES", ""},
      {"exit 0\n", true, true, true, "", ""},
      {"echo 'User canceled.' >&2\nexit 1\n", true, false, true, "", ""},
      {"echo 'User canceled.' >&2\nexit 1\n", true, true, false, "EPERM", "User canceled."},
      {"echo 'User canceled.' >&2\nexit 1\n", false, false, false, "EACCES", "User canceled."},
      {"echo 'User canceled.' >&2\nexit 1\n", false, true, false, "EPERM", "User canceled."},
      {"", false, false, false, "EACCES", "failed to start the macOS Adobe repair prompt: "},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.osascript) + (row.second_passes ? " passes" : " fails") +
                 (row.force ? " forced" : ""));
    // The tool path starts out naming a file that does not exist, so a row with an empty script
    // exercises the failure to start. Other rows replace it with a script made executable for the
    // owner.
    system_tools::Paths tools;
    tools.osascript = dir_ / "missing-osascript";
    if (*row.osascript) {
      tools.osascript =
          dir_.write("osascript", std::string("#!/bin/sh\n") + row.osascript, fs::perms::owner_all);
    }
    system_tools::ScopedPaths scoped(tools);
    // The first answer is denied in each row, so the check always gets as far as the repair; only
    // the second answer varies.
    Operations ops = probes({denied, row.second_passes ? Probe() : denied});
    ops.privileged_repair = [](const paths::AdobeDirectoryPaths& p,
                               const std::vector<std::string>& names, bool force) {
      return privileged_repair::run_privileged_repair_with(
          [](const fs::path&, bool) { return false; }, false, p, names, force);
    };
    auto result = check_with(aeft(true, row.force), paths_, ops);
    ASSERT_TRUE(result);
    EXPECT_EQ((*result)["ok"], row.ok);
    // "repaired" must equal "ok" because the first probe never passes here, so any success came
    // after the repair stage.
    EXPECT_EQ((*result)["repaired"], row.ok);
    EXPECT_EQ((*result)["retryAttempted"], true);
    EXPECT_EQ((*result)["privilegedRepairAttempted"], true);
    // The first probe's error is kept even when the final "error" has become "EPERM".
    EXPECT_EQ((*result)["initialError"]["code"], "EACCES");
    if (*row.error_code)
      EXPECT_EQ((*result)["error"]["code"], row.error_code);
    else
      EXPECT_FALSE(result->contains("error"));
    if (*row.repair_error) {
      // Only the start of the text is compared, as the start failure goes on after its colon with
      // a reason that the table does not fix.
      EXPECT_EQ((*result)["privilegedRepairError"].get<std::string>().rfind(row.repair_error, 0),
                0U);
      EXPECT_TRUE(result->contains("diagnostics"));
    } else {
      EXPECT_FALSE(result->contains("privilegedRepairError"));
    }
    EXPECT_EQ(result->contains("diagnostics"), !row.ok);
    bool root_changed = false;
    for (const auto& p : (*result)["changedPaths"]) root_changed = root_changed || p == root;
    // The root counts as changed when the prompt succeeded, even if the second probe still fails,
    // and also when the check ends well after a cancelled prompt. A cancelled and forced run lists
    // nothing for it.
    EXPECT_EQ(root_changed, std::string(row.osascript).starts_with("exit 0") || row.ok);
  }
}

TEST_F(AccessCheck, RealProbeCreatesTheRootAndRefusesAFileInPlaceOfAFolder) {
  // The root does not exist yet at this point, so the first run also shows that an unprivileged
  // check creates it.
  auto req = aeft(false);
  req.folder_names = {"extensions", "plug-ins"};
  auto result = check_with(req, paths_, real_operations());
  ASSERT_TRUE(result);
  EXPECT_EQ((*result)["ok"], true);
  EXPECT_FALSE(result->contains("diagnostics"));
  EXPECT_TRUE(fs::is_directory(paths_.extension_root));
  EXPECT_TRUE(fs::is_empty(paths_.extension_root));  // probe folders removed again

  // The temporary stream is closed at the end of this statement, so the file is on disk before the
  // next check runs.
  std::ofstream(paths_.extension_root / "plug-ins") << "x";
  result = check_with(req, paths_, real_operations());
  ASSERT_TRUE(result);
  EXPECT_EQ((*result)["ok"], false);
  EXPECT_EQ((*result)["error"]["code"], "ENOTDIR");
  // The refusal comes from the check's own test of the file type and not from a failed system
  // call, hence a code but a null number.
  EXPECT_EQ((*result)["error"]["errno"], nullptr);
  EXPECT_EQ((*result)["error"]["message"], "write: Adobe extension destination is not a directory");
  EXPECT_FALSE(result->contains("privilegedRepairAttempted"));
}

// A link is described as itself and not followed: "executable" is false although the folder behind
// it has execute bits. A missing path still yields an object, with the failure inside it.
TEST_F(AccessCheck, DiagnosticsOfLinksMissingPathsAndModes) {
  fs::create_directories(dir_ / "folder");
  // The leading 4 is the set-user-ID bit; it shows that the reported mode keeps the special bits
  // as well as the nine permission bits.
  fs::permissions(dir_ / "folder", fs::perms(04755));
  fs::create_symlink(dir_ / "folder", dir_ / "link");
  auto link = diagnostics(dir_ / "link");
  EXPECT_EQ(link["kind"], "symlink");
  EXPECT_EQ(link["access"]["executable"], false);
  EXPECT_EQ(link["path"], "~/link");
  EXPECT_EQ(diagnostics(dir_ / "folder")["mode"], "04755");
  auto missing = diagnostics(dir_ / "missing");
  EXPECT_EQ(missing["exists"], false);
  EXPECT_EQ(missing["error"]["code"], "ENOENT");
  EXPECT_EQ(missing["error"]["syscall"], "metadata");
}

// HOME is used first and USERPROFILE only once HOME is unset; with neither, the text is returned
// unchanged. A second mention of the home folder in the same message stays in full.
TEST_F(AccessCheck, AnonymisesOnlyTheFirstHomeOccurrence) {
  auto home = dir_.path().string();
  EXPECT_EQ(request::anonymize_message(home + "/a " + home), "~/a " + home);
  base::env::ScopedOverride unset;
  unset.set("HOME", std::nullopt).set("USERPROFILE", "/p");
  EXPECT_EQ(request::anonymize_message("/p/q"), "~/q");
  unset.set("USERPROFILE", std::nullopt);
  EXPECT_EQ(request::anonymize_message("/p/q"), "/p/q");
}

TEST_F(AccessCheck, PreparesTheAfterEffectsFolder) {
  auto prepared = paths::ensure_aeft_host_setup_access();
  ASSERT_TRUE(prepared) << prepared.error();
  EXPECT_TRUE(fs::is_directory(*prepared / "extensions"));
  EXPECT_TRUE(fs::is_directory(*prepared / "plug-ins"));
  // The folder has to go before a link can take its name, and this call can remove it because it
  // is empty. The link is then refused even though it leads to a real directory.
  fs::remove(*prepared / "extensions");
  fs::create_directory(dir_ / "elsewhere");
  fs::create_symlink(dir_ / "elsewhere", *prepared / "extensions");
  EXPECT_EQ(paths::ensure_aeft_host_setup_access().error(),
            "Adobe extension subdirectory extensions is unsafe");
}

}  // namespace
}  // namespace vessa::adobe::access_check
