/*
 * Unpacks the built-in pages and compares them with the source tree, checks that damaged
 * compressed bytes end in status 500, and runs the pages generator as a child process to count the
 * script hashes it writes. The first two tests go through asset_bytes and an AssetServer, while
 * the generator test reads only the generated text.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "app_config/app_config.hpp"
#include "app_config/pages.hpp"
#include "framework/assets.hpp"
#include "support/child.hpp"
#include "support/paths.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
using vessa::framework::Asset;
using vessa::framework::asset_bytes;

namespace {

// The search resumes one character after each match, so overlapping matches count too: "aa" occurs
// twice in "aaa".
size_t count_of(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

}  // namespace

TEST(BuiltInPages, StoredBrotliCompressedAndServedAsWritten) {
  size_t files = 0;
  for (const auto& asset : vessa::app_config::pages()) {
    ++files;
    EXPECT_TRUE(asset.brotli) << asset.key;
    auto bytes = asset_bytes(asset);
    ASSERT_TRUE(bytes) << asset.key;
    // The key starts with a slash; dropping it keeps the path relative, since joining an absolute
    // path would discard the source folder.
    EXPECT_EQ(*bytes, vessa::test::read_file(fs::path(vessa::test::source_dir()) / "pages" /
                                             std::string(asset.key.substr(1))))
        << asset.key;
    if (asset.mime == "text/html") {
      // Only HTML has to shrink; the other types need only unpack correctly.
      EXPECT_LT(asset.content.size(), bytes->size()) << asset.key;
    }
  }
  // Without the count, an empty page list would pass the loop unnoticed.
  EXPECT_EQ(files, 7u);

  vessa::framework::AssetServer server(vessa::app_config::pages(), "");
  vessa::framework::SchemeRequest request;
  request.url = "vessa://localhost/index.html";
  EXPECT_EQ(server.respond(request).body,
            vessa::test::read_file(fs::path(vessa::test::source_dir()) / "pages/index.html"));
}

TEST(BuiltInPages, DamagedCompressedAssetIsNotServed) {
  // "hello" compressed, then cut, then followed by stray bytes, then garbage.
  const std::string whole("\x0b\x02\x80hello\x03", 9);
  Asset good{"/a.txt", "text/plain", whole, {}, true};
  ASSERT_EQ(asset_bytes(good), "hello");
  // The stored sizes 5, 10 and 8, printed on failure, tell the three damaged forms apart.
  for (const std::string& stored : {whole.substr(0, 5), whole + "x", std::string("garbage!")}) {
    Asset bad{"/a.txt", "text/plain", stored, {}, true};
    EXPECT_FALSE(asset_bytes(bad)) << stored.size();
    vessa::framework::AssetServer server(std::span<const Asset>(&bad, 1), "");
    vessa::framework::SchemeRequest request;
    request.url = "vessa://localhost/a.txt";
    EXPECT_EQ(server.respond(request).status, 500);
  }
}

// A src attribute counts after a space, tab, newline or slash and in either letter case. It does
// not count as the tail of data-src or inside another attribute's quoted value.
TEST(PagesGenerator, OnlyScriptsWithoutSrcAreHashed) {
  struct Case {
    const char* page;
    size_t hashes;
  } cases[] = {
      {"<script>inline()</script>", 1},
      {"<script src=\"a.js\"></script>", 0},
      {"<script\tsrc=\"a.js\"></script>", 0},
      {"<SCRIPT\nSRC=a.js></SCRIPT>", 0},
      {"<script type=\"module\" src='b.js'></script>", 0},
      {"<script/src=a.js></script>", 0},
      {"<script data-src=\"x\">x()</script>", 1},
      {"<script title=\"src=x\">y()</script>", 1},
      {"<scripts>not a script</scripts><script>z()</script>", 1},
  };
  for (const auto& c : cases) {
    vessa::test::TempDir dir;
    fs::create_directories(dir / "pages");
    // The temporary stream closes at the end of this statement, so the page is fully written
    // before the child reads it.
    std::ofstream(dir / "pages/page.html") << "<!doctype html><body>" << c.page << "</body>";
    auto out = dir / "out.cpp";
    auto result =
        vessa::test::run_child({vessa::test::binary_dir() + "/" VESSA_PAGES_GEN, "--pages",
                                (dir / "pages").string(), "--out", out.string()});
    ASSERT_EQ(result.exit_code, 0) << c.page << ": " << result.err;
    EXPECT_EQ(count_of(vessa::test::read_file(out), "'sha256-"), c.hashes) << c.page;
  }
}
