#include <gtest/gtest.h>

#include <csignal>
#include <set>
#include <string>

#include "cep_extension_install/coordinator/coordinator.hpp"
#include "cep_fixture.hpp"
#include "support/child.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace cei = vessa::cep_extension_install;
namespace fs = std::filesystem;
using namespace vessa::test::cep;

// A process killed at each rename of a commit leaves the old or the new extension whole, and the
// next begin of that folder puts exactly one whole version in place.
TEST(CepCommitCrash, TheNextBeginRestoresAfterAKillAtEachRename) {
  struct Row {
    int renames_before_kill;
    std::string after_begin;
  };
  const Row rows[] = {{0, "1"}, {1, "1"}, {2, "2"}};
  for (const auto& row : rows) {
    SCOPED_TRACE("killed after " + std::to_string(row.renames_before_kill) + " renames");
    vessa::test::TempDir dir;
    auto root = fs::canonical(dir.path()) / "extensions";
    auto destination = root / kManager;
    write_extension(destination, "1");
    auto outcome = vessa::test::run_child({vessa::test::test_program("cep_commit_victim").string(),
                                           root.string(), std::to_string(row.renames_before_kill)});
    ASSERT_EQ(outcome.term_signal, SIGKILL) << outcome.err;

    // Before any repair each sibling holds a whole version or nothing.
    for (const auto& name : listing(root)) {
      EXPECT_NE(extension_version(root / name), "torn") << name;
    }
    cei::CepExtensionInstallCoordinator coordinator(root);
    auto begun = coordinator.begin(kManager);
    ASSERT_TRUE(begun) << begun.error();
    EXPECT_EQ(extension_version(destination), row.after_begin);
    EXPECT_EQ(listing(root), std::set<std::string>{std::string(kManager)});
  }
}

}  // namespace
