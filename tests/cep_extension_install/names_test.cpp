/*
 * Pins the rules that decide which extension folders may be touched and how their paths are
 * handled. Names and transaction ids are checked as plain text, first for form and then, for
 * folders, against the authorised set. The path cases build real trees and links in a temporary
 * directory to see how resolving and removal treat symbolic links. The last case sorts system
 * errors into lock errors and others.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <set>
#include <string>

#include <fmt/format.h>

#include "cep_extension_install/cep_extension_install.hpp"
#include "cep_fixture.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace cei = vessa::cep_extension_install;
namespace fs = std::filesystem;
using vessa::test::TempDir;

struct NameCase {
  std::string name;
  std::string format_error;      // empty: the format check passes
  std::string authorised_error;  // empty: authorised
};

// A malformed name gets the format error from both checks, so authorisation includes the format
// check. The limit is 255 bytes, and "..." passes the format because only "." and ".." are
// special. Matching is case-sensitive, a development name is refused even for a known tool, and a
// tool id without an environment is not enough.
TEST(CepNames, FolderNamesAndTheirAuthorisation) {
  const std::string invalid = "invalid Adobe extension folder name";
  const std::string unsupported = "unsupported Kestro Premiere Pro CEP extension";
  const NameCase cases[] = {
      {std::string(255, 'a'), "", unsupported},
      {std::string(256, 'a'), invalid, invalid},
      {"", invalid, invalid},
      {".", invalid, invalid},
      {"..", invalid, invalid},
      {"...", "", unsupported},
      {"io.kestro/staging", invalid, invalid},
      {"io.kestro staging", invalid, invalid},
      {"io.kestro.staging.main-manager\n", invalid, invalid},
      {"io.kestro.staging.main-manager", "", ""},
      {"io.kestro.production.main-manager", "", ""},
      {"io.kestro.development.main-manager", "", unsupported},
      {"IO.kestro.staging.main-manager", "", unsupported},
      {"io.kestro.Staging.main-manager", "", unsupported},
      {fmt::format("{}.staging", cei::tool_ids()[0]), "", ""},
      {fmt::format("{}.production", cei::tool_ids()[10]), "", ""},
      {fmt::format("{}.development", cei::tool_ids()[0]), "", unsupported},
      {std::string(cei::tool_ids()[0]), "", unsupported},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("name \"" + c.name + "\"");
    auto format = cei::validate_cep_extension_folder_name(c.name);
    EXPECT_EQ(format ? "" : format.error(), c.format_error);
    auto authorised = cei::validate_authorized_ppro_cep_extension_folder_name(c.name);
    EXPECT_EQ(authorised ? "" : authorised.error(), c.authorised_error);
    if (authorised) {
      EXPECT_EQ(*authorised, c.name);
    }
  }
}

TEST(CepNames, TwentyFourDistinctNamesAreAuthorised) {
  // The table above reads index 10, the last of these 11, so a shorter list would break that test
  // too.
  ASSERT_EQ(cei::tool_ids().size(), 11U);
  std::set<std::string> names;
  for (std::string env : {"production", "staging"}) {
    names.insert("io.kestro." + env + ".main-manager");
    for (auto tool : cei::tool_ids()) names.insert(fmt::format("{}.{}", tool, env));
  }
  // Two environments, each with the manager and 11 tools: 2 * (1 + 11) = 24. The set would fall
  // short if two names were equal.
  EXPECT_EQ(names.size(), 24U);
  for (const auto& name : names)
    EXPECT_TRUE(cei::validate_authorized_ppro_cep_extension_folder_name(name)) << name;
}

TEST(CepNames, TransactionIds) {
  // Length runs from 16 to 128, with letters, digits, "-" and "_" allowed. The rows with a point
  // or a space have 17 characters, so it is the character that fails them and not the length.
  const std::pair<std::string, bool> cases[] = {
      {std::string(15, 'a'), false}, {std::string(16, 'a'), true},
      {std::string(128, 'Z'), true}, {std::string(129, 'a'), false},
      {"0123456789abcdef-_", true},  {"0123456789abcdef.", false},
      {"0123456789abcdef ", false},  {"", false},
  };
  for (const auto& [id, valid] : cases) {
    auto checked = cei::validate_transaction_id(id);
    EXPECT_EQ(checked.has_value(), valid) << id;
    if (!checked) {
      EXPECT_EQ(checked.error(), "invalid CEP extension install transaction");
    }
  }
}

TEST(CepPaths, DirectChildrenOfTheRoot) {
  const std::string outside =
      "CEP extension path must be a direct child of the trusted extensions root";
  auto manager = std::string(vessa::test::cep::kManager);
  // Repeated separators and interior "." do not change the root's components.
  for (std::string root : {"/r/ext", "/r//ext", "/r/./ext", "/r/ext/"}) {
    // The staging and backup names are siblings of the installed folder, so they have to pass as
    // direct children as well.
    for (const auto& child : {manager, cei::staging_name(manager), cei::backup_name(manager)}) {
      auto path = cei::direct_child_path(root, child);
      ASSERT_TRUE(path) << root << " " << child << ": " << path.error();
      EXPECT_EQ(path->filename(), child);
    }
  }
  EXPECT_EQ(cei::direct_child_path("/r/ext", "a/b").error(), "invalid Adobe extension folder name");
  EXPECT_EQ(cei::direct_child_path("/r/ext", "..").error(), "invalid Adobe extension folder name");
  // "x" is a well-formed name, so here it is the empty root that fails, with the other error.
  EXPECT_EQ(cei::direct_child_path("", "x").error(), outside);
}

TEST(CepPaths, CanonicalFormWithAMissingTail) {
  TempDir dir;
  // The temporary directory may itself lie behind a link; the expected paths are built from its
  // resolved form.
  auto real = fs::canonical(dir.path());
  fs::create_directories(real / "target" / "inner");
  fs::create_directory_symlink(real / "target", real / "link");

  auto existing = cei::canonicalize_with_missing_tail(real / "link" / "inner");
  ASSERT_TRUE(existing) << existing.error();
  EXPECT_EQ(*existing, real / "target" / "inner");
  // Only the part that exists can be resolved: "link" becomes "target", and the missing
  // "new/file.txt" is appended as it stands.
  auto missing = cei::canonicalize_with_missing_tail(real / "link" / "new" / "file.txt");
  ASSERT_TRUE(missing) << missing.error();
  EXPECT_EQ(*missing, real / "target" / "new" / "file.txt");
  auto dotted = cei::canonicalize_with_missing_tail(real / "link" / "." / "inner" / "x");
  ASSERT_TRUE(dotted) << dotted.error();
  EXPECT_EQ(*dotted, real / "target" / "inner" / "x");

  // Relative paths whose first component does not exist: the current directory is not taken as
  // their ancestor. A trailing ".." does not cancel the missing component either.
  for (const fs::path& orphan : {fs::path("no-such-first-component-7f3a/child"), fs::path(""),
                                 fs::path("no-such-first-component-7f3a/..")}) {
    auto answered = cei::canonicalize_with_missing_tail(orphan);
    ASSERT_FALSE(answered) << orphan;
    EXPECT_EQ(answered.error(), "CEP extension path has no existing ancestor");
  }
}

// Links to the outside folder are placed both inside the tree and as the removal target itself. In
// each case the link goes and what it points to stays.
TEST(CepPaths, RemovalFollowsNoLink) {
  TempDir dir;
  auto outside = dir / "outside";
  vessa::test::cep::write_text(outside / "keep.txt", "kept");
  auto tree = dir / "tree";
  vessa::test::cep::write_text(tree / "a" / "b.txt", "x");
  fs::create_directory_symlink(outside, tree / "a" / "link");
  fs::create_directory_symlink(outside, dir / "top-link");

  // Nothing to remove counts as success, so a removal can be repeated.
  EXPECT_TRUE(cei::remove_tree_or_link(dir / "absent"));
  EXPECT_TRUE(cei::remove_tree_or_link(dir / "top-link"));
  // symlink_status looks at the link itself, so a link left behind would still be seen.
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "top-link")));
  EXPECT_TRUE(cei::remove_tree_or_link(tree));
  EXPECT_FALSE(fs::exists(fs::symlink_status(tree)));
  EXPECT_EQ(vessa::test::read_file(outside / "keep.txt"), "kept");

  auto present = cei::metadata_if_present(outside / "keep.txt");
  // Two levels: the outer result says the lookup worked, the inner one whether an entry is there.
  ASSERT_TRUE(present && *present);
  EXPECT_EQ((*present)->type, cei::EntryType::regular_file);
  EXPECT_EQ((*present)->size, 4U);
  auto absent = cei::metadata_if_present(outside / "gone");
  // A missing entry is a successful answer with nothing in it, not an error.
  ASSERT_TRUE(absent);
  EXPECT_FALSE(*absent);
}

TEST(CepPaths, LockErrors) {
  const std::pair<int, bool> cases[] = {{EBUSY, true},   {EACCES, true},  {EPERM, true},
                                        {ENOENT, false}, {ENOSPC, false}, {EXDEV, false},
                                        {EIO, false}};
  for (auto [code, locked] : cases)
    EXPECT_EQ(cei::is_cep_lock_error(cei::io_error(code)), locked) << code;
  // An error with code 0 carries only its own text and never counts as a lock, whatever it says.
  EXPECT_FALSE(cei::is_cep_lock_error(cei::IoError{0, "installed CEP extension leaf is unsafe"}));
}

}  // namespace
