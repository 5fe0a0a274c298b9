#include <gtest/gtest.h>

#include <cerrno>
#include <optional>
#include <set>
#include <string>
#include <tuple>

#include "cep_extension_install/coordinator/coordinator.hpp"
#include "cep_fixture.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace cei = vessa::cep_extension_install;
namespace fs = std::filesystem;
using cei::CepExtensionInstallCommitResult;
using Code = cei::CepExtensionInstallFailureCode;
using vessa::test::TempDir;
using vessa::test::cep::extension_version;
using vessa::test::cep::Fault;
using vessa::test::cep::FaultyOps;
using vessa::test::cep::kManager;
using vessa::test::cep::listing;
using vessa::test::cep::Op;
using vessa::test::cep::write_extension;
using vessa::test::cep::write_text;

const std::string kInProgress = "CEP extension activation is already in progress";
const std::string kUnknown = "unknown or expired CEP extension install transaction";

class CepTransaction : public ::testing::Test {
 protected:
  CepTransaction()
      : root(fs::canonical(dir.path()) / "extensions"),
        destination(root / kManager),
        staging(root / cei::staging_name(kManager)),
        backup(root / cei::backup_name(kManager)) {
    fs::create_directories(root);
  }

  cei::CepExtensionInstallCoordinator coordinator() {
    return cei::CepExtensionInstallCoordinator(root, faults.ops());
  }

  // Begins, and fills the candidate with `version`.
  std::string stage(cei::CepExtensionInstallCoordinator& c, const std::string& version) {
    auto begun = c.begin(kManager);
    EXPECT_TRUE(begun) << begun.error();
    if (!begun) return {};
    EXPECT_EQ(begun->staging_path, staging);
    EXPECT_FALSE(fs::exists(fs::symlink_status(staging)));
    write_extension(staging, version);
    return begun->transaction_id;
  }

  // Every entry of the root is the destination or one of its two siblings.
  void expect_only_siblings() {
    for (const auto& name : listing(root)) {
      EXPECT_TRUE(name == kManager || name == cei::staging_name(kManager) ||
                  name == cei::backup_name(kManager))
          << "stray entry " << name;
    }
  }

  TempDir dir;
  fs::path root, destination, staging, backup;
  FaultyOps faults;
};

struct CommitCase {
  std::string name;
  bool old_installed;
  std::vector<Fault> faults;                 // paths are filled from the names below
  std::optional<Code> code;                  // when the commit answers a result
  std::string error;                         // when it answers a text
  std::string destination, staging, backup;  // versions afterwards ("absent" when gone)
};

TEST_F(CepTransaction, CommitFailsAtEachStepLeavingOneWholeVersion) {
  enum Where { dest, stage_dir, back, manifest };
  struct Row {
    CommitCase c;
    std::vector<std::pair<Where, Fault>> at;
  };
  const auto f = [](Op op, int error, int skip = 0, int count = 1) {
    return Fault{op, {}, error, skip, count};
  };
  const Row rows[] = {
      {{"activates over the old version", true, {}, std::nullopt, "", "2", "absent", "absent"}, {}},
      {{"activates where nothing was", false, {}, std::nullopt, "", "2", "absent", "absent"}, {}},
      {{"manifest unreadable", true, {}, Code::invalid_candidate, "", "1", "absent", "absent"},
       {{manifest, f(Op::lstat, EIO)}}},
      {{"second validation pass fails",
        true,
        {},
        Code::invalid_candidate,
        "",
        "1",
        "absent",
        "absent"},
       {{manifest, f(Op::lstat, EIO, 1)}}},
      {{"destination locked", true, {}, Code::extension_locked, "", "1", "2", "absent"},
       {{dest, f(Op::lstat, EACCES)}}},
      {{"destination uninspectable", true, {}, Code::activation_failed, "", "1", "2", "absent"},
       {{dest, f(Op::lstat, EIO)}}},
      {{"backup uninspectable", true, {}, Code::activation_failed, "", "1", "2", "absent"},
       {{back, f(Op::lstat, EBUSY)}}},
      {{"moving aside busy", true, {}, Code::extension_locked, "", "1", "2", "absent"},
       {{dest, f(Op::rename, EBUSY)}}},
      {{"moving aside refused", true, {}, Code::extension_locked, "", "1", "2", "absent"},
       {{dest, f(Op::rename, EPERM)}}},
      {{"moving aside fails otherwise", true, {}, Code::activation_failed, "", "1", "2", "absent"},
       {{dest, f(Op::rename, EXDEV)}}},
      {{"first move in fails, retry succeeds", true, {}, std::nullopt, "", "2", "absent", "absent"},
       {{stage_dir, f(Op::rename, EIO)}}},
      {{"both moves in fail, old version back",
        true,
        {},
        Code::activation_failed,
        "",
        "1",
        "2",
        "absent"},
       {{stage_dir, f(Op::rename, EBUSY, 0, 2)}}},
      {{"both moves in fail, nothing was there",
        false,
        {},
        Code::activation_failed,
        "",
        "absent",
        "2",
        "absent"},
       {{stage_dir, f(Op::rename, EIO, 0, 2)}}},
      {{"rollback fails",
        true,
        {},
        std::nullopt,
        "CEP extension activation rollback failed; start a new installation attempt to recover",
        "absent",
        "2",
        "1"},
       {{stage_dir, f(Op::rename, EIO, 0, 2)}, {back, f(Op::rename, EIO)}}},
      {{"backup removal fails after activation", true, {}, std::nullopt, "", "2", "absent", "1"},
       {{back, f(Op::list, EACCES)}}},
  };
  for (const auto& row : rows) {
    const auto& c = row.c;
    SCOPED_TRACE(c.name);
    fs::remove_all(root);
    fs::create_directories(root);
    faults.clear();
    if (c.old_installed) write_extension(destination, "1");
    auto coord = coordinator();
    auto id = stage(coord, "2");
    for (auto [where, fault] : row.at) {
      fault.path = where == dest        ? destination
                   : where == stage_dir ? staging
                   : where == back      ? backup
                                        : staging / "CSXS" / "manifest.xml";
      faults.inject(fault);
    }
    auto committed = coord.commit(id);
    if (c.error.empty()) {
      ASSERT_TRUE(committed) << committed.error();
      EXPECT_EQ(committed->code, c.code);
    } else {
      ASSERT_FALSE(committed);
      EXPECT_EQ(committed.error(), c.error);
    }
    EXPECT_EQ(extension_version(destination), c.destination);
    EXPECT_EQ(extension_version(staging), c.staging);
    EXPECT_EQ(extension_version(backup), c.backup);
    expect_only_siblings();
    // Whatever the result, the install is forgotten.
    EXPECT_EQ(coord.commit(id).error(), kUnknown);

    // The next begin leaves one whole version in place and an empty staging path.
    faults.clear();
    auto again = coord.begin(kManager);
    ASSERT_TRUE(again) << again.error();
    std::string expected = c.destination == "absent" ? c.backup : c.destination;
    EXPECT_EQ(extension_version(destination), expected);
    EXPECT_EQ(listing(root), expected == "absent" ? std::set<std::string>{}
                                                  : std::set<std::string>{std::string(kManager)});
  }
}

TEST_F(CepTransaction, BeginRepairsOrRefusesWithoutReserving) {
  struct Row {
    std::string name;
    std::function<void()> arrange;
    std::optional<Fault> fault;
    std::string error;
  };
  const Row rows[] = {
      {"backup uninspectable", [&] { write_extension(destination, "1"); },
       Fault{Op::lstat, backup, EIO}, "CEP extension activation backup is unsafe"},
      {"backup is a file", [&] { write_text(backup, "x"); }, std::nullopt,
       "CEP extension activation backup is unsafe"},
      {"destination uninspectable", [&] {}, Fault{Op::lstat, destination, EACCES},
       "installed CEP extension leaf is unsafe"},
      {"destination is a link",
       [&] {
         write_extension(dir / "elsewhere", "1");
         fs::create_directory_symlink(dir / "elsewhere", destination);
       },
       std::nullopt, "installed CEP extension leaf is unsafe"},
      {"destination is a file", [&] { write_text(destination, "x"); }, std::nullopt,
       "installed CEP extension leaf is unsafe"},
      {"completed backup cannot be removed",
       [&] {
         write_extension(destination, "2");
         write_extension(backup, "1");
       },
       Fault{Op::remove, backup, EBUSY}, "could not clean completed CEP extension activation"},
      {"interrupted backup cannot be restored", [&] { write_extension(backup, "1"); },
       Fault{Op::rename, backup, EXDEV}, "could not restore interrupted CEP extension activation"},
      {"leftover candidate cannot be removed", [&] { write_extension(staging, "3"); },
       Fault{Op::remove, staging, EACCES},
       "could not prepare an empty CEP extension staging directory"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    fs::remove_all(root);
    fs::create_directories(root);
    faults.clear();
    row.arrange();
    if (row.fault) faults.inject(*row.fault);
    auto coord = coordinator();
    auto begun = coord.begin(kManager);
    ASSERT_FALSE(begun);
    EXPECT_EQ(begun.error(), row.error);
    EXPECT_TRUE(coord.pending().empty());
    if (row.fault) {
      // Nothing was reserved: without the fault the same folder begins.
      faults.clear();
      auto again = coord.begin(kManager);
      EXPECT_TRUE(again) << again.error();
    }
  }
}

TEST_F(CepTransaction, BeginClearsLeftoversAndRestoresAnInterruptedActivation) {
  auto coord = coordinator();
  // A leftover candidate of each kind goes; a link's target stays.
  write_text(dir / "target" / "keep.txt", "kept");
  for (const auto& leftover : std::vector<std::function<void()>>{
           [&] { write_extension(staging, "3"); }, [&] { write_text(staging, "x"); },
           [&] { fs::create_directory_symlink(dir / "target", staging); }}) {
    leftover();
    auto begun = coord.begin(kManager);
    ASSERT_TRUE(begun) << begun.error();
    EXPECT_FALSE(fs::exists(fs::symlink_status(staging)));
    ASSERT_TRUE(coord.abort(begun->transaction_id));
  }
  EXPECT_EQ(vessa::test::read_file(dir / "target" / "keep.txt"), "kept");

  // Old version moved aside and nothing in its place: it comes back.
  write_extension(backup, "1");
  auto begun = coord.begin(kManager);
  ASSERT_TRUE(begun) << begun.error();
  EXPECT_EQ(extension_version(destination), "1");
  EXPECT_EQ(listing(root), std::set<std::string>{std::string(kManager)});
  EXPECT_EQ(begun->transaction_id.size(), 36U);
  auto json = cei::to_json(*begun);
  EXPECT_EQ(json.dump(), nlohmann::json({{"stagingPath", staging.string()},
                                         {"transactionId", begun->transaction_id}})
                             .dump());
}

// An extraction into the candidate that was killed leaves its staging and backup siblings in the
// extensions root, where Premiere Pro sees them; the next begin removes exactly those.
TEST_F(CepTransaction, BeginRemovesTheSiblingsOfAKilledExtractionIntoTheCandidate) {
  const std::string candidate = "." + cei::staging_name(kManager);
  const std::string uuid = "0b5e3a52-8f0c-4d5e-9a61-2f3c4d5e6f70";
  write_extension(root / (candidate + ".extract-" + uuid), "2");
  write_extension(root / (candidate + ".backup-" + uuid), "1");
  const std::set<std::string> foreign = {candidate + ".extract-not-an-id", ".other.backup-" + uuid,
                                         "io.kestro.example"};
  for (const auto& name : foreign) write_extension(root / name, "9");
  auto coord = coordinator();
  auto begun = coord.begin(kManager);
  ASSERT_TRUE(begun) << begun.error();
  EXPECT_EQ(listing(root), foreign);
}

TEST(CepCommitResult, Words) {
  const std::tuple<Code, std::string, std::string> rows[] = {
      {Code::activation_failed, "activationFailed", "ActivationFailed"},
      {Code::extension_locked, "extensionLocked", "ExtensionLocked"},
      {Code::invalid_candidate, "invalidCandidate", "InvalidCandidate"},
  };
  for (const auto& [code, word, debug] : rows) {
    EXPECT_EQ(cei::json_word(code), word);
    EXPECT_EQ(cei::debug_text(code), debug);
    EXPECT_EQ(cei::to_json(CepExtensionInstallCommitResult{code}).dump(),
              R"({"code":")" + word + R"(","status":"failed"})");
  }
}

TEST_F(CepTransaction, OneInstallPerDestination) {
  auto coord = coordinator();
  auto first = coord.begin(kManager);
  ASSERT_TRUE(first);
  EXPECT_EQ(coord.begin(kManager).error(),
            "a CEP extension installation is already in progress for this extension");
  // Another folder is independent.
  EXPECT_TRUE(coord.begin("io.kestro.staging.main-manager"));
  ASSERT_TRUE(coord.abort(first->transaction_id));
  EXPECT_TRUE(coord.begin(kManager));
}

TEST_F(CepTransaction, CommitRefusals) {
  auto coord = coordinator();
  write_extension(destination, "1");
  // A missing manifest is an invalid candidate; the candidate goes, the id is forgotten.
  auto begun = coord.begin(kManager);
  ASSERT_TRUE(begun);
  write_text(staging / "index.js", "x");
  EXPECT_EQ(coord.commit(begun->transaction_id).value(),
            CepExtensionInstallCommitResult{Code::invalid_candidate});
  EXPECT_FALSE(fs::exists(staging));
  EXPECT_EQ(coord.commit(begun->transaction_id).error(), kUnknown);

  // A stale backup that appeared after begin: nothing moves.
  auto id = stage(coord, "2");
  write_extension(backup, "0");
  EXPECT_EQ(coord.commit(id).value(), CepExtensionInstallCommitResult{Code::activation_failed});
  EXPECT_EQ(extension_version(destination), "1");
  EXPECT_EQ(extension_version(staging), "2");
  EXPECT_EQ(extension_version(backup), "0");

  // A live renderer change holds commit, abort and reset off until it ends.
  id = stage(coord, "2");
  const std::set<std::string> staged{std::string(kManager), cei::staging_name(kManager)};
  EXPECT_EQ(listing(root), staged);
  auto permit = coord.acquire_renderer_mutation(staging / "index.js");
  ASSERT_TRUE(permit && *permit);
  EXPECT_EQ(coord.commit(id).error(), kInProgress);
  EXPECT_EQ(coord.abort(id).error(), kInProgress);
  EXPECT_EQ(coord.reset(id).error(), kInProgress);
  coord.release_renderer_mutation(**permit);
  EXPECT_EQ(cei::to_json(coord.commit(id).value()).dump(), R"({"status":"activated"})");
  EXPECT_EQ(extension_version(destination), "2");
}

TEST_F(CepTransaction, AbortAndReset) {
  auto coord = coordinator();
  EXPECT_TRUE(coord.abort("0123456789abcdef0123"));
  EXPECT_EQ(coord.reset("0123456789abcdef0123").error(), kUnknown);

  auto id = stage(coord, "2");
  ASSERT_TRUE(coord.reset(id));
  EXPECT_FALSE(fs::exists(staging));
  EXPECT_EQ(coord.pending().count(id), 1U);
  EXPECT_EQ(cei::to_json(coord.commit(id).value()).dump(),
            R"({"code":"invalidCandidate","status":"failed"})");
  EXPECT_TRUE(coord.abort(id));  // already forgotten

  id = stage(coord, "2");
  faults.inject({Op::remove, staging / "index.js", EACCES});
  EXPECT_EQ(coord.reset(id).error(), "could not reset CEP extension candidate");
  EXPECT_EQ(coord.pending().count(id), 1U);
  faults.inject({Op::lstat, staging, EIO});
  EXPECT_EQ(coord.abort(id).error(), "could not remove CEP extension candidate");
  EXPECT_TRUE(coord.pending().empty());
  EXPECT_EQ(coord.commit(id).error(), kUnknown);
}

// An abandoned install goes at once when no page change works in its candidate, else when the
// last one ends, and its candidate with it; until then it stays pending and the candidate whole.
TEST_F(CepTransaction, AnAbandonedInstallGoesWhenItsLastPageChangeEnds) {
  for (int live : {0, 2}) {
    SCOPED_TRACE(live);
    auto coord = coordinator();
    auto id = stage(coord, "2");
    std::vector<std::string> permits;
    for (int i = 0; i < live; ++i) {
      auto permit = coord.acquire_renderer_mutation(staging / "index.js");
      ASSERT_TRUE(permit && *permit);
      permits.push_back(**permit);
    }
    coord.abandon(id);
    for (const auto& permit : permits) {
      EXPECT_EQ(coord.pending().count(id), 1U);
      EXPECT_EQ(extension_version(staging), "2");
      coord.release_renderer_mutation(permit);
    }
    EXPECT_TRUE(coord.pending().empty());
    EXPECT_FALSE(fs::exists(staging));
    EXPECT_TRUE(coord.begin(kManager)) << "the destination is free again";
  }
}

}  // namespace
