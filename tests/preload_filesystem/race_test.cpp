// A link swapped in after the policy's check and before the work must never let a change land
// outside where the policy allowed it.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "../preload_paths/fixture.hpp"
#include "preload/filesystem/filesystem.hpp"

namespace vessa::preload::filesystem {
namespace {

namespace fs = std::filesystem;
using test_fixture::PolicyWorld;

// The page names allowed/dir/...; between check and work, dir becomes a link to the resources
// root (which the policy forbids the page to change).
class SwappedLink : public ::testing::Test {
 protected:
  void SetUp() override {
    allowed = w.outside / "allowed";
    fs::create_directories(allowed / "dir" / "sub");
    std::ofstream(allowed / "dir" / "sub" / "f") << "x";
    fs::create_directories(w.root / "sub");
    std::ofstream(w.root / "sub" / "f") << "precious";
    set_after_checks_hook_for_testing([this] {
      fs::rename(allowed / "dir", allowed / "moved");
      fs::create_symlink(w.root, allowed / "dir");
    });
  }
  void TearDown() override { set_after_checks_hook_for_testing(nullptr); }
  void expect_root_untouched() {
    EXPECT_EQ(test::read_file(w.root / "sub" / "f"), "precious");
    EXPECT_FALSE(fs::exists(w.root / "new"));
    EXPECT_FALSE(fs::exists(w.root / "sub" / "new"));
  }
  PolicyWorld w;
  fs::path allowed;
};

TEST_F(SwappedLink, WriteFails) {
  auto answer = fs_command("writeFileSync", {(allowed / "dir" / "sub" / "f").string(), "evil"});
  ASSERT_FALSE(answer);
  EXPECT_NE(answer.error().find("(os error"), std::string::npos) << answer.error();
  expect_root_untouched();
}

TEST_F(SwappedLink, WriteOfANewFileFails) {
  auto answer = fs_command("writeFileSync", {(allowed / "dir" / "new" / "f").string(), "evil"});
  ASSERT_FALSE(answer);
  expect_root_untouched();
}

TEST_F(SwappedLink, MkdirFails) {
  ASSERT_FALSE(fs_command("mkdirSync", {(allowed / "dir" / "sub" / "new").string()}));
  expect_root_untouched();
}

TEST_F(SwappedLink, CopyFails) {
  std::ofstream(w.outside / "source") << "evil";
  ASSERT_FALSE(fs_command(
      "copyFileSync", {(w.outside / "source").string(), (allowed / "dir" / "sub" / "f").string()}));
  expect_root_untouched();
}

TEST_F(SwappedLink, RecursiveRemovalThroughTheParentFails) {
  ASSERT_FALSE(fs_command("rmSync", {(allowed / "dir" / "sub").string()}));
  expect_root_untouched();
  EXPECT_TRUE(fs::exists(w.root / "sub" / "f"));
}

TEST_F(SwappedLink, RecursiveRemovalOfTheLeafRemovesOnlyTheLink) {
  // rmSync of allowed/dir itself: the swapped-in link is removed, never its target.
  ASSERT_TRUE(fs_command("rmSync", {(allowed / "dir").string()}));
  EXPECT_FALSE(fs::exists(allowed / "dir"));
  expect_root_untouched();
}

// A removal running while another thread keeps swapping a sub-folder for a link to the root:
// whatever interleaving happens, nothing below the root goes.
TEST(ConcurrentSwap, RemovalNeverCrossesALink) {
  PolicyWorld w;
  fs::create_directories(w.root / "sub");
  std::ofstream(w.root / "sub" / "f") << "precious";
  for (int round = 0; round < 50; ++round) {
    fs::path tree = w.outside / ("tree" + std::to_string(round));
    for (int i = 0; i < 20; ++i) {
      fs::create_directories(tree / std::to_string(i) / "x");
      std::ofstream(tree / std::to_string(i) / "x" / "f") << "y";
    }
    std::thread swapper([&] {
      for (int i = 0; i < 20; ++i) {
        std::error_code ignored;
        fs::path victim = tree / std::to_string(i);
        fs::rename(victim, tree / ("gone" + std::to_string(i)), ignored);
        fs::create_symlink(w.root, victim, ignored);
      }
    });
    (void)fs_command("rmSync", {tree.string()});
    swapper.join();
    ASSERT_EQ(test::read_file(w.root / "sub" / "f"), "precious") << "round " << round;
  }
}

}  // namespace
}  // namespace vessa::preload::filesystem
