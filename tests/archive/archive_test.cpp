/*
 * Checks Writer and Reader against each other and against outside tools. Archives from Writer go
 * to unzip, to Python's zipfile and back through Reader; Reader also gets archives made by Python
 * or by write_zip, whose specs can declare sizes that do not match the content. Failures come back
 * as values rather than exceptions, and the tests pin the step that reports them: opening the
 * archive, opening an entry or reading it. A Writer's archive is read only after finish() has
 * succeeded, and each test keeps its files in its own TempDir.
 */
#include "archive/archive.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

#include "support/child.hpp"
#include "support/temp_dir.hpp"
#include "support/zip_builder.hpp"

namespace vessa::archive {
namespace {

std::string text_of(std::size_t n) {
  std::string s;
  while (s.size() < n) s += "line " + std::to_string(s.size()) + " of a log file\n";
  s.resize(n);
  return s;
}

// Reads until a call yields 0 bytes or fails. A failed read is recorded and ends the loop, so the
// caller then compares a partial text. EXPECT is used because gtest's ASSERT macros cannot return
// from a function that has a value to give back.
std::string read_entry(const Reader& reader, std::uint64_t index) {
  auto entry = reader.open_entry(index);
  EXPECT_TRUE(entry) << entry.error();
  std::string out;
  char buf[1000];  // small reads: the content is streamed, not taken whole
  for (;;) {
    auto n = entry->read(buf, sizeof buf);
    EXPECT_TRUE(n) << n.error();
    if (!n || *n == 0) break;
    out.append(buf, *n);
  }
  return out;
}

struct Written {
  std::string name;
  std::string bytes;
  EntryOptions options;
};

// Covers a large compressible text, an empty body under nested directories, and a small body with
// its own level, time and mode. The seconds of the custom time are even because a ZIP time field
// counts in steps of two: 58 comes back as 58, an odd value could not.
std::vector<Written> sample() {
  EntryOptions fixed;  // 1980-01-01 00:00:00, 0100644
  fixed.unix_mode = 0100600;
  EntryOptions other;
  other.level = 9;
  other.time = {2024, 2, 29, 23, 59, 58};
  other.unix_mode = 0100755;
  return {{"logs/app.log", text_of(200000), fixed},
          {"logs/nested/dir/b_.log", "", fixed},
          {"diagnostics.json", "{\n  \"ok\": true\n}", other}};
}

TEST(Archive, WrittenArchivePassesUnzipAndPythonReadsItBack) {
  test::TempDir dir;
  auto path = dir.path() / "out.zip";
  auto writer = Writer::create(path);
  ASSERT_TRUE(writer) << writer.error();
  for (auto& w : sample()) ASSERT_TRUE(writer->add(w.name, w.bytes, w.options));
  auto dup = writer->add("logs/app.log", "again");
  ASSERT_FALSE(dup);  // a second entry of a name already in the archive
  EXPECT_EQ(dup.error(), "duplicate entry `logs/app.log`");
  // The refused duplicate must leave the writer usable: finishing still succeeds, and the listing
  // below shows just the three sample entries.
  ASSERT_TRUE(writer->finish());

  auto t = test::run_child({"/usr/bin/unzip", "-t", path.string()});
  EXPECT_EQ(t.exit_code, 0) << t.out << t.err;
  EXPECT_NE(t.out.find("No errors detected"), std::string::npos) << t.out;

  // An independent reader confirms the metadata. The Unix mode sits in the upper 16 bits of the
  // external attributes, hence the shift; system 3 is Unix and method 8 is deflate, which the
  // empty entry carries as well.
  auto py = test::run_child(
      {"/usr/bin/python3", "-c",
       "import sys, zipfile\n"
       "z = zipfile.ZipFile(sys.argv[1])\n"
       "for i in z.infolist():\n"
       "    print(i.filename, i.date_time, oct(i.external_attr >> 16), i.create_system,\n"
       "          i.compress_type, len(z.read(i)))\n",
       path.string()});
  ASSERT_EQ(py.exit_code, 0) << py.err;
  EXPECT_EQ(py.out,
            "logs/app.log (1980, 1, 1, 0, 0, 0) 0o100600 3 8 200000\n"
            "logs/nested/dir/b_.log (1980, 1, 1, 0, 0, 0) 0o100600 3 8 0\n"
            "diagnostics.json (2024, 2, 29, 23, 59, 58) 0o100755 3 8 16\n");
}

TEST(Archive, ReaderReportsEntriesAndStreamsContent) {
  test::TempDir dir;
  auto path = dir.path() / "r.zip";
  auto writer = Writer::create(path);
  ASSERT_TRUE(writer);
  auto entries = sample();
  for (auto& w : entries) ASSERT_TRUE(writer->add(w.name, w.bytes, w.options));
  ASSERT_TRUE(writer->finish());

  auto reader = Reader::open(path);
  ASSERT_TRUE(reader) << reader.error();
  ASSERT_EQ(reader->size(), entries.size());
  for (std::uint64_t i = 0; i < entries.size(); ++i) {
    auto info = reader->entry(i);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->name, entries[i].name);
    EXPECT_EQ(info->size, entries[i].bytes.size());
    EXPECT_EQ(info->made_by, kMadeByUnix);
    EXPECT_EQ(info->external_attributes >> 16, entries[i].options.unix_mode);
    EXPECT_EQ(info->method, 8);
    EXPECT_FALSE(info->encrypted);
    // The 200000-byte entry needs at least 200 reads through the helper's 1000-byte buffer, so
    // this also shows that the pieces join up without loss.
    EXPECT_EQ(read_entry(*reader, i), entries[i].bytes);
  }
  auto big = reader->entry(0);
  // The bound is 200000 / 5 = 40000 bytes; the method number alone would not show that the data
  // shrank.
  EXPECT_LT(big->compressed_size, big->size / 5);  // really deflated
  EXPECT_FALSE(reader->entry(99));
}

TEST(Archive, AReaderOnADescriptorReadsTheFileItWasOpenedOn) {
  test::TempDir dir;
  auto path = dir.path() / "d.zip";
  auto writer = Writer::create(path);
  ASSERT_TRUE(writer);
  auto entries = sample();
  for (auto& w : entries) ASSERT_TRUE(writer->add(w.name, w.bytes, w.options));
  ASSERT_TRUE(writer->finish());

  // Must be opened before the name is removed: on POSIX an unlinked file lives on for as long as a
  // descriptor refers to it.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::lseek(fd, 100, SEEK_SET), 100) << "read from the start whatever the offset";
  // The name comes to hold something else; the descriptor still holds the archive.
  std::filesystem::remove(path);
  (void)dir.write("d.zip", "not an archive");
  {
    // The inner scope destroys the reader before the descriptor is checked, so the check covers
    // the reader's destruction as well as its opening.
    auto reader = Reader::open_descriptor(fd);
    ASSERT_TRUE(reader) << reader.error();
    ASSERT_EQ(reader->size(), entries.size());
    for (std::uint64_t i = 0; i < entries.size(); ++i)
      EXPECT_EQ(read_entry(*reader, i), entries[i].bytes) << entries[i].name;
  }
  // F_GETFD answers -1 for a closed descriptor, so getting FD_CLOEXEC back shows both that it is
  // open and that its flag is unchanged.
  EXPECT_EQ(::fcntl(fd, F_GETFD), FD_CLOEXEC) << "the caller's descriptor stays open";
  ::close(fd);

  int not_zip = ::open((dir.path() / "d.zip").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(not_zip, 0);
  EXPECT_FALSE(Reader::open_descriptor(not_zip));
  EXPECT_EQ(::fcntl(not_zip, F_GETFD), FD_CLOEXEC) << "also after a refusal";
  ::close(not_zip);
}

TEST(Archive, ReaderAcceptsArchivesFromOtherTools) {
  test::TempDir dir;
  auto path = dir.path() / "py.zip";
  auto py = test::run_child(
      {"/usr/bin/python3", "-c",
       "import sys, zipfile\n"
       "with zipfile.ZipFile(sys.argv[1], 'w') as z:\n"
       "    i = zipfile.ZipInfo('dos/readonly.txt'); i.create_system = 0; i.external_attr = 0x01\n"
       "    z.writestr(i, 'ro')\n"
       "    z.writestr('stored.txt', 'plain', compress_type=zipfile.ZIP_STORED)\n"
       "    z.writestr('dir/', '')\n",
       path.string()});
  ASSERT_EQ(py.exit_code, 0) << py.err;
  auto reader = Reader::open(path);
  ASSERT_TRUE(reader) << reader.error();
  ASSERT_EQ(reader->size(), 3u);
  // System 0 marks a DOS entry, whose attributes are the plain DOS bits (1 is read-only) and not a
  // Unix mode in the upper half.
  auto dos = reader->entry(0);
  EXPECT_EQ(dos->made_by, kMadeByDos);
  EXPECT_EQ(dos->external_attributes, 1u);
  EXPECT_EQ(read_entry(*reader, 0), "ro");
  EXPECT_EQ(reader->entry(1)->method, 0);
  EXPECT_EQ(read_entry(*reader, 1), "plain");
  EXPECT_EQ(reader->entry(2)->name, "dir/");
}

TEST(Archive, DamageIsReported) {
  test::TempDir dir;
  auto not_zip = dir.path() / "not.zip";
  std::ofstream(not_zip) << "this is not an archive";
  EXPECT_FALSE(Reader::open(not_zip));
  EXPECT_FALSE(Reader::open(dir.path() / "missing.zip"));

  // Flip a byte of the compressed data: the entry opens but its content fails its check.
  auto path = dir.path() / "bad.zip";
  {
    auto w = Writer::create(path);
    ASSERT_TRUE(w);
    ASSERT_TRUE(w->add("a.txt", text_of(50000)));
    ASSERT_TRUE(w->finish());
  }
  std::string bytes = test::read_file(path);
  // A local header has 30 fixed bytes and `a.txt` takes 5 more, so this hits offset 235. XOR with
  // a nonzero value is certain to change the byte.
  bytes[30 + 5 + 200] ^= 0x55;  // inside the data, past the local header and name
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
  // Opening still succeeds because the directory at the end of the file is untouched; the damage
  // can only show once the content is read.
  auto reader = Reader::open(path);
  ASSERT_TRUE(reader) << reader.error();
  auto entry = reader->open_entry(0);
  ASSERT_TRUE(entry);
  char buf[65536];
  bool failed = false;
  // The limit keeps the test from hanging on a reader that never ends. One full buffer already
  // exceeds the 50000 bytes, so 100 rounds are ample. A clean end leaves `failed` false and fails
  // the test.
  for (int i = 0; i < 100; ++i) {
    auto n = entry->read(buf, sizeof buf);
    if (!n) {
      failed = true;
      break;
    }
    if (*n == 0) break;
  }
  EXPECT_TRUE(failed);
}

TEST(Archive, WriterRejectsUnstorableSettings) {
  test::TempDir dir;
  auto w = Writer::create(dir.path() / "x.zip");
  ASSERT_TRUE(w);
  EntryOptions early;
  // ZIP times count years from 1980, so 1979 has no encoding. Each refused call departs from the
  // defaults in one setting only, which ties the refusal to that setting.
  early.time.year = 1979;
  EXPECT_FALSE(w->add("a", "x", early));
  EntryOptions level;
  level.level = 0;
  EXPECT_FALSE(w->add("b", "x", level));
}

// Reads an entry in pieces of `piece` bytes until the end or an error; answers the bytes
// delivered and the error, if any.
std::pair<std::uint64_t, std::string> drain(const Reader& reader, std::uint64_t index,
                                            std::size_t piece = 65536) {
  auto entry = reader.open_entry(index);
  // The prefix keeps a refusal at opening apart from an error met while reading, so a row
  // expecting a read error cannot pass on the wrong one.
  if (!entry) return {0, "open: " + entry.error()};
  std::string buf(piece, '\0');
  std::uint64_t delivered = 0;
  // The cap counts reads, not bytes: with one-byte pieces, an 8 MiB entry delivered in full would
  // stop here as "never ended".
  for (int i = 0; i < 100000; ++i) {
    auto n = entry->read(buf.data(), buf.size());
    if (!n) return {delivered, n.error()};
    if (*n == 0) return {delivered, ""};
    delivered += *n;
  }
  return {delivered, "never ended"};
}

TEST(Archive, AnEntryThatLiesAboutItsSizeIsRefusedBeforeDeliveringMore) {
  test::TempDir dir;
  // 8 MiB of zeros deflate to a few KiB; the entry says 5 bytes. The CRC is the real content's,
  // so only the size can give it away.
  std::string bomb(8 << 20, '\0');
  // `delivered` is the exact number of bytes handed out before the error or the end; an empty
  // `error` means a clean end.
  struct Row {
    const char* name;
    test::ZipEntrySpec spec;
    std::size_t piece;
    std::uint64_t delivered;
    std::string error;
  };
  std::vector<Row> rows = {
      {"deflate over its size",
       {.name = "bomb.bin", .content = bomb, .declared_size = 5},
       65536,
       5,
       "entry `bomb.bin` holds more than its declared 5 bytes"},
      {"read one byte at a time",
       {.name = "bomb.bin", .content = bomb, .declared_size = 5},
       1,
       5,
       "entry `bomb.bin` holds more than its declared 5 bytes"},
      {"declares nothing",
       {.name = "empty.bin", .content = "surprise", .declared_size = 0},
       100,
       0,
       "entry `empty.bin` holds more than its declared 0 bytes"},
      {"the truth", {.name = "ok.bin", .content = "exactly this"}, 5, 12, ""},
      {"the truth, stored", {.name = "ok.txt", .content = "plain", .method = 0}, 5, 5, ""},
  };
  for (const auto& row : rows) {
    auto path = dir.path() / "crafted.zip";
    test::write_zip(path, {row.spec});
    auto reader = Reader::open(path);
    ASSERT_TRUE(reader) << row.name << ": " << reader.error();
    // An oversized entry must yield its declared bytes and then fail, whatever the piece size. The
    // honest 12-byte entry read in pieces of 5 needs at least three reads with data before the one
    // that answers 0.
    auto [delivered, error] = drain(*reader, 0, row.piece);
    EXPECT_EQ(delivered, row.delivered) << row.name;
    EXPECT_EQ(error, row.error) << row.name;
  }

  // Declaring more than the data holds is damage too: the reader never reports a clean end.
  auto path = dir.path() / "short.zip";
  test::write_zip(path, {{.name = "short.bin", .content = "abc", .declared_size = 10}});
  auto reader = Reader::open(path);
  ASSERT_TRUE(reader) << reader.error();
  auto [delivered, error] = drain(*reader, 0);
  // Only three bytes exist, so no more may arrive; how many come before the error is left open.
  EXPECT_LE(delivered, 3u);
  EXPECT_NE(error, "");
}

TEST(Archive, AStoredEntryWhoseSizesDifferIsRefused) {
  test::TempDir dir;
  auto path = dir.path() / "stored.zip";
  // The checksum matches the first 4 bytes, so a reader that stopped at the declared size would
  // find nothing wrong. Only comparing the two sizes, 4 against 10, reveals the mismatch.
  test::write_zip(path, {{.name = "a.txt",
                          .content = "0123456789",
                          .method = 0,
                          .declared_size = 4,
                          .crc = test::crc32_of("0123")},
                         {.name = "b.txt", .content = "fine", .method = 0}});
  auto reader = Reader::open(path);
  ASSERT_TRUE(reader) << reader.error();
  // Refused on opening the entry, before any byte is delivered; the archive itself and its other
  // entry stay readable.
  auto a = reader->open_entry(0);
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error(), "stored entry `a.txt` declares 4 bytes but holds 10");
  EXPECT_EQ(read_entry(*reader, 1), "fine");
}

TEST(Archive, DuplicateNamesInAnArchiveAreRefusedAsSuch) {
  test::TempDir dir;
  auto path = dir.path() / "dup.zip";
  test::write_zip(path,
                  {{.name = "same.txt", .content = "one"}, {.name = "same.txt", .content = "two"}});
  auto reader = Reader::open(path);
  // The whole archive is refused at opening, so no caller has to choose between the two contents.
  ASSERT_FALSE(reader);
  EXPECT_EQ(reader.error(), "the archive holds a duplicate entry name");
}

// libzip hands names out as C strings; a stored name that holds a NUL byte is reported with every
// byte, so a caller never takes it for the shorter name before the NUL.
TEST(Archive, NamesAreReportedWithEveryStoredByte) {
  using namespace std::string_literals;
  test::TempDir dir;
  auto path = dir.path() / "nul.zip";
  // The `s` suffix keeps the length, NUL included; built from plain literals, the last two names
  // would shrink to `a.txt` and `dir/`.
  const std::vector<std::string> names = {"plain.txt"s, "a.txt\0.exe"s, "dir/\0"s};
  std::vector<test::ZipEntrySpec> specs;
  specs.reserve(names.size());
  for (const auto& name : names) specs.push_back({.name = name, .content = "x"});
  test::write_zip(path, specs);
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  // Both ways of opening must report the same names. The caller's descriptor is closed before the
  // names are queried, so the second reader has to work without it.
  auto by_path = Reader::open(path);
  auto by_descriptor = Reader::open_descriptor(fd);
  ::close(fd);
  for (const auto* reader : {&by_path, &by_descriptor}) {
    ASSERT_TRUE(*reader) << (*reader).error();
    ASSERT_EQ((*reader)->size(), names.size());
    for (std::size_t i = 0; i < names.size(); ++i) {
      auto info = (*reader)->entry(i);
      ASSERT_TRUE(info) << info.error();
      EXPECT_EQ(info->name, names[i]) << i;
    }
  }
}

// The stored names come from the Zip64 end record when the plain one overflows (here its entry
// count): such an archive still opens, every name in place.
TEST(Archive, AZip64DirectoryIsRead) {
  test::TempDir dir;
  auto path = dir.path() / "many.zip";
  // The plain end record counts entries in 16 bits, at most 65535; 65536 is the smallest count
  // that overflows it.
  auto py = test::run_child({"/usr/bin/python3", "-c",
                             "import sys, zipfile\n"
                             "with zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_STORED) as z:\n"
                             "    for i in range(65536): z.writestr('e%d' % i, '')\n",
                             path.string()});
  ASSERT_EQ(py.exit_code, 0) << py.err;
  auto reader = Reader::open(path);
  ASSERT_TRUE(reader) << reader.error();
  ASSERT_EQ(reader->size(), 65536u);
  EXPECT_EQ(reader->entry(65535)->name, "e65535");
}

}  // namespace
}  // namespace vessa::archive
