/*
 * Checks the three outcomes of storage::read_envelope against real files in a temporary folder.
 * The result is an optional envelope inside a status: an outer error means the path could not be
 * examined, an empty inner value is a miss, and a full one holds the parsed JSON. envelope_text
 * produces an envelope that agrees with storage_context, so most misses come from spoiling one
 * thing about the file. look records the state of a path before and after the read to show that
 * nothing changed.
 */
#include "zerka_resources_cache/storage.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include <sys/stat.h>
#include <unistd.h>

#include "support/temp_dir.hpp"
#include "zerka_resources_cache/cache_fixture.hpp"
#include "zerka_resources_cache/validation.hpp"

namespace zrc = vessa::zerka_resources_cache;
using namespace zrc::test;
using vessa::test::read_file;
using vessa::test::TempDir;

namespace {

zrc::authorization::AuthorizedContext storage_context(const std::string& subject = "subject-key") {
  return {kAppResourceId, "cap", "staging", "/unused", subject, 1};
}

// The default subject matches storage_context; another one gives a well-formed envelope that
// belongs to a different subject.
std::string envelope_text(const std::string& subject = "subject-key") {
  Json envelope{{"appResourceId", kAppResourceId},
                {"cacheSchemaVersion", 1},
                {"cachedAt", "2026-12-15T09:30:00.125Z"},
                {"environment", "staging"},
                {"payload", payload()},
                {"resourceSchemaVersion", 2},
                {"subjectKey", subject}};
  return *zrc::validation::serialize_cache_json(envelope, zrc::validation::kMaxEnvelopeBytes);
}

struct FileState {
  bool exists;
  std::string bytes;
  struct timespec modified;
};

// lstat describes a symbolic link itself instead of following it. Only a regular file is read,
// since opening a FIFO for reading would wait for a writer.
FileState look(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return {false, "", {}};
  return {true, S_ISREG(st.st_mode) ? read_file(path) : "", st.st_mtim};
}

}  // namespace

TEST(CacheStorage, ReadsAValidEnvelopeWhole) {
  TempDir dir;
  auto path = dir.write("envelope.json", envelope_text());
  auto read = zrc::storage::read_envelope(path, storage_context());
  ASSERT_TRUE(read) << read.error();
  ASSERT_TRUE(*read);
  EXPECT_EQ((**read)["payload"], payload());
  EXPECT_EQ((**read)["subjectKey"], "subject-key");
}

// Everything that is not this storage_context's valid envelope is a miss, and the reader leaves it
// as it found it.
TEST(CacheStorage, MissesLeaveTheFileUntouched) {
  struct Row {
    const char* name;
    std::function<void(const std::filesystem::path& path, const TempDir& dir)> make;
  };
  const Row rows[] = {
      {"absent", [](const auto&, const auto&) {}},
      {"symbolic link to a valid envelope",
       [](const auto& path, const TempDir& dir) {
         auto target = dir.write("target.json", envelope_text());
         std::filesystem::create_symlink(target, path);
       }},
      {"FIFO", [](const auto& path, const auto&) { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); }},
      {"folder", [](const auto& path, const auto&) { std::filesystem::create_directory(path); }},
      {"one byte over the cap",
       [](const auto& path, const auto&) {
         std::ofstream(path) << envelope_text();
         // Growing the file appends zero bytes after the valid envelope.
         std::filesystem::resize_file(path, zrc::validation::kMaxEnvelopeBytes + 1);
       }},
      {"corrupt JSON",
       [](const auto& path, const auto&) {
         std::string text = envelope_text();
         std::ofstream(path) << text.substr(0, text.size() / 2);
       }},
      {"duplicate member",
       [](const auto& path, const auto&) {
         std::string text = envelope_text();
         // Position 1 is just after the opening brace. Both environment members then hold the same
         // value, so a parser that kept either one would accept the file.
         text.insert(1, "\"environment\": \"staging\",");
         std::ofstream(path) << text;
       }},
      {"empty", [](const auto& path, const auto&) { std::ofstream{path}; }},
      {"foreign subjectKey",
       [](const auto& path, const auto&) { std::ofstream(path) << envelope_text("another-key"); }},
      {"invalid payload",
       [](const auto& path, const auto&) {
         std::string text = envelope_text();
         // 10 is the length of the word with its two quotes. If payload() lost that text, find
         // would return npos and replace would throw.
         text.replace(text.find("\"official\""), 10, "\"Official\"");
         std::ofstream(path) << text;
       }},
  };
  for (const auto& row : rows) {
    TempDir dir;
    auto path = dir / "envelope.json";
    row.make(path, dir);
    auto before = look(path);
    auto target = dir / "target.json";
    auto target_before = std::filesystem::exists(target) ? read_file(target) : "";
    auto read = zrc::storage::read_envelope(path, storage_context());
    ASSERT_TRUE(read) << row.name << ": " << read.error();
    EXPECT_FALSE(*read) << row.name;
    auto after = look(path);
    EXPECT_EQ(after.exists, before.exists) << row.name;
    EXPECT_EQ(after.bytes, before.bytes) << row.name;
    EXPECT_EQ(after.modified.tv_sec, before.modified.tv_sec) << row.name;
    EXPECT_EQ(after.modified.tv_nsec, before.modified.tv_nsec) << row.name;
    // Only the symbolic link row writes target.json; the others skip this check.
    if (!target_before.empty()) {
      EXPECT_EQ(read_file(target), target_before) << row.name;
    }
  }
}

TEST(CacheStorage, AFolderThatCannotBeExaminedGivesTheSystemText) {
  TempDir dir;
  // A regular file used as a folder makes the lookup fail with ENOTDIR, which must be an error and
  // not a miss.
  auto not_a_folder = dir.write("file", "x");
  auto read = zrc::storage::read_envelope(not_a_folder / "envelope.json", storage_context());
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error(), "Not a directory (os error 20)");
}

TEST(CacheStorage, AnUnsearchableFolderGivesTheSystemText) {
  if (::geteuid() == 0) GTEST_SKIP() << "the superuser searches every folder";
  TempDir dir;
  auto locked = dir / "locked";
  std::filesystem::create_directory(locked);
  dir.write("locked/envelope.json", envelope_text());
  // Mode 0600 has no search bit, so looking up a name inside fails with EACCES. The mode is put
  // back before the assertions because a failing ASSERT leaves the test at once.
  ASSERT_EQ(::chmod(locked.c_str(), 0600), 0);
  auto read = zrc::storage::read_envelope(locked / "envelope.json", storage_context());
  ::chmod(locked.c_str(), 0700);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error(), "Permission denied (os error 13)");
}
