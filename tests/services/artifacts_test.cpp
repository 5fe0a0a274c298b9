/*
 * Checks how service artifacts are found in a manifest, cached on disk and verified. A fake
 * resource set supplies manifests and counts downloads, so the tests can tell a reused file from a
 * new fetch. The file name comes from service, version and target, and a cached file is reused
 * only when its content verifies. Resolving comes before the signature check in
 * prepare_runtime_artifact, so a file may be cached even though preparing it fails.
 */
#include "services/artifacts.hpp"

#include <gtest/gtest.h>

#include "fake_resources.hpp"

namespace vessa::services {
namespace {

namespace fs = std::filesystem;

TEST(CacheNames, SafeVersion) {
  EXPECT_EQ(safe_version("1.2.3-beta.4"), "1.2.3-beta.4");
  EXPECT_EQ(safe_version("1.0.0+build 7"), "1.0.0_build_7");
  // Replacement works per character, not per byte: the two-byte letter and the four-byte emoji
  // give one underscore each.
  EXPECT_EQ(safe_version("v\xC3\xA9\xF0\x9F\x98\x80"), "v__");
  ServiceManifest m{"node-sidecar", "2+x", "macos-x64", "", 0, "", ""};
  EXPECT_EQ(cache_file_name(m, ".cjs"), "node-sidecar-2_x-macos-x64.cjs");
}

// Member order matters: the directory must exist before the resources and the source files that
// are placed in it.
struct ArtifactFixture : ::testing::Test {
  test::TempDir dir;
  test::FakeResources resources{dir / "services"};
  fs::path source_a = dir.write("a.bin", "first artifact");
  fs::path source_b = dir.write("b.bin", "second artifact, longer");
};

TEST_F(ArtifactFixture, CachedCopyIsReusedOnlyWhenItVerifies) {
  auto m = resources.add("host-server", source_a, "1.0+1");
  auto path = resolve_resource(resources, "2.4.0", "host-server", "");
  ASSERT_TRUE(path) << path.error();
  EXPECT_EQ(*path, dir / "services" / "host-server-1.0_1-macos-x64");
  EXPECT_EQ(resources.downloads, 1);
  ASSERT_TRUE(resolve_resource(resources, "2.4.0", "host-server", ""));
  EXPECT_EQ(resources.downloads, 1);
  // A version differing only in an unsafe character shares the file; the digest decides.
  dir.write("services/host-server-1.0_1-macos-x64", "tampered");
  // The manifest is unchanged but the file no longer matches it, so the next resolve has to
  // download again and overwrite the altered copy.
  resources.replace_manifests({m});
  ASSERT_TRUE(resolve_resource(resources, "2.4.0", "host-server", ""));
  EXPECT_EQ(resources.downloads, 2);
  EXPECT_EQ(test::read_file(*path), "first artifact");
  EXPECT_TRUE(verify_packaged_resource(resources, "2.4.0", "host-server", *path));
}

TEST_F(ArtifactFixture, FailureTexts) {
  resources.add("host-server", source_a);
  auto second = resources.add("host-server", source_b);  // never used: the first one wins
  auto http = resources.add("compute-router", source_a);
  http.url = "http://cdn.kestro.example/compute-router";
  auto keyless = resources.add("node-sidecar", source_a);
  keyless.key_id = "other-key";
  ServiceManifest wrong_target = http;
  wrong_target.service = "host-server-arm";
  wrong_target.target = "macos-arm64";
  // The values returned by add are copies, so their edits take effect only through this call. The
  // order counts as well: the first host-server entry is the one used, and the second must stay
  // behind it.
  resources.replace_manifests(
      {resources.active_native_manifests()->at(0), second, http, keyless, wrong_target});

  auto host = resolve_resource(resources, "2.4.0", "host-server", "");
  ASSERT_TRUE(host);
  EXPECT_EQ(test::read_file(*host), "first artifact");
  EXPECT_EQ(resolve_resource(resources, "2.4.0", "compute-router", "").error(),
            "failed to cache compute-router artifact: invalid resource manifest: packaged "
            "resources must use HTTPS");
  EXPECT_EQ(resolve_resource(resources, "2.4.0", "host-server-arm", "").error(),
            "manifest has no host-server-arm artifact for target macos-x64");
  // Verifying reports a missing target in different words from resolving, so the two texts are
  // pinned separately.
  EXPECT_EQ(verify_packaged_resource(resources, "2.4.0", "host-server-arm", *host).error(),
            "manifest does not contain host-server-arm for target macos-x64");
  auto sidecar = prepare_runtime_artifact(resources, "2.4.0", "node-sidecar");
  ASSERT_FALSE(sidecar);
  EXPECT_EQ(sidecar.error(),
            "resource signature error: packaged Vessa only trusts Core App Resources V3");
  // The file was cached under its ".cjs" name by the resolve step all the same.
  EXPECT_TRUE(fs::exists(dir / "services" / "node-sidecar-1.0.0-macos-x64.cjs"));
  EXPECT_EQ(prepare_runtime_artifact(resources, "2.4.0", "compute").error(),
            "unknown runtime artifact: compute");

  resources.too_new.insert("host-server");
  // With the cached copy gone, the check below can show that the version refusal came before a
  // download.
  fs::remove(*host);
  EXPECT_EQ(resolve_resource(resources, "2.4.0", "host-server", "").error(),
            "invalid resource manifest: host-server 1.0.0 requires app version >= 9.0.0");
  EXPECT_FALSE(fs::exists(*host));
  // The service is still marked as too new, so this text also shows that a missing document is
  // reported first.
  resources.no_document = true;
  EXPECT_EQ(resolve_resource(resources, "2.4.0", "host-server", "").error(),
            "invalid resource manifest: no active App Resources V3 document is available");
}

TEST_F(ArtifactFixture, HttpManifestWithAGoodCachedFileNeedsNoDownload) {
  auto m = resources.add("compute-router", source_a);
  m.url = "http://cdn.kestro.example/compute-router";
  resources.replace_manifests({m});
  // The content equals the source the manifest was made from, so it verifies. The HTTPS rule
  // concerns downloading, and none is needed here.
  dir.write("services/compute-router-1.0.0-macos-x64", "first artifact");
  auto path = prepare_runtime_artifact(resources, "2.4.0", "compute-router");
  ASSERT_TRUE(path) << path.error();
  EXPECT_EQ(resources.downloads, 0);
}

}  // namespace
}  // namespace vessa::services
