// One download per catalog entry, its name and digest, and the test that downloads are intact.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "crypto/crypto.hpp"
#include "host_setup_resources/downloads.hpp"
#include "host_setup_resources/world.hpp"

namespace vessa::host_setup_resources {
namespace {

using test_world::read;
using test_world::World;
using test_world::write;
namespace fs = std::filesystem;

TEST(Downloads, ArchiveNameBindsIdVersionAndUrl) {
  const NativeHostResource base{
      "ppro-main-manager", "https://cdn.kestro.example/a.zip", "1.2.3", {}};
  // The name is the SHA-256 of id, version and URL joined by NUL bytes. The separator keeps
  // neighbours apart: id a1 with version 2 and id a with version 12 would otherwise give the same
  // text. The NULs are appended as characters because a literal is cut at its first NUL when it
  // becomes a string.
  const std::string key =
      std::string("ppro-main-manager") + '\0' + "1.2.3" + '\0' + "https://cdn.kestro.example/a.zip";
  EXPECT_EQ(archive_file_name(base), crypto::sha256_hex(key) + ".archive");
  auto other_url = base;
  other_url.url = "https://cdn.kestro.example/b.zip";
  auto other_version = base;
  other_version.version = "1.2.4";
  EXPECT_NE(archive_file_name(other_url), archive_file_name(base));
  EXPECT_NE(archive_file_name(other_version), archive_file_name(base));
  EXPECT_NE(archive_file_name(other_url), archive_file_name(other_version));
}

TEST(Downloads, RepeatOverwritesAndValidityFollowsTheBytes) {
  World w;
  const NativeHostResource resource{"ppro-main-manager", w.serve("/m.zip", "first"), "1", {}};
  const fs::path folder = w.setup_root() / "ppro";
  auto one = download_resource(resource, folder);
  ASSERT_TRUE(one) << one.error();
  EXPECT_EQ(one->path, folder / archive_file_name(resource));
  EXPECT_EQ(one->sha256, crypto::sha256_hex("first"));
  EXPECT_EQ(one->version, "1");
  // Same path, so the resource keeps its URL and with it its file name, and the second download
  // has to replace the first file.
  w.serve("/m.zip", "second");
  auto two = download_resource(resource, folder);
  ASSERT_TRUE(two) << two.error();
  EXPECT_EQ(two->path, one->path);
  EXPECT_EQ(read(two->path), "second");
  // A repeat neither adds a second archive nor leaves a temporary file.
  EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 1);

  EXPECT_TRUE(prepared_resources_are_valid({}));
  EXPECT_TRUE(prepared_resources_are_valid({*two}));
  EXPECT_FALSE(prepared_resources_are_valid({*two, *one}));  // the first record's digest is stale
  write(two->path, "secone");                                // same size, other bytes
  EXPECT_FALSE(prepared_resources_are_valid({*two}));
  fs::remove(two->path);
  EXPECT_FALSE(prepared_resources_are_valid({*two}));
  // A folder at the path has no bytes to compare, so the record counts as invalid, like the
  // missing file before it.
  fs::create_directory(two->path);
  EXPECT_FALSE(prepared_resources_are_valid({*two}));

  auto missing = download_resource({"x", w.url("/absent"), "1", {}}, folder);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().rfind("resource download failed: ", 0), 0u) << missing.error();
}

TEST(Downloads, DigestOfFiles) {
  World w;
  write(w.base / "empty", "");
  EXPECT_EQ(*sha256_file(w.base / "empty"), crypto::sha256_hex(""));
  // 200,000 bytes are three full reads and a last one of 3,392, so a digest that dropped the short
  // tail or took in stale buffer bytes would differ.
  const std::string big = test::HttpServer::pattern(200'000);  // several 64 KiB reads
  write(w.base / "big", big);
  EXPECT_EQ(*sha256_file(w.base / "big"), crypto::sha256_hex(big));
  EXPECT_EQ(sha256_file(w.base / "absent").error(), "No such file or directory (os error 2)");
  EXPECT_EQ(sha256_file(w.base).error(), "Is a directory (os error 21)");
}

// An entry that promises its size and digest must arrive as exactly those bytes.
TEST(Downloads, PromisedContentIsVerified) {
  World w;
  const std::string body = "manager archive bytes";
  const std::string digest = crypto::sha256_hex(body);
  const std::string url = w.serve("/p.zip", body);
  const fs::path folder = w.setup_root() / "aeft";
  struct Row {
    std::string label;
    ExpectedContent expected;
    std::string want;
  };
  const std::string other = crypto::sha256_hex("other");
  // Each row gets one promise wrong and the other right: the first has the true size with a
  // foreign digest, the second the true digest with a size of 22 for 21 bytes. So each check has
  // to catch its row alone.
  const std::vector<Row> rows = {
      {"digest",
       {body.size(), other},
       fmt::format("resource checksum mismatch: expected {}, got {}", other, digest)},
      {"short",
       {body.size() + 1, digest},
       fmt::format("resource checksum mismatch: expected size:{}, got size:{}", body.size() + 1,
                   body.size())},
  };
  for (const auto& row : rows) {
    NativeHostResource resource{"io.kestro.p", url, "1", row.expected};
    auto got = download_resource(resource, folder);
    ASSERT_FALSE(got) << row.label;
    EXPECT_EQ(got.error(), row.want) << row.label;
    // Refused bytes must not stay under the archive name, where they would look like a finished
    // download.
    EXPECT_FALSE(fs::exists(folder / archive_file_name(resource))) << row.label;
  }
  // The same id, URL and version give the same archive name as in the refused rows, so this also
  // shows that their failures do not hinder a correct download.
  NativeHostResource resource{"io.kestro.p", url, "1", ExpectedContent{body.size(), digest}};
  auto got = download_resource(resource, folder);
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(read(got->path), body);
  EXPECT_EQ(got->sha256, digest);
}

}  // namespace
}  // namespace vessa::host_setup_resources
