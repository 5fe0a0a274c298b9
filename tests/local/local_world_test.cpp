// The loopback world `kestro-vessa-local` and the start-up tests run the shell against: the
// shell's own resource rules accept what it serves, end to end, under the build's names.
#include "local/local_world.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "base/env.hpp"
#include "node_runtime/node_runtime.hpp"
#include "resources/activation.hpp"
#include "resources/artifact.hpp"
#include "resources/compute_prepare.hpp"
#include "resources/signature.hpp"
#include "resources/v3_native.hpp"
#include "support/temp_dir.hpp"

namespace vessa::test::local {
namespace {

class LocalWorldTest : public ::testing::Test {
 protected:
  void TearDown() override { vessa::resources::signature::reset_active_state_for_testing(); }

  LocalWorld world;
  net::ScopedSettings net_settings{world.net_settings()};
  vessa::resources::ScopedSettings resource_settings{world.resources_settings()};
  TempDir data;
  base::env::ScopedOverride env{"KESTRO_USER_DATA_DIR", data.path().string()};
};

TEST_F(LocalWorldTest, TheShellsResourceRulesAcceptTheDocumentAndEveryArtifactItNeeds) {
  auto cache = vessa::resources::activation::sync_manifest_from_env({});
  ASSERT_TRUE(cache) << cache.error().message();
  auto active = vessa::resources::signature::active_core_v3_document();
  ASSERT_TRUE(active && *active);
  EXPECT_EQ((*active)->document, world.document());

  // The three native artifacts of the shell's target download to their declared digests.
  auto manifests =
      vessa::resources::v3_native::app_resource_v3_native_manifests(world.document(), true);
  ASSERT_TRUE(manifests) << manifests.error().message();
  std::set<std::string> services;
  for (const auto& m : *manifests) {
    if (m.target != "macos-x64") continue;
    services.insert(m.service);
    auto target = data.path() / m.service;
    auto downloaded = vessa::resources::artifact::download_verified_artifact(
        m.url, m.size, m.sha256, target, true, true);
    EXPECT_TRUE(downloaded) << m.service << ": " << downloaded.error().message();
  }
  EXPECT_EQ(services, (std::set<std::string>{"host-server", "compute-router", "node-sidecar"}));

  auto node =
      node_runtime::ensure_node_runtime([](std::string_view, std::uint64_t, std::uint64_t) {});
  ASSERT_TRUE(node) << node.error().message();
  struct stat st {};
  ASSERT_EQ(::stat(node->c_str(), &st), 0);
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
  world.stop_front();
  net::ClientOptions quick;
  quick.connect_timeout = std::chrono::milliseconds(2000);
  auto down = net::Client(quick).get(kFrontUrl);
  ASSERT_FALSE(down);
  EXPECT_EQ(down.error().kind, net::ErrorKind::connect) << down.error().message;
}

}  // namespace
}  // namespace vessa::test::local
