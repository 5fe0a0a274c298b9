/*
 * Exercises the diagnostics export from the outside. The archive tests build a temporary
 * directory, point TMPDIR at it, fill the folder below it with files and call create_archive,
 * whose one argument is the renderer state; the logs are found through the environment, so a Root
 * has to exist before the call. The resulting zip is read back with the system unzip, so names,
 * content and entry settings are judged by a separate tool. The two text helpers, for entry names
 * and for redaction, are also checked directly.
 */
#include "diagnostics/diagnostics.hpp"

#include <algorithm>
#include <filesystem>
#include <fstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/env.hpp"
#include "support/child.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
namespace dg = vessa::diagnostics;
using nlohmann::json;
using vessa::base::env::ScopedOverride;

namespace {

// A private system temporary directory with the shared folder below it.
struct Root {
  // Declared before root because members are initialised in declaration order and root's path is
  // built from it. It is also destroyed last, after env.
  vessa::test::TempDir tmp;
  ScopedOverride env;
  fs::path root;
  Root() : root(tmp / "io.kestro") {
    env.set("TMPDIR", tmp.path().string());
    // The archive test relies on these being absent: it expects null for appResourceVersion and
    // environment, and 2.4.0 as the releaseVersion.
    env.set("APP_RESOURCE_ID", std::nullopt)
        .set("CURRENT_ENV", std::nullopt)
        .set("KESTRO_APP_VERSION", std::nullopt);
  }
  // Binary mode puts bytes such as \xff on disk unchanged. The stream is a temporary, so it is
  // flushed and closed before the path is returned.
  fs::path write(const std::string& relative, const std::string& content) const {
    fs::create_directories((root / relative).parent_path());
    std::ofstream(root / relative, std::ios::binary) << content;
    return root / relative;
  }
};

// With -p unzip prints the bare content with no headers. The exit code is not looked at, so a
// missing entry shows up in the text the caller compares.
std::string unzip(const std::string& archive, const std::string& entry) {
  return vessa::test::run_child({"/usr/bin/unzip", "-p", archive, entry}).out;
}

// Names come in the order the archive lists them, which the tests compare as well. A name is taken
// when its newline arrives.
std::vector<std::string> entries(const std::string& archive) {
  auto listing = vessa::test::run_child({"/usr/bin/unzip", "-Z1", archive}).out;
  std::vector<std::string> names;
  std::string line;
  for (char c : listing) {
    if (c == '\n') {
      names.push_back(line);
      line.clear();
    } else {
      line.push_back(c);
    }
  }
  return names;
}

}  // namespace

TEST(Diagnostics, SafeComponentsAndRedaction) {
  EXPECT_EQ(dg::safe_archive_component("a b.log"), "a_b.log");
  // The euro sign is three bytes but gives one underscore: replacement goes by character. The lone
  // \xff below, which is not valid UTF-8, also becomes one.
  EXPECT_EQ(dg::safe_archive_component("\xe2\x82\xac.log"), "_.log");
  EXPECT_EQ(dg::safe_archive_component("x:y.log"), "x_y.log");
  EXPECT_EQ(dg::safe_archive_component("bad\xff.log"), "bad_.log");
  EXPECT_EQ(dg::redact("t=eyJa.b.c end"), "t=[REDACTED_JWT] end");
  // A digit directly before eyJ means no token starts there, so the text stays whole.
  EXPECT_EQ(dg::redact("1eyJa.b.c"), "1eyJa.b.c");
  EXPECT_EQ(dg::redact("Authorization: Bearer abc"), "Authorization: Bearer [REDACTED]");
  // A record the event log already redacted stays a valid JSON line.
  EXPECT_EQ(dg::redact(R"({"h":"Bearer [REDACTED]"})"), R"({"h":"Bearer [REDACTED]"})");
  // The scheme matches in lower case too and keeps its spelling. The secret ends at the first
  // quote, so cd survives.
  EXPECT_EQ(dg::redact(R"({"h":"bearer ab"cd"})"), R"({"h":"bearer [REDACTED]"cd"})");
}

TEST(Diagnostics, ArchiveHoldsRedactedLogsAndTheSummary) {
  Root r;
  r.write("io.kestro.vessa/logs/io.kestro.log", "{\"token\":\"eyJabc.def.ghi\"}\nbad\xff byte\n");
  // An empty log is still archived, and its space becomes an underscore in the entry name.
  r.write("a b.log", "");
  r.write("x.LOG", "upper");
  // The extension must be exactly log, in either case as x.LOG shows. A file called just .log has
  // no extension in std::filesystem terms.
  for (const char* skipped : {".log", "x.log.old", "x.logs", "notes.txt"}) r.write(skipped, "no");
  fs::path target = r.write("elsewhere/secret.txt", "secret");
  fs::remove(target);
  fs::create_directories(r.tmp / "outside");
  std::ofstream(r.tmp / "outside/planted.log") << "outside";
  // Neither a linked file nor a linked directory is followed, so planted.log must not appear under
  // either path.
  fs::create_symlink(r.tmp / "outside/planted.log", r.root / "planted.log");
  fs::create_directory_symlink(r.tmp / "outside", r.root / "linked-dir");
  // Depth boundary: a log below eight directories is collected, one below nine is not.
  r.write("d1/d2/d3/d4/d5/d6/d7/d8/deep8.log", "8");
  r.write("d1/d2/d3/d4/d5/d6/d7/d8/d9/deep9.log", "9");

  auto summary = dg::create_archive(json{{"page", "state"}, {"auth", "Bearer xyz"}});
  ASSERT_TRUE(summary) << summary.error();
  EXPECT_EQ(summary->log_file_count, 4u);
  // Links, other extensions and logs that lie too deep are passed over without a warning.
  EXPECT_EQ(summary->warning_count, 0u);
  auto test = vessa::test::run_child({"/usr/bin/unzip", "-t", summary->archive_path});
  EXPECT_EQ(test.exit_code, 0) << test.out << test.err;

  std::vector<std::string> expected = {"logs/a_b.log", "logs/d1/d2/d3/d4/d5/d6/d7/d8/deep8.log",
                                       "logs/io.kestro.vessa/logs/io.kestro.log", "logs/x.LOG",
                                       "diagnostics.json"};
  EXPECT_EQ(entries(summary->archive_path), expected);
  // The invalid byte \xff comes out as U+FFFD, three bytes in UTF-8, and the token is replaced
  // inside its quotes so the line stays valid JSON.
  EXPECT_EQ(unzip(summary->archive_path, "logs/io.kestro.vessa/logs/io.kestro.log"),
            "{\"token\":\"[REDACTED_JWT]\"}\nbad\xef\xbf\xbd byte\n");

  json doc = json::parse(unzip(summary->archive_path, "diagnostics.json"));
  EXPECT_EQ(doc["app"], (json{{"appResourceVersion", nullptr},
                              {"environment", nullptr},
                              {"releaseVersion", "2.4.0"}}));
  // The root is written relative to the variable, so the real temporary path is not in this field.
  EXPECT_EQ(doc["logs"]["root"], "$TMPDIR/io.kestro");
  EXPECT_EQ(doc["logs"]["archivedFiles"],
            json(std::vector<std::string>(expected.begin(), expected.end() - 1)));
  EXPECT_EQ(doc["os"]["platform"], "macos");
  EXPECT_EQ(doc["renderer"]["auth"], "Bearer [REDACTED]");
  EXPECT_EQ(fs::path(summary->archive_path).filename().string(),
            fmt::format("kestro-logs_{}.zip", doc["generatedAtUnixSeconds"].get<uint64_t>()));
  std::string raw = unzip(summary->archive_path, "diagnostics.json");
  // Layout is checked on the raw text because parsing discards it: two-space indent and no newline
  // at the end.
  EXPECT_EQ(raw.substr(0, 11), "{\n  \"app\": ");
  EXPECT_NE(raw.back(), '\n');

  // The entry settings: deflate, 1980-01-01 00:00, -rw-------.
  auto verbose = vessa::test::run_child({"/usr/bin/unzip", "-Zl", summary->archive_path}).out;
  EXPECT_NE(verbose.find("-rw-------"), std::string::npos) << verbose;
  EXPECT_NE(verbose.find("80-Jan-01 00:00"), std::string::npos) << verbose;
  // zipinfo marks an uncompressed entry with "stor", so its absence shows that even the empty log
  // uses deflate.
  EXPECT_EQ(verbose.find("stor"), std::string::npos) << verbose;
  // No temporary file is left behind.
  for (const auto& e : fs::directory_iterator(r.root)) EXPECT_NE(e.path().extension(), ".tmp");
}

TEST(Diagnostics, LimitsAndTheirWarnings) {
  Root r;
  // One byte over the limit drops the file with a warning, while exactly the limit is accepted.
  r.write("big.log", std::string(dg::kMaxFileBytes + 1, 'x'));
  r.write("exact.log", std::string(dg::kMaxFileBytes, 'y'));
  auto summary = dg::create_archive(nullptr);
  ASSERT_TRUE(summary) << summary.error();
  json doc = json::parse(unzip(summary->archive_path, "diagnostics.json"));
  EXPECT_EQ(doc["logs"]["archivedFiles"], json::array({"logs/exact.log"}));
  EXPECT_EQ(doc["warnings"], json::array({"logs/big.log: log exceeds the 5 MiB per-file limit"}));
  EXPECT_TRUE(doc["renderer"].is_null());

  // A second Root moves TMPDIR to a new directory, so big.log is not seen again and the cap is the
  // sole warning.
  Root many;
  for (int i = 0; i < 201; ++i) many.write(fmt::format("f{:03}.log", i), "l");
  auto capped = dg::create_archive(json::array());
  ASSERT_TRUE(capped) << capped.error();
  EXPECT_EQ(capped->log_file_count, 200u);
  json capped_doc = json::parse(unzip(capped->archive_path, "diagnostics.json"));
  EXPECT_EQ(capped_doc["warnings"], json::array({"Log collection was capped at 200 files"}));
}

TEST(Diagnostics, TotalLimitIsASoftStop) {
  Root r;
  // 13 files of 5 MiB pass 64 MiB with the 13th.
  for (int i = 0; i < 13; ++i)
    r.write(fmt::format("part{:02}.log", i),
            std::string(dg::kMaxFileBytes, static_cast<char>('a' + i)));
  auto summary = dg::create_archive(json::object());
  ASSERT_TRUE(summary) << summary.error();
  // Twelve files make 60 MiB and fit; the 13th would make 65 MiB. The export still succeeds, with
  // the files gathered so far and one warning.
  EXPECT_EQ(summary->log_file_count, 12u);
  json doc = json::parse(unzip(summary->archive_path, "diagnostics.json"));
  EXPECT_EQ(doc["warnings"], json::array({"Log collection reached the 64 MiB archive limit"}));
}

TEST(Diagnostics, CollidingNamesAreBothKept) {
  Root r;
  r.write("a b.log", "first");
  r.write("a:b.log", "second");
  // Both names above become a_b.log, and this file already owns the first suffix, so the second of
  // the pair has to move on to -2.
  r.write("a_b-1.log", "third");
  auto summary = dg::create_archive(json::object());
  ASSERT_TRUE(summary) << summary.error();
  // Ascending byte order of the final names: "-" sorts before ".".
  auto names = entries(summary->archive_path);
  EXPECT_EQ(names, (std::vector<std::string>{"logs/a_b-1.log", "logs/a_b-2.log", "logs/a_b.log",
                                             "diagnostics.json"}));
  json doc = json::parse(unzip(summary->archive_path, "diagnostics.json"));
  EXPECT_EQ(doc["logs"]["archivedFiles"],
            json::array({"logs/a_b-1.log", "logs/a_b-2.log", "logs/a_b.log"}));
  // Which of the two gets the plain name is left open. Sorting the characters of both contents
  // together makes either order pass.
  std::string both =
      unzip(summary->archive_path, "logs/a_b.log") + unzip(summary->archive_path, "logs/a_b-2.log");
  std::sort(both.begin(), both.end());
  std::string expected = std::string("first") + "second";
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(both, expected);
}

TEST(Diagnostics, ExportsInTheSameSecondEachKeepTheirArchive) {
  Root r;
  r.write("a.log", "alpha");
  // Export until two exports have fallen within one second (bounded).
  std::vector<std::string> paths;
  std::vector<uint64_t> seconds;
  bool shared = false;
  for (int i = 0; i < 20 && !shared; ++i) {
    // The run number equals the archive's index in paths, so a later read can tell whose content a
    // file holds.
    auto summary = dg::create_archive(json{{"run", i}});
    ASSERT_TRUE(summary) << summary.error();
    paths.push_back(summary->archive_path);
    json doc = json::parse(unzip(summary->archive_path, "diagnostics.json"));
    seconds.push_back(doc["generatedAtUnixSeconds"].get<uint64_t>());
    shared = seconds.size() > 1 && seconds[seconds.size() - 2] == seconds.back();
  }
  ASSERT_TRUE(shared) << "no two exports within one second";
  size_t last = paths.size() - 1;
  EXPECT_NE(paths[last - 1], paths[last]);
  // Both are read after the last export, so an overwritten earlier archive would show the wrong
  // run number.
  for (size_t i : {last - 1, last}) {
    json doc = json::parse(unzip(paths[i], "diagnostics.json"));
    EXPECT_EQ(doc["renderer"], (json{{"run", i}})) << paths[i];
    EXPECT_EQ(unzip(paths[i], "logs/a.log"), "alpha");
    std::string name = fs::path(paths[i]).filename().string();
    EXPECT_EQ(name.rfind(fmt::format("kestro-logs_{}", seconds[i]), 0), 0u) << name;
  }
  // The loop stops at the first shared second, so the earlier export had the plain name. With
  // seconds 100, 101, 101 the last file is kestro-logs_101-2.zip.
  EXPECT_EQ(fs::path(paths[last]).filename().string(),
            fmt::format("kestro-logs_{}-2.zip", seconds[last]));
}
