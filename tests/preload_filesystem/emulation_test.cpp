/*
 * Exercises the file and path calls offered to the page, each given as a method name with JSON
 * arguments and answered with a JSON value or an error text. The file tests run in a fresh
 * PolicyWorld and work in its outside folder, so they touch the real file system; the path test
 * handles text alone. The tables compare whole answers, which makes the error wording and the
 * order of the checks part of what is tested.
 */
#include "preload/filesystem/filesystem.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "../preload_paths/fixture.hpp"
#include "support/temp_dir.hpp"

namespace vessa::preload::filesystem {
namespace {

namespace fs = std::filesystem;
using test_fixture::PolicyWorld;

// Successful answers are JSON, so a text appears in quotes and a call with nothing to return
// appears as null.
std::string outcome(const Result<nlohmann::json>& result) {
  return result ? result->dump() : "error: " + result.error();
}

// The first two rows fix the order of the checks: renameSync with no arguments complains about the
// path, and only with a valid path does it report that the method is not allowed.
TEST(FsCommand, ArgumentsAndUnknownMethods) {
  PolicyWorld w;
  const std::string f = (w.outside / "f").string();
  struct Row {
    std::string method;
    nlohmann::json args;
    std::string answer;
  };
  // nlohmann reads a braced list of pairs that start with a text as an object, so {{"path", f}}
  // passes the argument by name while {f} passes it by position. Both forms are accepted.
  const std::vector<Row> rows = {
      {"renameSync", {f, f}, "error: node-fs.renameSync is not allowlisted"},
      {"renameSync", nlohmann::json::array(), "error: path must be a string"},
      {"existsSync", {5}, "error: path must be a string"},
      {"existsSync", {{"path", f}}, "false"},
      {"existsSync", {"docs/a"}, "error: relative paths are not accepted"},
      {"copyFileSync", {f}, "error: destination must be a string"},
      {"ExistsSync", {f}, "error: node-fs.ExistsSync is not allowlisted"},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(outcome(fs_command(row.method, row.args)), row.answer) << row.method << row.args;
  }
}

TEST(FsCommand, ReadFileSyncEncodings) {
  PolicyWorld w;
  const std::string f = (w.outside / "text").string();
  // The byte E9 is é in Latin-1 but is not valid UTF-8 at this place, so the three ways of reading
  // give three different answers: the replacement character EF BF BD, the pair C3 A9, or the raw
  // bytes in base64.
  std::ofstream(f, std::ios::binary) << "h\xE9llo";
  const std::string missing = (w.outside / "missing").string();
  struct Row {
    nlohmann::json args;
    std::string answer;
  };
  // No options, null options and a null encoding all mean raw bytes, returned as an object that
  // names its base64 encoding. Encoding names are lowered before they are judged, which is why HEX
  // is reported as hex.
  const std::vector<Row> rows = {
      {{f}, R"({"data":"aOlsbG8=","encoding":"base64"})"},
      {{f, nullptr}, R"({"data":"aOlsbG8=","encoding":"base64"})"},
      {{f, {{"encoding", nullptr}}}, R"({"data":"aOlsbG8=","encoding":"base64"})"},
      {{f, "UTF-8"}, "\"h\xEF\xBF\xBDllo\""},
      {{f, {{"encoding", "utf8"}}}, "\"h\xEF\xBF\xBDllo\""},
      {{f, "latin1"}, "\"h\xC3\xA9llo\""},
      {{f, "binary"}, "\"h\xC3\xA9llo\""},
      {{f, "base64"}, "error: readFileSync encoding base64 is not supported"},
      {{f, "HEX"}, "error: readFileSync encoding hex is not supported"},
      {{f, 5}, "error: readFileSync options must be an encoding string or object"},
      {{f, true}, "error: readFileSync options must be an encoding string or object"},
      {{f, {{"encoding", 1}}}, "error: readFileSync encoding must be a string or null"},
      {{{"path", f}, {"options", "utf8"}}, "\"h\xEF\xBF\xBDllo\""},
      // The file is opened before the encoding is judged.
      {{missing, "hex"}, "error: No such file or directory (os error 2)"},
      {{w.outside.string(), "utf8"}, "error: filesystem source must be a regular file"},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(outcome(fs_command("readFileSync", row.args)), row.answer) << row.args;
  }
}

TEST(FsCommand, WholeFileReadsAreCapped) {
  PolicyWorld w;
  fs::path big = w.outside / "big";
  { std::ofstream out(big); }
  // The limit is 256 * 1024 * 1024 = 268435456 bytes, and one byte more is the smallest size that
  // must be refused.
  fs::resize_file(big, 256ull * 1024 * 1024 + 1);  // sparse: no disk used
  const std::string expected =
      "error: file of 268435457 bytes exceeds the 268435456-byte limit of a whole-file read";
  EXPECT_EQ(outcome(fs_command("readFileSync", {big.string()})), expected);
  // Asked again with an encoding, since decoding text must not get round the limit.
  EXPECT_EQ(outcome(fs_command("readFileSync", {big.string(), "utf8"})), expected);
  EXPECT_EQ(outcome(fs_command("getPathAsDataUrl", {big.string()})), expected);
}

TEST(FsCommand, WriteFileSyncData) {
  PolicyWorld w;
  // Neither folder exists yet, so the first write also shows that writeFileSync creates the
  // missing parents, which copyFileSync does not do.
  const fs::path dir = w.outside / "new" / "chain";
  struct Row {
    nlohmann::json data;  // discarded value: absent
    std::string written;
  };
  // A text is written as it is, without quotes, and other values as compact JSON. All rows write
  // the same file, so going from {"a":1} to null also shows that the old content is cut off: 7
  // bytes become 4.
  const std::vector<Row> rows = {
      {"text é", "text é"},
      {42, "42"},
      {{{"a", 1}}, R"({"a":1})"},
      {nullptr, "null"},
      {true, "true"},
      {nlohmann::json::array({1, "x"}), R"([1,"x"])"},
      {nlohmann::json(nlohmann::json::value_t::discarded), ""},
  };
  for (const auto& row : rows) {
    fs::path file = dir / "f";
    nlohmann::json args = {file.string()};
    // Leaving the argument out gives an empty file, whereas an explicit null writes the word null.
    if (!row.data.is_discarded()) args.push_back(row.data);
    ASSERT_EQ(outcome(fs_command("writeFileSync", args)), "null") << row.data;
    EXPECT_EQ(test::read_file(file), row.written) << row.data;
  }
  // An existing file keeps its permissions; a new one gets 0666 before the mask.
  fs::permissions(dir / "f", fs::perms(0600));
  ASSERT_TRUE(fs_command("writeFileSync", {(dir / "f").string(), "again"}));
  EXPECT_EQ(fs::status(dir / "f").permissions(), fs::perms(0600));
}

// A link whose target exists is replaced by that target before the file is opened, so the write
// reaches it. A dangling link has nothing to resolve to, so the open meets the link itself and
// refuses it, and the target is not created. The error numbers are those of Linux.
TEST(FsCommand, WritesThroughLinksOnlyWhereIntakeResolvedThem) {
  PolicyWorld w;
  auto target = w.outside / "target";
  std::ofstream(target) << "old";
  fs::create_symlink(target, w.outside / "link");
  fs::create_symlink(w.outside / "nowhere", w.outside / "dangling");
  fs::create_directory(w.outside / "folder");
  EXPECT_EQ(outcome(fs_command("writeFileSync", {(w.outside / "link").string(), "new"})), "null");
  EXPECT_EQ(test::read_file(target), "new");
  EXPECT_EQ(outcome(fs_command("writeFileSync", {(w.outside / "dangling").string(), "x"})),
            "error: Too many levels of symbolic links (os error 40)");
  EXPECT_FALSE(fs::exists(w.outside / "nowhere"));
  EXPECT_EQ(outcome(fs_command("writeFileSync", {(w.outside / "folder").string(), "x"})),
            "error: Is a directory (os error 21)");
}

TEST(FsCommand, CopyFileSync) {
  PolicyWorld w;
  auto source = w.outside / "src";
  std::ofstream(source) << "content";
  fs::permissions(source, fs::perms(0640));
  // A hard link is a second name for the same file, so comparing paths would not reveal that
  // source and destination are one.
  fs::create_hard_link(source, w.outside / "hard");
  const std::string s = source.string();
  // Copying a file onto itself must do nothing. Opening the destination for writing would first
  // empty the source, and the content check after both calls would find it lost.
  EXPECT_EQ(outcome(fs_command("copyFileSync", {s, s})), "null");
  EXPECT_EQ(outcome(fs_command("copyFileSync", {s, (w.outside / "hard").string()})), "null");
  EXPECT_EQ(test::read_file(source), "content");
  EXPECT_EQ(outcome(fs_command("copyFileSync", {s, (w.outside / "copy").string()})), "null");
  EXPECT_EQ(test::read_file(w.outside / "copy"), "content");
  // The copy takes over the source's mode.
  EXPECT_EQ(fs::status(w.outside / "copy").permissions(), fs::perms(0640));
  // No folders are made for a copy.
  EXPECT_EQ(outcome(fs_command("copyFileSync", {s, (w.outside / "no" / "c").string()})),
            "error: No such file or directory (os error 2)");
  EXPECT_EQ(outcome(fs_command("copyFileSync", {w.outside.string(), (w.outside / "d").string()})),
            "error: filesystem source must be a regular file");
}

TEST(FsCommand, RemovalNeverFollowsLinks) {
  PolicyWorld w;
  auto keep = w.outside / "keep";
  fs::create_directories(keep / "inner");
  std::ofstream(keep / "inner" / "f") << "x";
  auto tree = w.outside / "tree";
  fs::create_directories(tree / "a" / "b");
  std::ofstream(tree / "a" / "b" / "f") << "x";
  // This link lies inside the tree to be removed, and top_link is itself the thing to remove.
  // Following either one would delete the contents of keep.
  fs::create_symlink(keep, tree / "a" / "link_to_keep");
  fs::create_symlink(keep, w.outside / "top_link");
  EXPECT_EQ(outcome(fs_command("rmSync", {(w.outside / "top_link").string()})), "null");
  // is_symlink looks at the link, while exists would look at its target.
  EXPECT_FALSE(fs::is_symlink(w.outside / "top_link"));
  // Given a folder, unlinkSync removes the whole tree, where the system call of that name would
  // refuse.
  EXPECT_EQ(outcome(fs_command("unlinkSync", {tree.string()})), "null");
  EXPECT_FALSE(fs::exists(tree));
  EXPECT_TRUE(fs::exists(keep / "inner" / "f"));
  // Removing something that is not there succeeds, even when its parent is missing too.
  EXPECT_EQ(outcome(fs_command("rmSync", {(w.outside / "missing" / "x").string()})), "null");
}

TEST(FsCommand, StatAndReaddir) {
  PolicyWorld w;
  auto file = w.outside / "f";
  std::ofstream(file) << "abc";
  fs::permissions(file, fs::perms(0644));
  // The mode holds the file type as well as the permissions: octal 100644 is 32768 for a regular
  // file plus 420 for 0644, which makes 33188.
  EXPECT_EQ(outcome(fs_command("statSync", {file.string()})),
            R"({"isDirectory":false,"isFile":true,"mode":33188,"size":3})");
  // Only the kind is checked, because the size and mode of a folder depend on the file system and
  // the mask.
  auto dir_stat = fs_command("statSync", {w.outside.string()});
  ASSERT_TRUE(dir_stat);
  EXPECT_TRUE((*dir_stat)["isDirectory"].get<bool>());
  EXPECT_EQ(outcome(fs_command("readdirSync", {file.string()})),
            "error: Not a directory (os error 20)");
  // The listing gives bare names, and f is the only entry this test has made in the folder.
  EXPECT_EQ(outcome(fs_command("readdirSync", {w.outside.string()})), R"(["f"])");
}

TEST(PathCommand, JoinDirnameBasename) {
  struct Row {
    std::string method;
    nlohmann::json args;
    std::string answer;
  };
  // In join a later absolute segment replaces what came before, and surplus ".." steps are
  // dropped, so "a", "..", ".." leaves an empty text. In basename a trailing slash or "/." is
  // ignored, an ending equal to the whole name leaves nothing, and an ending that is not a text is
  // ignored.
  const std::vector<Row> rows = {
      {"join", {"a", "..", ".."}, R"("")"},
      {"join", {"a", "/b"}, R"("/b")"},
      {"join", {"/a", "b/", "./c"}, R"("/a/b/c")"},
      {"join", nlohmann::json::array(), R"("")"},
      {"join", {"a", 1}, "error: path.join segments must be strings"},
      {"join", {{"0", "a"}}, "error: path.join expects an array"},
      {"dirname", {"/a/b"}, R"("/a")"},
      {"dirname", {"/a"}, R"("/")"},
      {"dirname", {"a"}, R"("")"},
      {"dirname", {"/"}, R"("")"},
      {"dirname", {"/a/b/"}, R"("/a")"},
      {"dirname", {7}, "error: path must be a string"},
      {"basename", {"/a/b.txt", ".txt"}, R"("b")"},
      {"basename", {"/a/b.txt", "b.txt"}, R"("")"},
      {"basename", {"/a/b.txt", 3}, R"("b.txt")"},
      {"basename", {"/a/b/"}, R"("b")"},
      {"basename", {"/a/b/."}, R"("b")"},
      {"basename", {"/a/.."}, R"("")"},
      {"basename", {"/"}, R"("")"},
      {"resolve", {"/a"}, "error: node-path.resolve is not allowlisted"},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(outcome(path_command(row.method, row.args)), row.answer) << row.method << row.args;
  }
}

}  // namespace
}  // namespace vessa::preload::filesystem
