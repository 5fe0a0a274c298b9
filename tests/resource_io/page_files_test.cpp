/*
 * Exercises the download and unzip commands offered to pages, from the naming and option helpers
 * up to complete runs against a local HTTP server and real archives. PageFixture supplies a
 * temporary tree, a policy double whose resources root is userdata/resources, and the runtime
 * folder that receives downloads by default. Tests add paths to the policy's `refused` set to
 * provoke a denial, then check both the error text and that the existing files survived. Several
 * tables combine two faults in one call, which fixes the order of the checks.
 */
#include "resource_io/page_files.hpp"

#include <filesystem>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "resource_io/policy_double.hpp"
#include "resource_io/url_policy.hpp"
#include "support/http_server.hpp"
#include "support/temp_dir.hpp"
#include "support/zip_builder.hpp"

namespace vessa::resource_io {
namespace {
namespace fs = std::filesystem;
using test::HttpServer;

// Lists one level only and gives folders no trailing slash. That is enough to notice a temporary
// file left beside the real ones.
std::set<std::string> entry_names_in(const fs::path& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

// The name comes from the URL's still-encoded last segment. Nothing is decoded: the percent sign
// becomes "_", so "a%20b.zip" gives "a_20b.zip", and the two UTF-8 bytes of an accented letter
// give "_C3_A9".
TEST(SafeDownloadName, MapsTheLastSegmentAsWritten) {
  struct Row {
    std::string url;
    std::string name;
  };
  // An empty last segment falls back to "resource", which covers dot segments because the parser
  // has already resolved them. Just the first leading dot is replaced, so "..hidden" keeps its
  // second one, and long names are cut to 180 characters.
  const Row rows[] = {
      {"https://cdn.kestro.example/dir/", "resource"},
      {"https://cdn.kestro.example", "resource"},
      {"https://cdn.kestro.example/a%20b.zip", "a_20b.zip"},
      {"https://cdn.kestro.example/caf\xC3\xA9.zip", "caf_C3_A9.zip"},
      {"https://cdn.kestro.example/x/..", "resource"},
      {"https://cdn.kestro.example/pack.zip?x=1#f", "pack.zip"},
      {"https://cdn.kestro.example/.bashrc", "_bashrc"},
      {"https://cdn.kestro.example/..hidden", "_.hidden"},
      {"https://cdn.kestro.example/%2e%2e", "resource"},  // the parser reads it as ".."
      {"https://cdn.kestro.example/" + std::string(300, 'n'), std::string(180, 'n')},
  };
  for (const auto& row : rows) {
    auto u = url::Url::parse(row.url);
    ASSERT_TRUE(u) << row.url;
    EXPECT_EQ(safe_download_name(*u), row.name) << row.url;
  }
}

// There are three outcomes to tell apart: an error, no options at all (null), and options that are
// present but may lack a folder. `some` separates the last two, so null and an empty object give
// different results.
TEST(DownloadOptionsReader, AcceptsTheObjectAndTheOneElementArray) {
  using nlohmann::json;
  struct Row {
    json value;
    std::optional<std::string> dir;
    bool some;
    std::string error;
  };
  // nlohmann turns a braced list of pairs that start with a string into an object, which is how
  // the outputDir rows are built. json::array forces the array form.
  const Row rows[] = {
      {json(nullptr), std::nullopt, false, ""},
      {json::object(), std::nullopt, true, ""},
      {json{{"outputDir", "/d"}}, "/d", true, ""},
      {json{{"outputDir", nullptr}}, std::nullopt, true, ""},
      {json::array({"/d"}), "/d", true, ""},
      {json::array({nullptr}), std::nullopt, true, ""},
      {json::array(), std::nullopt, false,
       "invalid length 0, expected struct DownloadOptions with 1 element"},
      {json::array({"/a", "/b"}), std::nullopt, false,
       "invalid length 2, expected struct DownloadOptions with 1 element"},
      {json{{"outputDir", "/d"}, {"mode", 1}}, std::nullopt, false,
       "unknown field `mode`, expected `outputDir`"},
      {json{{"outputDir", 5}}, std::nullopt, false, "field `outputDir`: invalid type"},
      {json("text"), std::nullopt, false, "invalid type"},
  };
  for (const auto& row : rows) {
    auto got = read_download_options(row.value);
    if (!row.error.empty()) {
      ASSERT_FALSE(got) << row.value.dump();
      // rfind with position 0 is a prefix test, so whatever detail follows the expected text is
      // left open.
      EXPECT_EQ(got.error().rfind(row.error, 0), 0u) << got.error();
      continue;
    }
    ASSERT_TRUE(got) << row.value.dump() << ": " << got.error();
    ASSERT_EQ(got->has_value(), row.some) << row.value.dump();
    if (row.some) {
      EXPECT_EQ((*got)->output_dir, row.dir) << row.value.dump();
    }
  }
}

// The order of the members matters. `policy` and `deps` are built from `dir`, and `dir` is
// destroyed last. `deps` also holds a pointer to `policy` and a lambda that captures `this`, so a
// fixture must not be copied or moved.
struct PageFixture {
  test::TempDir dir;
  testing::PolicyDouble policy{dir / "userdata/resources"};
  PageFileDeps deps{&policy, [this] { return dir / "runtime"; }};
};

TEST(DownloadCommand, StoresDurablyAndRefusesEarly) {
  HttpServer server;
  server.get("/files/report.pdf", HttpServer::body_with_length(100'000, 100'000));
  server.get("/files/.profile", HttpServer::body_with_length(10, 10));
  server.get("/missing", HttpServer::status(404, "no"));
  // Announces 100,000 bytes but sends 500, so the connection ends in the middle of the body.
  server.get("/cut", HttpServer::body_with_length(100'000, 500));
  server.start();
  PageFixture f;

  auto first = download_impl("main", server.url("/files/report.pdf"), std::nullopt, false, f.deps);
  ASSERT_TRUE(first) << first.error();
  // The command returns a resolved path. Without the same resolution here, the comparison would
  // fail wherever the temporary folder is reached through a symbolic link.
  fs::path downloads = fs::weakly_canonical(f.dir / "runtime/downloads");
  EXPECT_EQ(*first, (downloads / "report.pdf").string());
  EXPECT_EQ(test::read_file(downloads / "report.pdf"), HttpServer::pattern(100'000));

  // An existing file is replaced; a failed transfer leaves it and no temporary behind.
  fs::path out = f.dir / "out";
  f.dir.write("out/report.pdf", "older");
  DownloadOptions to_out{out.string()};
  ASSERT_TRUE(download_impl("main", server.url("/files/report.pdf"), to_out, false, f.deps));
  EXPECT_EQ(test::read_file(out / "report.pdf"), HttpServer::pattern(100'000));
  // The file is named "cut" because that is the name the URL maps to; under any other name it
  // would not be at risk from the failed transfer.
  f.dir.write("out/cut", "keep me");
  auto cut = download_impl("main", server.url("/cut"), to_out, false, f.deps);
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().rfind("resource download stream failed: ", 0), 0u) << cut.error();
  EXPECT_EQ(test::read_file(out / "cut"), "keep me");
  // The exact set also rules out a temporary file left by either the completed or the broken
  // download.
  EXPECT_EQ(entry_names_in(out), (std::set<std::string>{"report.pdf", "cut"}));

  auto hidden = download_impl("main", server.url("/files/.profile"), to_out, false, f.deps);
  ASSERT_TRUE(hidden) << hidden.error();
  EXPECT_EQ(fs::path(*hidden).filename(), "_profile");

  EXPECT_EQ(download_impl("main", server.url("/missing"), to_out, false, f.deps).error(),
            "resource download failed with status 404 Not Found");

  // The count so far is the baseline. The refusals below must leave it unchanged, which shows that
  // they happen before any request is sent.
  std::size_t requests = server.request_count();
  struct Early {
    std::string window;
    std::string url;
    std::optional<std::string> dir;
    bool packaged;
    std::string want;
  };
  // The first row's URL is not valid either, so its text proves that the window is checked before
  // the URL is parsed. The second differs from a working call only in `packaged`. The last names
  // the parent of the resources root, which counts as one of its ancestors.
  const Early early[] = {
      {"choice-ring", "not even a URL", std::nullopt, false,
       "resource downloads are restricted to the main window"},
      {"main", server.url("/files/report.pdf"), std::nullopt, true, std::string(kUrlPackagedHttps)},
      {"main", server.url("/files/report.pdf"), "relative/dir", false,
       "relative paths are not accepted"},
      {"main", server.url("/files/report.pdf"), "   ", false, "path cannot be empty"},
      {"main", server.url("/files/report.pdf"), (f.dir / "userdata").string(), false,
       "Renderer filesystem access may not mutate the resource root or one of its ancestors"},
  };
  for (const auto& e : early) {
    EXPECT_EQ(download_impl(e.window, e.url, DownloadOptions{e.dir}, e.packaged, f.deps).error(),
              e.want)
        << e.want;
  }
  EXPECT_EQ(server.request_count(), requests);  // none of them reached the network
}

TEST(DownloadCommand, PolicyJudgesTheFinalAndTemporaryPaths) {
  HttpServer server;
  server.get("/a.bin", HttpServer::body_with_length(10, 10));
  server.start();
  PageFixture f;
  fs::create_directories(f.dir / "out");
  // The policy is keyed by the resolved path as text, so the folder is resolved before the file
  // name is appended.
  f.policy.refused.insert(fs::weakly_canonical(f.dir / "out").string() + "/a.bin");
  EXPECT_EQ(download_impl("main", server.url("/a.bin"), DownloadOptions{(f.dir / "out").string()},
                          false, f.deps)
                .error(),
            "refused by the test policy");
  // The folder was created beforehand because is_empty() throws for a missing path. Empty means
  // that neither the file nor a temporary one was left.
  EXPECT_TRUE(fs::is_empty(f.dir / "out"));
}

// Covers where an archive is unpacked when no folder is given, when an existing folder may be
// replaced, and which calls are refused. The steps build on one another: pack.zip is rewritten
// with two files early on, and later expectations rely on that version.
TEST(UnzipCommand, DestinationsAndRefusals) {
  PageFixture f;
  fs::create_directories(f.dir / "d");
  test::write_zip(f.dir / "d/pack.zip", {{.name = "inner.txt", .content = "inside"}});
  test::write_zip(f.dir / "d/evil.zip",
                  {{.name = "ok", .content = "1"}, {.name = "../escape", .content = "2"}});

  auto made = unzip_impl("main", (f.dir / "d/pack.zip").string(), std::nullopt, f.deps);
  ASSERT_TRUE(made) << made.error();
  fs::path d = fs::weakly_canonical(f.dir / "d");
  // With no destination given, the archive's own path without its extension is used, so d/pack.zip
  // unpacks into d/pack.
  EXPECT_EQ(*made, (d / "pack").string());
  EXPECT_EQ(test::read_file(d / "pack/inner.txt"), "inside");

  // An updated archive replaces its default folder as a whole, outside the resources root too.
  test::write_zip(f.dir / "d/pack.zip", {{.name = "inner.txt", .content = "updated"},
                                         {.name = "more.txt", .content = "2"}});
  made = unzip_impl("main", (d / "pack.zip").string(), std::nullopt, f.deps);
  ASSERT_TRUE(made) << made.error();
  EXPECT_EQ(entry_names_in(d / "pack"), (std::set<std::string>{"inner.txt", "more.txt"}));
  EXPECT_EQ(test::read_file(d / "pack/inner.txt"), "updated");
  // Where the policy does not allow removing the folder, its text answers and nothing changes.
  f.dir.write("user/notes.txt", "mine");
  // Here the folder itself is refused, not a file in it, since replacing a tree means removing the
  // old folder.
  f.policy.refused.insert(fs::weakly_canonical(f.dir / "user").string());
  EXPECT_EQ(
      unzip_impl("main", (d / "pack.zip").string(), (f.dir / "user").string(), f.deps).error(),
      "refused by the test policy");
  EXPECT_EQ(entry_names_in(f.dir / "user"), (std::set<std::string>{"notes.txt"}));
  // Every entry is judged before anything is removed.
  f.dir.write("mine/notes.txt", "mine");
  // evil.zip starts with a valid entry, so notes.txt only survives if "../escape" is found before
  // the old folder is touched.
  EXPECT_EQ(
      unzip_impl("main", (d / "evil.zip").string(), (f.dir / "mine").string(), f.deps).error(),
      "resource archive contains an unsafe path");
  EXPECT_EQ(entry_names_in(f.dir / "mine"), (std::set<std::string>{"notes.txt"}));
  // Inside the resources root the whole folder is replaced.
  f.dir.write("userdata/resources/project/old.txt", "old");
  auto inside = unzip_impl("main", (d / "pack.zip").string(),
                           (f.dir / "userdata/resources/project").string(), f.deps);
  ASSERT_TRUE(inside) << inside.error();
  EXPECT_EQ(entry_names_in(f.dir / "userdata/resources/project"),
            (std::set<std::string>{"inner.txt", "more.txt"}));

  // The same refusal is repeated below the resources root, where replacing a folder is otherwise
  // allowed, as the project folder has just shown.
  f.dir.write("userdata/resources/target/kept.txt", "kept");
  EXPECT_EQ(unzip_impl("main", (d / "evil.zip").string(),
                       (f.dir / "userdata/resources/target").string(), f.deps)
                .error(),
            "resource archive contains an unsafe path");
  EXPECT_EQ(entry_names_in(f.dir / "userdata/resources/target"),
            (std::set<std::string>{"kept.txt"}));

  f.dir.write("d/noext", "not a zip");
  struct Row {
    std::string window;
    std::string file;
    std::optional<std::string> dest;
    std::string want;
  };
  // "main-2" shows that the window name must match in full, and its relative path that the window
  // is checked first. "noext" has no extension to drop, so its default destination is the archive
  // itself, an existing file. The resources root may not be replaced, although folders inside it
  // may.
  const Row rows[] = {
      {"main-2", "relative", std::nullopt, "resource extraction is restricted to the main window"},
      {"main", "relative.zip", std::nullopt, "relative paths are not accepted"},
      {"main", d.string(), std::nullopt, "resource archive does not exist or is not a file"},
      {"main", (d / "absent.zip").string(), std::nullopt,
       "resource archive does not exist or is not a file"},
      {"main", (d / "noext").string(), std::nullopt,
       "resource extraction destination exists and is not a directory"},
      {"main", (d / "pack.zip").string(), (f.dir / "userdata/resources").string(),
       "Renderer filesystem access may not mutate the resource root or one of its ancestors"},
  };
  for (const auto& row : rows)
    EXPECT_EQ(unzip_impl(row.window, row.file, row.dest, f.deps).error(), row.want) << row.file;
}

// Checks the limit from both sides with one file: exactly kMaxPageArchiveBytes passes the size
// check, and one byte more does not.
TEST(UnzipCommand, ArchiveSizeLimitIsInclusive) {
  PageFixture f;
  fs::path big = f.dir / "big.zip";
  test::write_zip(big, {{.name = "a", .content = "1"}});
  // Growing the file appends zeros after the zip's end record. A reader looks for that record near
  // the end of the file, so the archive becomes unreadable and the first call fails for a reason
  // other than its size.
  fs::resize_file(big, kMaxPageArchiveBytes);  // sparse; the size on disk is what is judged
  auto at_limit = unzip_impl("main", big.string(), (f.dir / "out").string(), f.deps);
  ASSERT_FALSE(at_limit);  // accepted by size, then not readable as a zip
  EXPECT_NE(at_limit.error(), "resource archive exceeds the 512 MiB limit");
  fs::resize_file(big, kMaxPageArchiveBytes + 1);
  EXPECT_EQ(unzip_impl("main", big.string(), (f.dir / "out").string(), f.deps).error(),
            "resource archive exceeds the 512 MiB limit");
  // Covers both calls: neither the unreadable archive nor the oversized one may leave a
  // destination folder behind.
  EXPECT_FALSE(fs::exists(f.dir / "out"));
}

}  // namespace
}  // namespace vessa::resource_io
