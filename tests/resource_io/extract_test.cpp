/*
 * Builds zip archives, many of them malformed on purpose, and checks what extraction writes,
 * refuses and leaves untouched on disk. Entries described by file() or lying() become an archive
 * inside a temporary folder, which then goes through extract_archive_with_renderer_policy. The
 * outcome is judged by error text, by file contents and by listing(), which also exposes leftovers
 * beside the destination. For the entry count and the compression ratio, refusal_cases() holds the
 * first refused value and LimitsAcceptTheirExactValues the last accepted one, so a changed limit
 * needs an edit in both.
 */
#include "resource_io/extract.hpp"

#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "archive/archive.hpp"
#include "support/child.hpp"
#include "support/temp_dir.hpp"
#include "support/zip_builder.hpp"

namespace vessa::resource_io {
namespace {
namespace fs = std::filesystem;
using test::ZipEntrySpec;

// Every path below `root`, relative, directories with a trailing slash.
std::set<std::string> listing(const fs::path& root) {
  std::set<std::string> out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
       ++it) {
    std::string rel = fs::relative(it->path(), root).string();
    // is_directory() follows links, so without the second test a link to a folder would be listed
    // as if it were a real folder.
    if (it->is_directory() && !it->is_symlink()) rel += "/";
    out.insert(rel);
  }
  return out;
}

// The Unix mode belongs in the upper 16 bits of the external attributes. The default 0100644 is
// 0x81A4, a regular file with rw-r--r--, and is stored as 0x81A40000. Other type bits turn the
// same helper into a link, a device or a folder.
ZipEntrySpec file(std::string name, std::string content, std::uint32_t mode = 0100644) {
  ZipEntrySpec e;
  e.name = std::move(name);
  e.content = std::move(content);
  e.external_attributes = mode << 16;
  return e;
}

// Describes an entry whose declared expanded size has nothing to do with its data. The raw data is
// `compressed` NUL bytes, so the declared compressed size is true while `size` can be huge without
// the test having to allocate it.
ZipEntrySpec lying(std::string name, std::uint64_t size, std::uint64_t compressed) {
  ZipEntrySpec e = file(std::move(name), "x");
  e.declared_size = size;
  e.declared_compressed_size = compressed;
  e.raw_data = std::string(static_cast<std::size_t>(compressed), '\0');
  return e;
}

// The mask drops the file type but keeps the set-id and sticky bits. A set-id bit that survived
// extraction would therefore show up as "6755" instead of "755".
std::string mode_text(mode_t m) {
  std::ostringstream s;
  s << std::oct << (m & 07777);
  return s.str();
}

// One archive that must be refused. Either `entries` or `raw_bytes` describes it; when `raw_bytes`
// is not empty the entries are ignored.
struct RefusalCase {
  std::string label;
  std::vector<ZipEntrySpec> entries;
  std::string want;            // exact text; "*" when the zip reader words it
  std::string raw_bytes = "";  // instead of entries: the archive's bytes as they are
};

// Several cases put a harmless ok.txt in front of the bad entry, so that a refusal must also leave
// no trace of an entry that was acceptable on its own.
std::vector<RefusalCase> refusal_cases() {
  std::vector<RefusalCase> cases;
  const std::string unsafe = "resource archive contains an unsafe path";
  // A name is unsafe once its depth drops below the start: "a/../../x" goes 1, 0, -1, and in
  // "./../x" the dot adds no depth. Backslashes count as separators here, and a drive prefix is
  // refused with or without a slash after it.
  for (const char* name :
       {"../x", "/etc/x", "a/../../x", "..\\x", "a\\..\\..\\x", "\\x", "C:/x", "c:x", "./../x"}) {
    cases.push_back(
        {std::string("unsafe ") + name, {file("ok.txt", "fine"), file(name, "evil")}, unsafe});
  }
  // A name is refused whole: one cut at its NUL byte would be written under the shorter name.
  using namespace std::string_literals;
  // The s suffix keeps the bytes after the NUL; a plain literal converted to std::string would end
  // there and test "a.txt" instead. The label gives the size (10, 12 and 1 bytes) because the name
  // itself does not print well.
  for (const std::string& name : {"a.txt\0.exe"s, "ok/\0/../../x"s, "\0"s}) {
    cases.push_back({"NUL byte in " + std::to_string(name.size()) + "-byte name",
                     {file("ok.txt", "fine"), file(name, "evil")},
                     unsafe});
  }
  // The type bits 0120000 mark a symbolic link, and the entry's content is the link's target.
  cases.push_back({"symbolic link",
                   {file("ok.txt", "fine"), file("link", "/etc/passwd", 0120777)},
                   "resource archive symbolic links are forbidden"});
  cases.push_back({"character device",
                   {file("dev", "", 0020644)},
                   "resource archive special files are forbidden"});
  cases.push_back(
      {"block device", {file("blk", "", 0060644)}, "resource archive special files are forbidden"});
  cases.push_back(
      {"fifo", {file("fifo", "", 0010644)}, "resource archive special files are forbidden"});
  cases.push_back(
      {"socket", {file("sock", "", 0140644)}, "resource archive special files are forbidden"});
  {
    std::vector<ZipEntrySpec> many;
    // The bound is inclusive, so i runs from 0 to 4096 and makes 4097 entries, one too many.
    for (int i = 0; i <= 4096; ++i) many.push_back(file("f" + std::to_string(i), ""));
    cases.push_back({"4097 entries", many, "resource archive contains more than 4096 entries"});
  }
  // The size is 512 MiB plus one byte. It breaks the ratio rule as well, since 10 x 200 + 16 MiB
  // is far smaller, so the expected text also fixes that the size limit is checked before the
  // ratio.
  cases.push_back({"entry over 512 MiB",
                   {lying("big", 536'870'913, 10)},
                   "resource archive entry exceeds the 512 MiB limit"});
  {
    // Compressed size 0 is exempt from the ratio rule, so the running total decides.
    std::vector<ZipEntrySpec> total;
    total.reserve(5);
    // Each part sits exactly on the entry limit, so four make 2 GiB and the fifth goes over. The
    // expected text requires the total to be judged from declared sizes before part0 is read,
    // because the reader refuses such data, as zero.zip shows further down.
    for (int i = 0; i < 5; ++i) total.push_back(lying("part" + std::to_string(i), 536'870'912, 0));
    cases.push_back({"total over 2 GiB", total, "resource archive expands beyond the 2 GiB limit"});
  }
  // The allowance for 100 compressed bytes is 100 x 200 + 16,777,216 = 16,797,216, and this entry
  // declares 16,797,217.
  cases.push_back({"ratio one byte over",
                   {lying("bomb", 100 * 200 + 16'777'216 + 1, 100)},
                   "resource archive entry has a suspicious compression ratio"});
  {
    // 40 MiB of zeros shrink to roughly 42,000 bytes, which allows about 8.4 million + 16.8
    // million = 25 million bytes, well below the 41,943,040 declared.
    ZipEntrySpec bomb = file("zeros", std::string(40u << 20, '\0'));  // deflates about 1000:1
    cases.push_back({"real compression bomb",
                     {bomb},
                     "resource archive entry has a suspicious compression ratio"});
  }
  {
    // These entries stay within the limits on count, size and ratio. Their faults lie in how data
    // and header disagree, which is for the zip reader to find and word.
    ZipEntrySpec longer = file("longer", std::string(5000, 'a'));
    longer.declared_size = 100;
    cases.push_back({"entry longer than it declares", {file("ok.txt", "fine"), longer}, "*"});
    ZipEntrySpec shorter = file("shorter", std::string(100, 'a'));
    shorter.declared_size = 5000;
    cases.push_back({"entry shorter than it declares", {shorter}, "*"});
    ZipEntrySpec stored = file("stored", std::string(100, 'a'));
    // Method 0 means stored without compression, so both sizes have to be equal; here 100 bytes of
    // data stand against 50 declared.
    stored.method = 0;
    stored.declared_size = 50;
    cases.push_back({"stored sizes disagree", {stored}, "*"});
    ZipEntrySpec bad_crc = file("crc", "content");
    bad_crc.crc = 0x12345678;
    cases.push_back({"wrong CRC", {file("ok.txt", "fine"), bad_crc}, "*"});
  }
  cases.push_back({"duplicate names", {file("same", "1"), file("same", "2")}, "*"});
  {
    ZipEntrySpec encrypted = file("secret", "data");
    // Bit 0 of the general purpose flags marks an entry as encrypted in the zip format.
    encrypted.flags |= 0x0001;
    cases.push_back({"encrypted entry", {file("ok.txt", "fine"), encrypted}, "*"});
  }
  {
    // A zip keeps its central directory and end record at the end of the file, so the first half
    // alone has no index to open.
    std::string good = test::build_zip({file("a.txt", std::string(3000, 'q'))});
    cases.push_back({"truncated archive", {}, "*", good.substr(0, good.size() / 2)});
  }
  cases.push_back({"not a zip", {}, "*", "this is plainly a text file, not an archive\n"});
  return cases;
}

// Each case runs in its own temporary folder, so leftovers from one cannot hide or cause a failure
// in the next.
TEST(Extraction, CraftedArchivesAreRefusedAndNothingLeavesTheStagingFolder) {
  for (const auto& c : refusal_cases()) {
    SCOPED_TRACE(c.label);
    test::TempDir root;
    fs::path archive = root / "in.zip";
    if (!c.raw_bytes.empty()) {
      root.write("in.zip", c.raw_bytes);
    } else {
      test::write_zip(archive, c.entries);
    }
    root.write("dest/keep.txt", "previous");
    // Taken after the archive and the old destination are in place. The later comparison covers
    // the whole root, so it catches a forgotten staging folder or an escaped "../x" as well as
    // changes inside dest.
    auto before = listing(root.path());
    auto result = extract_archive_with_renderer_policy(archive, root / "dest", nullptr);
    ASSERT_FALSE(result.has_value());
    if (c.want == "*") {
      EXPECT_FALSE(result.error().empty());
      // The extractor's own refusals in this table contain "resource archive". Finding those words
      // here would mean that one of its checks answered in place of the zip reader.
      EXPECT_EQ(result.error().find("resource archive"), std::string::npos) << result.error();
    } else {
      EXPECT_EQ(result.error(), c.want);
    }
    EXPECT_EQ(listing(root.path()), before);
    EXPECT_EQ(test::read_file(root / "dest/keep.txt"), "previous");
  }
}

// Reads the bad entry directly through archive::Reader first, then expects extraction to report
// the very same text, with no prefix or rewording.
TEST(Extraction, ReaderTextsAreHandedOnUnchanged) {
  test::TempDir root;
  ZipEntrySpec longer = file("longer", std::string(5000, 'a'));
  longer.declared_size = 100;
  test::write_zip(root / "in.zip", {longer});
  auto reader = archive::Reader::open(root / "in.zip");
  ASSERT_TRUE(reader) << reader.error();
  auto entry = reader->open_entry(0);
  ASSERT_TRUE(entry);
  std::string direct;
  char buffer[65536];
  // Ends on an error or on a read of 0 bytes, which is the normal end of an entry. A normal end
  // leaves `direct` empty and fails the assertion below, so two empty texts can never pass as
  // equal.
  for (;;) {
    auto n = entry->read(buffer, sizeof buffer);
    if (!n) {
      direct = n.error();
      break;
    }
    if (*n == 0) break;
  }
  ASSERT_FALSE(direct.empty());
  EXPECT_EQ(extract_archive_with_renderer_policy(root / "in.zip", root / "out", nullptr).error(),
            direct);
}

// Uses the system's unzip as the reference for names and contents. Permissions are compared with
// fixed values instead, because the extractor applies its own rules to them.
TEST(Extraction, GoodArchiveMatchesUnzip) {
  test::TempDir root;
  std::vector<ZipEntrySpec> entries = {
      file("top.txt", "top level\n"),
      file("dir/", "", 040755),
      file("dir/nested/deep.bin", std::string(200000, '\x7f') + "tail"),
      file("dir/run.sh", "#!/bin/sh\necho hi\n", 0100755),
      file("dir/setid", "no set-id bits survive", 0106755),
      file("empty.txt", ""),
      file("./c.txt", "dot segment"),
  };
  ZipEntrySpec stored = file("stored.dat", std::string(1234, 's'));
  stored.method = 0;
  entries.push_back(stored);
  ZipEntrySpec dos = file("readonly.txt", "from DOS");
  // A DOS entry carries no Unix mode. Its low attribute bit means read-only, which has to come out
  // as 444 in the mode table below.
  dos.made_by = archive::kMadeByDos;
  dos.external_attributes = 0x01;
  entries.push_back(dos);
  test::write_zip(root / "in.zip", entries);

  ASSERT_TRUE(extract_archive_with_renderer_policy(root / "in.zip", root / "ours", nullptr));
  auto unzip = test::run_child(
      {"/usr/bin/unzip", "-q", (root / "in.zip").string(), "-d", (root / "theirs").string()});
  ASSERT_EQ(unzip.exit_code, 0) << unzip.err;
  EXPECT_EQ(listing(root / "ours"), listing(root / "theirs"));
  for (const auto& rel : listing(root / "theirs")) {
    if (rel.back() == '/') continue;
    EXPECT_EQ(test::read_file(root / "ours" / rel), test::read_file(root / "theirs" / rel)) << rel;
  }
  // `unzip -l` lists every entry with its size; each file we wrote has that size.
  auto listed = test::run_child({"/usr/bin/unzip", "-l", (root / "in.zip").string()});
  ASSERT_EQ(listed.exit_code, 0);
  for (const auto& e : entries) {
    if (e.name.back() == '/') continue;
    EXPECT_NE(listed.out.find(e.name), std::string::npos) << e.name;
    EXPECT_EQ(fs::file_size(root / "ours" / e.name), e.content.size()) << e.name;
  }
  // A ".." that stays inside is used as written (unzip would drop it and write a/b.txt).
  test::write_zip(root / "dots.zip", {file("a/../b.txt", "as named")});
  ASSERT_TRUE(extract_archive_with_renderer_policy(root / "dots.zip", root / "dots", nullptr));
  // "a/" is expected although no file ends up in it: the path is used with its "a/.." part intact,
  // and that only resolves when the folder a exists.
  EXPECT_EQ(listing(root / "dots"), (std::set<std::string>{"a/", "b.txt"}));

  std::map<std::string, std::string> modes = {
      {"dir/run.sh", "755"}, {"dir/setid", "755"}, {"top.txt", "644"}, {"readonly.txt", "444"}};
  for (const auto& [name, want] : modes) {
    struct stat st {};
    ASSERT_EQ(::stat((root / "ours" / name).c_str(), &st), 0);
    EXPECT_EQ(mode_text(st.st_mode), want) << name;
  }
}

TEST(Extraction, LimitsAcceptTheirExactValues) {
  test::TempDir root;
  std::vector<ZipEntrySpec> many;
  many.reserve(4096);
  // No entry names the folder f/ itself. It is created as a parent and does not count towards the
  // 4096 entries.
  for (int i = 0; i < 4096; ++i) many.push_back(file("f/" + std::to_string(i), "x"));
  test::write_zip(root / "many.zip", many);
  ASSERT_TRUE(extract_archive_with_renderer_policy(root / "many.zip", root / "many", nullptr));
  EXPECT_EQ(listing(root / "many").size(), 4097u);  // the folder f/ and its files

  // 25,000 compressed bytes may expand to exactly 25,000 x 200 + 16 MiB.
  std::string content(25'000 * 200 + 16'777'216, '\0');
  ZipEntrySpec edge = file("edge", content);
  std::string deflated = test::deflate_raw(content);
  // The stream has to be shorter than 25,000 bytes, or the resize below would cut it instead of
  // padding it. The padding raises the compressed size to the number that allows exactly
  // 21,777,216 bytes.
  ASSERT_LT(deflated.size(), 25'000u);
  deflated.resize(25'000, '\0');  // bytes after the final deflate block are never read
  edge.raw_data = deflated;
  test::write_zip(root / "edge.zip", {edge});
  auto result = extract_archive_with_renderer_policy(root / "edge.zip", root / "edge", nullptr);
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(fs::file_size(root / "edge/edge"), content.size());
  // A compressed size of 0 is never held to the ratio (the reader then refuses the data).
  test::write_zip(root / "zero.zip", {lying("z", 536'870'912, 0)});
  auto zero = extract_archive_with_renderer_policy(root / "zero.zip", root / "zero", nullptr);
  ASSERT_FALSE(zero);
  EXPECT_EQ(zero.error().find("resource archive"), std::string::npos) << zero.error();
}

// Extraction swaps the destination as a whole and does not merge: old/stale.txt must be gone
// although the archive never mentions it.
TEST(Extraction, ReplacesAWholeTreeAndLeavesNoSiblings) {
  test::TempDir root;
  root.write("dest/old/stale.txt", "old");
  test::write_zip(root / "in.zip", {file("new.txt", "new")});
  ASSERT_TRUE(extract_archive_with_renderer_policy(root / "in.zip", root / "dest", nullptr));
  EXPECT_EQ(listing(root.path()), (std::set<std::string>{"in.zip", "dest/", "dest/new.txt"}));

  // An archive without entries still replaces the destination, with an empty folder.
  test::write_zip(root / "empty.zip", {});
  ASSERT_TRUE(extract_archive_with_renderer_policy(root / "empty.zip", root / "dest", nullptr));
  EXPECT_TRUE(fs::is_empty(root / "dest"));
}

// The last component must be usable as a folder name. "/" has no parent to hold a replacement,
// "x/.." ends in a dot segment, and the byte 0xFF can never occur in valid UTF-8.
TEST(Extraction, DestinationRules) {
  test::TempDir root;
  test::write_zip(root / "in.zip", {file("a", "1")});
  root.write("plain", "a file");
  EXPECT_EQ(extract_archive_with_renderer_policy(root / "in.zip", root / "plain", nullptr).error(),
            "resource extraction destination exists and is not a directory");
  EXPECT_EQ(extract_archive_with_renderer_policy(root / "in.zip", "/", nullptr).error(),
            "resource extraction destination has no parent");
  EXPECT_EQ(
      extract_archive_with_renderer_policy(root / "in.zip", root / "x" / "..", nullptr).error(),
      "resource extraction destination has no valid name");
  EXPECT_EQ(extract_archive_with_renderer_policy(root / "in.zip", root / "\xff", nullptr).error(),
            "resource extraction destination has no valid name");
  // Missing parents are created and stay.
  ASSERT_TRUE(extract_archive_with_renderer_policy(root / "in.zip", root / "p/q/dest", nullptr));
  EXPECT_EQ(test::read_file(root / "p/q/dest/a"), "1");
}

// Refuses to let one chosen path be changed and records the paths it is asked about, in order. The
// remaining overrides permit everything, so a refusal can only come from that one path.
class RefusingPolicy : public RendererFilePolicy {
 public:
  explicit RefusingPolicy(fs::path refused) : refused_(std::move(refused)) {}
  Result<fs::path> secure_path(std::string_view text) const override { return fs::path(text); }
  fs::path resources_root() const override { return "/nonexistent-resources"; }
  Status assert_resource_install_access_at(const fs::path&, const fs::path& path,
                                           ResourceAccess access) const override {
    checked.push_back(path.string());
    // Only a `change` request is refused. Any other access to the same path passes, but it is
    // still recorded.
    if (access == ResourceAccess::change && path == refused_) return fail("policy says no");
    return ok();
  }
  Result<MutationPermit> reject_ppro_cep_mutation(const fs::path&) const override {
    return MutationPermit{};
  }
  Result<MutationPermit> reject_ppro_cep_tree_mutation(const fs::path&) const override {
    return MutationPermit{};
  }
  // Mutable because the overridden check is const and still has to record its calls.
  mutable std::vector<std::string> checked;

 private:
  fs::path refused_;
};

TEST(Extraction, RendererPolicyJudgesEachEntrysFinalLocation) {
  test::TempDir root;
  test::write_zip(root / "in.zip", {file("a.txt", "1"), file("sub/b.txt", "2")});
  root.write("dest/keep.txt", "previous");
  RefusingPolicy policy(root / "dest/sub/b.txt");
  EXPECT_EQ(extract_archive_with_renderer_policy(root / "in.zip", root / "dest", &policy).error(),
            "policy says no");
  // The policy must be asked about paths under dest, not about temporary ones, once per entry and
  // in archive order. The refused entry comes second, so the untouched keep.txt shows that nothing
  // is replaced until the last entry has been judged.
  EXPECT_EQ(policy.checked, (std::vector<std::string>{(root / "dest/a.txt").string(),
                                                      (root / "dest/sub/b.txt").string()}));
  EXPECT_EQ(listing(root.path()), (std::set<std::string>{"in.zip", "dest/", "dest/keep.txt"}));
  // Without the policy the same archive goes in.
  ASSERT_TRUE(extract_archive_with_renderer_policy(root / "in.zip", root / "dest", nullptr));
  EXPECT_EQ(test::read_file(root / "dest/sub/b.txt"), "2");
}

// Tests the name rule without an archive. In "a/..//../b" the depth goes 1, 0, stays 0 for the
// empty segment, then falls to -1, so the later "b" cannot rescue it. An empty name is refused
// too.
TEST(Extraction, EnclosedNames) {
  struct Row {
    const char* name;
    bool safe;
  };
  const Row rows[] = {{"a", true},          {"a/b/c", true}, {"a/../b", true}, {"./b", true},
                      {"a/./b/", true},     {"a\\b", true},  {"..", false},    {"a/../..", false},
                      {"/a", false},        {"\\a", false},  {"Z:a", false},   {"", false},
                      {"a/..//../b", false}};
  for (const auto& row : rows) EXPECT_EQ(enclosed_name(row.name), row.safe) << row.name;
  // The explicit length is needed: built from the literal alone, the view would stop at the NUL
  // and hold just "a", which is accepted.
  EXPECT_FALSE(enclosed_name(std::string_view("a\0b", 3)));
}

}  // namespace
}  // namespace vessa::resource_io
