// The loopback world `kestro-vessa-local` and the start-up tests run the shell against: the
// shell's own resource rules accept what it serves, end to end, under the build's names.
#include "local/local_world.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fstream>
#include <regex>

#include "base/env.hpp"
#include "node_runtime/node_runtime.hpp"
#include "resources/activation.hpp"
#include "resources/artifact.hpp"
#include "resources/compute_prepare.hpp"
#include "resources/signature.hpp"
#include "resources/v3_native.hpp"
#include "support/temp_dir.hpp"
#include "updater/cycle.hpp"

namespace vessa::test::local {
namespace {

// Members are built in declaration order and destroyed in reverse. `world` has to come first
// because both settings objects are made from its running servers' ports and its signing key, and
// it outlives them. `data` has to precede `env`, which takes its path.
class LocalWorldTest : public ::testing::Test {
 protected:
  // The first test leaves an active document behind, and this state is not a fixture member, so it
  // is reset here, while the world still exists. It also runs after a failed ASSERT.
  void TearDown() override { vessa::resources::signature::reset_active_state_for_testing(); }

  LocalWorld world;
  net::ScopedSettings net_settings{world.net_settings()};
  vessa::resources::ScopedSettings resource_settings{world.resources_settings()};
  TempDir data;
  base::env::ScopedOverride env{"KESTRO_USER_DATA_DIR", data.path().string()};
};

TEST_F(LocalWorldTest, TheShellsResourceRulesAcceptTheDocumentAndEveryArtifactItNeeds) {
  // This has to run first: the runtime and task bundle steps below are handed no document.
  auto cache = vessa::resources::activation::sync_manifest_from_env({});
  ASSERT_TRUE(cache) << cache.error().message();
  auto active = vessa::resources::signature::active_core_v3_document();
  ASSERT_TRUE(active && *active);
  // JSON values are compared, not text, so whitespace and key order play no part.
  EXPECT_EQ((*active)->document, world.document());

  // The three native artifacts of the shell's target download to their declared digests.
  auto manifests =
      vessa::resources::v3_native::app_resource_v3_native_manifests(world.document(), true);
  ASSERT_TRUE(manifests) << manifests.error().message();
  std::set<std::string> services;
  for (const auto& m : *manifests) {
    // The world serves bytes with matching sizes and digests for this target only; another
    // target's path would get a 404.
    if (m.target != "macos-x64") continue;
    services.insert(m.service);
    auto target = data.path() / m.service;
    auto downloaded = vessa::resources::artifact::download_verified_artifact(
        m.url, m.size, m.sha256, target, true, true);
    EXPECT_TRUE(downloaded) << m.service << ": " << downloaded.error().message();
  }
  // Without this check, a manifest list with no match would pass the loop untested. Two names have
  // slots of their own; the sidecar comes from the compute router's metadata.
  EXPECT_EQ(services, (std::set<std::string>{"host-server", "compute-router", "node-sidecar"}));

  auto node =
      node_runtime::ensure_node_runtime([](std::string_view, std::uint64_t, std::uint64_t) {});
  ASSERT_TRUE(node) << node.error().message();
  struct stat st {};
  ASSERT_EQ(::stat(node->c_str(), &st), 0);
  // The runtime is served as gzip, which carries no file mode, so the execute bit must be set
  // locally.
  EXPECT_NE(st.st_mode & S_IXUSR, 0u);

  auto bundles = vessa::resources::compute_prepare::prepare_compute_task_bundles();
  ASSERT_TRUE(bundles) << bundles.error().message();
  EXPECT_NE(bundles->configs.find("\"scope\":\"tasks\""), std::string::npos) << bundles->configs;
}

TEST_F(LocalWorldTest, TheFrontAnswersUnderItsOwnNameUntilItIsStopped) {
  auto page = net::Client().get(kFrontUrl);
  ASSERT_TRUE(page) << page.error().message;
  EXPECT_EQ(page->status(), 200);
  EXPECT_EQ(page->read_to_end(1 << 20), std::string(kFrontPage));
  // The page is read in full before the front stops, so its body cannot be cut short.
  world.stop_front();
  net::ClientOptions quick;
  quick.connect_timeout = std::chrono::milliseconds(2000);
  auto down = net::Client(quick).get(kFrontUrl);
  ASSERT_FALSE(down);
  // The kind separates a refused connection from a front that answers with an error status.
  EXPECT_EQ(down.error().kind, net::ErrorKind::connect) << down.error().message;
}

// The shell's own feed check and package download against the world's release feed, for an
// application installed at 2.4.0: the release it runs is no update; an offered release is, and
// its package downloads as it is on disk, unless the storage damages it.
TEST_F(LocalWorldTest, TheShellsFeedCheckFindsTheOfferedReleaseAndItsPackageVerifiesUnlessDamaged) {
  (void)data.write("app/kestro-package.json",
                   R"({"id":"io.kestro.vessa","version":"2.4.0","channel":"vessa"})");
  updater::cycle::FeedCheckSeams seams;
  seams.locator = update_framework::Locator{data / "app/kestro", std::nullopt};
  auto check = [&] {
    return updater::cycle::check_core_velopack_feed(kCoreApiOrigin, "io.kestro", "osx-x64",
                                                    "stable", updater::FeedRuntime::Vessa,
                                                    std::nullopt, seams);
  };
  // This check has to precede the first `offer_release`, since an offer cannot be withdrawn. Until
  // then the feed echoes the caller's `localVersion`, so 2.4.0 is compared with 2.4.0.
  auto running = check();
  ASSERT_TRUE(running) << running.error().display();
  EXPECT_TRUE(std::holds_alternative<update_framework::NoUpdateAvailable>(running->check));

  // Longer than one 65536-byte chunk, so damage falls inside a later one: the middle byte, 150000,
  // is at index 18928 of the chunk starting at 131072, where 'p' (0x70) becomes 0x2a.
  const std::string package(300'000, 'p');
  const auto file = data.write("Kestro-2.5.0-full.nupkg", package);
  const struct Row {
    bool damaged;
    const char* error;  // none: the download verifies
  } rows[] = {{false, nullptr},
              {true,
               "Velopack package checksum does not match the release feed for "
               "Kestro-[0-9a-f]{32}-full\\.nupkg"}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.damaged ? "damaged" : "as it is");
    // The digests are taken from the intact file in both rows, so the feed check succeeds either
    // way and only the download can differ.
    world.offer_release({"2.5.0", file, row.damaged});
    auto offered = check();
    ASSERT_TRUE(offered) << offered.error().display();
    auto* available = std::get_if<update_framework::UpdateAvailable>(&offered->check);
    ASSERT_NE(available, nullptr);
    EXPECT_EQ(available->update.target_full_release.version, "2.5.0");
    auto downloaded = offered->manager->download_updates(available->update, std::nullopt);
    const auto local = offered->manager->package_path(available->update);
    if (!row.error) {
      ASSERT_TRUE(downloaded) << downloaded.error().display();
      std::ifstream in(local, std::ios::binary);
      EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), package);
    } else {
      ASSERT_FALSE(downloaded);
      // The pattern must match the whole message. The 32 hex digits stand where the feed's file
      // name has the version.
      EXPECT_TRUE(std::regex_match(downloaded.error().display(), std::regex(row.error)))
          << downloaded.error().display();
      // A package that fails its checksum must not remain at the path where a verified one would
      // be found.
      EXPECT_FALSE(std::filesystem::exists(local));
    }
  }
}

}  // namespace
}  // namespace vessa::test::local
