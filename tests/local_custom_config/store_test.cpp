// Reading, writing and removing the stored document on a real disk.
#include "local_custom_config/store.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>

#include <gtest/gtest.h>

#include "local_custom_config/fixture.hpp"
#include "support/temp_dir.hpp"

namespace vessa::local_custom_config::store {
namespace {

using nlohmann::json;
using test::document;
// Names the folder for paths and writes. Reads take a RuntimeResourceEnvironment instead, a
// separate type that also has production.
constexpr auto kStaging = LocalCustomConfigEnvironment::staging;
constexpr const char* kOrigin = "https://app.kestro.example";

// Saves go to this file, and a read prefers it to the legacy file even when its content is
// invalid.
std::filesystem::path current_file(const vessa::test::TempDir& dir) {
  return config_path(dir.path(), kStaging, 2);
}
// A read falls back to this file when there is no current one. A save leaves it in place, while a
// removal deletes it as well.
std::filesystem::path legacy_file(const vessa::test::TempDir& dir) {
  return config_path(dir.path(), kStaging, 1);
}

// Writes the bytes past the store, so a test can plant content that a save would refuse. Binary
// mode keeps them unchanged, and the unnamed stream is flushed and closed at the end of its
// statement, before any read that follows.
void put(const std::filesystem::path& path, const std::string& bytes) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

LocalCustomConfigReadState read(const vessa::test::TempDir& dir) {
  return read_local_custom_config(dir.path(), RuntimeResourceEnvironment::staging, kOrigin);
}

// Takes the schema version from the document itself, so doc must hold an integer schemaVersion and
// be valid under that schema.
model::LocalCustomConfig config_of(const json& doc) {
  auto built = model::build_validated_config(
      doc, static_cast<std::uint8_t>(doc["schemaVersion"].get<int>()));
  EXPECT_TRUE(built);
  return *built;
}

// A valid document whose indented form plus its line feed is exactly `size` bytes: overrides
// with notes of at most 4,000 characters, the last notes cut back to the size.
json document_of_size(std::size_t size) {
  // Entries must all serialize to the same length for the size arithmetic below to hold, so the
  // index is padded to six digits: 7 gives "t000007". Distinct targets also keep the duplicate
  // rule from refusing the document.
  auto entry = [](std::size_t i) {
    char target[16];
    std::snprintf(target, sizeof target, "t%06zu", i);
    return json{{"enabled", false},
                {"note", std::string(4000, 'n')},
                {"target", target},
                {"url", "https://x.example/"}};
  };
  // Measures through the model, because the store writes the model's text and not the raw JSON.
  // The added 1 is the final line feed.
  auto size_of = [](const json& doc) { return model::to_indented_text(config_of(doc)).size() + 1; };
  auto doc = document();
  doc["overrides"] = json::array({entry(0)});
  std::size_t one = size_of(doc);
  doc["overrides"].push_back(entry(1));
  // Growth from one entry to two, so it covers an entry together with its separator and
  // indentation.
  std::size_t per = size_of(doc) - one;
  // Rounds up, so the full document is at least as large as asked. With one = 4500, per = 4200 and
  // size = 10000, (5500 + 4199) / 4200 gives 2, plus the first entry makes 3.
  std::size_t count = size <= one ? 1 : (size - one + per - 1) / per + 1;
  doc["overrides"] = json::array();
  for (std::size_t i = 0; i < count; ++i) doc["overrides"].push_back(entry(i));
  // Cannot wrap below zero, because count was rounded up. In the example above, 12900 - 10000
  // leaves 2900 bytes to cut.
  std::size_t excess = size_of(doc) - size;
  // Cuts from the last entry backwards and moves to the one before when a note is used up. Each
  // 'n' takes one byte in the text, so removing a character removes exactly one byte; 2900 leaves
  // the last note with 1100.
  for (std::size_t i = count; i-- > 0 && excess > 0;) {
    auto& note = doc["overrides"][i]["note"].get_ref<std::string&>();
    std::size_t cut = std::min(excess, note.size());
    note.resize(note.size() - cut);
    excess -= cut;
  }
  EXPECT_EQ(size_of(doc), size);
  return doc;
}

// Version 1 has its own file name, and the unknown version 7 gets the same name as version 2.
TEST(Store, ConfigPaths) {
  EXPECT_EQ(config_path("/u", LocalCustomConfigEnvironment::development, 1),
            "/u/config/development/local-custom-resource-config.v1.json");
  EXPECT_EQ(config_path("/u", LocalCustomConfigEnvironment::development, 2),
            "/u/config/development/local-custom-resource-config.v2.json");
  EXPECT_EQ(config_path("/u", kStaging, 1),
            "/u/config/staging/local-custom-resource-config.v1.json");
  EXPECT_EQ(config_path("/u", kStaging, 7),
            "/u/config/staging/local-custom-resource-config.v2.json");
}

// A production read reports disabled, with neither a config nor an error, although a document that
// does not parse lies in the staging folder.
TEST(Store, ProductionTouchesNothing) {
  vessa::test::TempDir dir;
  put(current_file(dir), "not json");
  auto state =
      read_local_custom_config(dir.path(), RuntimeResourceEnvironment::production, kOrigin);
  // The extra parentheses keep the preprocessor from splitting the braced list at its commas.
  EXPECT_EQ(to_json(state), (json{{"config", nullptr},
                                  {"environment", "production"},
                                  {"error", nullptr},
                                  {"status", "disabled"}}));
}

TEST(Store, ReadStatesOfTheFiles) {
  // An empty optional means that the file is not created, which differs from a file with bad
  // content: the first leads on to the legacy file or to missing, the second to invalid.
  struct Row {
    const char* name;
    std::optional<std::string> current;
    std::optional<std::string> legacy;
    std::string status;
    std::string detail;  // first validation error code, or the loaded configId
  };
  // Compact text, unlike the indented form that a save writes; a read accepts both.
  const std::string valid = document().dump();
  auto legacy_doc = document(1);
  // A different id lets the loaded state show which of the two files was read.
  legacy_doc["configId"] = "legacy";
  const std::vector<Row> rows = {
      {"nothing", std::nullopt, std::nullopt, "missing", ""},
      {"current", valid, std::nullopt, "loaded", "dev-1"},
      {"legacy only", std::nullopt, legacy_doc.dump(), "loaded", "legacy"},
      {"invalid current shadows a valid legacy file", "{}", legacy_doc.dump(), "invalid",
       "INVALID_SCHEMA_VERSION"},
      {"not JSON", "{", std::nullopt, "invalid", "INVALID_JSON"},
      {"not UTF-8", "\"\xff\"", std::nullopt, "invalid", "INVALID_JSON"},
      {"duplicate keys: the last one wins",
       R"({"configId":"x","configId":"dev-1","base":"effective-remote","createdAt":"2026-12-01T10:00:00Z","environment":"staging","overrides":[],"schemaVersion":2,"updatedAt":"2026-12-01T10:00:00Z"})",
       std::nullopt, "loaded", "dev-1"},
  };
  for (const auto& row : rows) {
    // A new folder for each row, so no file from an earlier row can shadow this one's.
    vessa::test::TempDir dir;
    if (row.current) put(current_file(dir), *row.current);
    if (row.legacy) put(legacy_file(dir), *row.legacy);
    auto state = read(dir);
    EXPECT_EQ(to_string(state.status), row.status) << row.name;
    EXPECT_EQ(state.environment, RuntimeResourceEnvironment::staging) << row.name;
    if (state.status == LocalCustomConfigReadStatus::loaded) {
      EXPECT_EQ(model::to_json(*state.config)["configId"], row.detail) << row.name;
    }
    if (state.status == LocalCustomConfigReadStatus::invalid) {
      ASSERT_TRUE(state.error) << row.name;
      // The outer code is the same for each invalid document; the first validation error tells the
      // causes apart.
      EXPECT_EQ(state.error->code, "LOCAL_CUSTOM_CONFIG_INVALID") << row.name;
      EXPECT_EQ(state.error->validation_errors.at(0).code, row.detail) << row.name;
    }
  }
}

TEST(Store, InvalidStateIsWrittenWhole) {
  vessa::test::TempDir dir;
  // Valid JSON of the wrong type, so it passes the parser and fails at the root check, path "$".
  // Comparing the dumped text also fixes the member names and the explicit null for config.
  put(current_file(dir), "[1]");
  EXPECT_EQ(
      to_json(read(dir)).dump(),
      R"({"config":null,"environment":"staging","error":{"code":"LOCAL_CUSTOM_CONFIG_INVALID","environment":"staging","message":"Local resource overrides are invalid and were ignored for this application launch.","severity":"error","validationErrors":[{"code":"INVALID_TYPE","message":"Custom configuration must be an object","path":"$"}],"visible":true},"status":"invalid"})");
}

TEST(Store, FilesThatAreNotRegularAreReadFailures) {
  vessa::test::TempDir dir;
  std::filesystem::create_directories(current_file(dir));  // a folder in the file's place
  auto folder = read(dir);
  ASSERT_TRUE(folder.error);
  EXPECT_EQ(folder.error->code, "LOCAL_CUSTOM_CONFIG_READ_FAILED");
  EXPECT_EQ(
      folder.error->message,
      "Local resource overrides could not be read and were ignored for this application launch.");
  EXPECT_EQ(folder.error->validation_errors.at(0).code, "READ_FAILED");
  // The system's text and number reach the message unchanged: 21 is EISDIR, while the refused pipe
  // below has no error number because the store itself rejects it.
  EXPECT_EQ(folder.error->validation_errors.at(0).message, "Is a directory (os error 21)");

  vessa::test::TempDir fifo_dir;
  // mkfifo makes only the last path component, so the folder has to exist first.
  std::filesystem::create_directories(current_file(fifo_dir).parent_path());
  ASSERT_EQ(mkfifo(current_file(fifo_dir).c_str(), 0600), 0);
  auto fifo = read(fifo_dir);  // would block for ever if it were opened and read
  ASSERT_TRUE(fifo.error);
  EXPECT_EQ(fifo.error->validation_errors.at(0).message, "path is not a regular file");

  // A link to a valid file is followed.
  vessa::test::TempDir link_dir;
  // The target lies outside the config folder, so the read can succeed only by following the link.
  auto target = link_dir.write("elsewhere.json", document().dump());
  std::filesystem::create_directories(current_file(link_dir).parent_path());
  std::filesystem::create_symlink(target, current_file(link_dir));
  EXPECT_EQ(read(link_dir).status, LocalCustomConfigReadStatus::loaded);
}

TEST(Store, AFolderWithoutPermissionIsAReadFailureNotMissing) {
  if (geteuid() == 0) GTEST_SKIP() << "permissions do not bind root";
  vessa::test::TempDir dir;
  put(current_file(dir), document().dump());
  auto folder = current_file(dir).parent_path();
  // Without search permission on the folder, looking up the file fails with EACCES and not ENOENT.
  // Taking that for a missing file would hide a document that does exist.
  std::filesystem::permissions(folder, std::filesystem::perms::none);
  auto state = read(dir);
  // Restored before the assertions, since a failing ASSERT returns at once and would leave the
  // folder locked.
  std::filesystem::permissions(folder, std::filesystem::perms::owner_all);
  ASSERT_TRUE(state.error);
  EXPECT_EQ(state.error->code, "LOCAL_CUSTOM_CONFIG_READ_FAILED");
  EXPECT_EQ(state.error->validation_errors.at(0).message, "Permission denied (os error 13)");
}

TEST(Store, TwoMebibytesReadAndOneByteMoreRefused) {
  vessa::test::TempDir dir;
  auto doc = document_of_size(kMaxConfigBytes);
  auto text = model::to_indented_text(config_of(doc)) + "\n";
  // The boundary case means something only if the text is exactly at the limit, so the test stops
  // here otherwise.
  ASSERT_EQ(text.size(), kMaxConfigBytes);
  put(current_file(dir), text);
  EXPECT_EQ(read(dir).status, LocalCustomConfigReadStatus::loaded);
  // A trailing space is legal JSON whitespace, so the document stays valid and the size alone
  // causes the refusal.
  put(current_file(dir), text + " ");
  auto big = read(dir);
  ASSERT_TRUE(big.error);
  EXPECT_EQ(
      big.error->validation_errors.at(0),
      validation::validation_error("$", "CONFIG_TOO_LARGE", "Custom configuration exceeds 2 MiB"));
}

TEST(Store, WritesTwoMebibytesAndRefusesOneByteMore) {
  vessa::test::TempDir dir;
  auto fits = config_of(document_of_size(kMaxConfigBytes));
  ASSERT_TRUE(write_local_custom_config(dir.path(), kStaging, kOrigin, fits));
  // The limit includes the final line feed, as document_of_size counts it too.
  EXPECT_EQ(std::filesystem::file_size(current_file(dir)), kMaxConfigBytes);
  struct stat info {};
  ASSERT_EQ(stat(current_file(dir).c_str(), &info), 0);
  // The mask drops the file type bits that st_mode also carries. The file must be readable and
  // writable by its owner alone, and the folder created by the save open to the owner alone.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  ASSERT_EQ(stat(current_file(dir).parent_path().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);

  vessa::test::TempDir other;
  auto too_big = write_local_custom_config(other.path(), kStaging, kOrigin,
                                           config_of(document_of_size(kMaxConfigBytes + 1)));
  ASSERT_FALSE(too_big);
  EXPECT_EQ(too_big.error(), "Local resource override configuration exceeds 2 MiB");
  // The folder exists by now, or is_empty would throw, but the refused save has left no file in
  // it.
  EXPECT_TRUE(std::filesystem::is_empty(current_file(other).parent_path()));
}

TEST(Store, SaveShadowsLegacyAndRemoveTakesBoth) {
  vessa::test::TempDir dir;
  auto legacy_doc = document(1);
  legacy_doc["configId"] = "legacy";
  put(legacy_file(dir), legacy_doc.dump());
  // Differs from the legacy document in configId, so the comparison after the read proves that the
  // saved file won.
  auto v1 = config_of(document(1));
  ASSERT_TRUE(write_local_custom_config(dir.path(), kStaging, kOrigin, v1));
  auto state = read(dir);
  ASSERT_EQ(state.status, LocalCustomConfigReadStatus::loaded);
  EXPECT_EQ(state.config->schema_version(), 1);  // the current file holds a schema-1 document
  EXPECT_EQ(*state.config, v1);
  EXPECT_TRUE(std::filesystem::exists(legacy_file(dir)));
  EXPECT_EQ(vessa::test::read_file(current_file(dir)), model::to_indented_text(v1) + "\n");
  // Both files have to go: if only the current one were deleted, the next read would load the
  // legacy document again.
  ASSERT_TRUE(remove_local_custom_config(dir.path(), kStaging));
  EXPECT_FALSE(std::filesystem::exists(legacy_file(dir)));
  EXPECT_FALSE(std::filesystem::exists(current_file(dir)));
  EXPECT_TRUE(remove_local_custom_config(dir.path(), kStaging));  // nothing there is fine
}

// Every failing step keeps the old file and leaves no temporary file behind.
TEST(Store, FailedWritesKeepTheOldFile) {
  auto old_doc = document();
  old_doc["configId"] = "old";
  auto next = config_of(document());
  struct Row {
    const char* name;
    // Replaces one operation of an otherwise real set, so the steps before the broken one run
    // against the disk.
    std::function<void(WriteOps&)> break_it;
    std::string expected;
  };
  // The old file survives a failed read-back as well, which requires verification to come before
  // the replacement. The failing create and full_flush set errno and return -1 as system calls do,
  // and the writer turns errno into the message text.
  const std::vector<Row> rows = {
      {"create",
       [](WriteOps& ops) {
         ops.create = [](const auto&) {
           errno = ENOSPC;
           return -1;
         };
       },
       "failed to create local custom configuration: No space left on device (os error 28)"},
      {"flush",
       [](WriteOps& ops) {
         ops.full_flush = [](int) {
           errno = EIO;
           return -1;
         };
       },
       "failed to persist local custom configuration: Input/output error (os error 5)"},
      {"read-back",
       [](WriteOps& ops) {
         ops.read_back = [](const auto&) -> Result<std::string> {
           return fail("path is not a regular file");
         };
       },
       "failed to verify local custom configuration: path is not a regular file"},
      {"read-back not JSON",
       [](WriteOps& ops) {
         ops.read_back = [](const auto&) -> Result<std::string> { return std::string("{"); };
       },
       "serialized local custom configuration is invalid: "},
      {"read-back invalid",
       [](WriteOps& ops) {
         ops.read_back = [](const auto&) -> Result<std::string> { return std::string("{}"); };
       },
       "Serialized local resource override configuration is invalid"},
      {"read-back changed",
       [old_doc](WriteOps& ops) {
         // This text is valid but has configId "old", so only the comparison with the document
         // being saved can catch it.
         ops.read_back = [old_doc](const auto&) -> Result<std::string> { return old_doc.dump(); };
       },
       "Serialized local resource override configuration changed unexpectedly"},
      {"replace",
       [](WriteOps& ops) {
         ops.replace = [](const auto&, const auto&) -> Status {
           return fail("Read-only file system (os error 30)");
         };
       },
       "Read-only file system (os error 30)"},
  };
  for (const auto& row : rows) {
    vessa::test::TempDir dir;
    put(current_file(dir), old_doc.dump());
    // Built anew for each row, or the faults of earlier rows would pile up.
    WriteOps ops = system_write_ops();
    row.break_it(ops);
    auto written = write_local_custom_config(dir.path(), kStaging, kOrigin, next, ops);
    ASSERT_FALSE(written) << row.name;
    // Compares only the beginning, because some messages go on with details such as the parser's
    // own text, which the table leaves out.
    EXPECT_EQ(written.error().substr(0, row.expected.size()), row.expected) << row.name;
    EXPECT_EQ(vessa::test::read_file(current_file(dir)), old_doc.dump()) << row.name;
    // Counts every entry in the folder, so a leftover is found whatever its name; the old document
    // is the one expected.
    std::size_t files = 0;
    for (const auto& entry : std::filesystem::directory_iterator(current_file(dir).parent_path())) {
      (void)entry;
      ++files;
    }
    EXPECT_EQ(files, 1u) << row.name << ": a temporary file was left";
  }
}

// A writer killed at any moment leaves the old document or the new one, never anything else.
TEST(Store, KilledMidSaveLeavesOldOrNew) {
  vessa::test::TempDir dir;
  auto old_config = config_of(document());
  ASSERT_TRUE(write_local_custom_config(dir.path(), kStaging, kOrigin, old_config));
  // Half a mebibyte makes each save take longer, so a kill is more likely to land inside one.
  auto new_doc = document_of_size(std::size_t{512} * 1024);
  auto new_config = config_of(new_doc);
  const auto old_text = model::to_indented_text(old_config) + "\n";
  const auto new_text = model::to_indented_text(new_config) + "\n";
  for (int round = 0; round < 12; ++round) {
    pid_t child = fork();
    // Must stop the test on failure: with child at -1, the kill below would signal every process
    // this user may signal.
    ASSERT_GE(child, 0);
    if (child == 0) {
      // The child saves the two documents in turn and leaves this loop only by being killed, so it
      // cannot run on into the parent's checks.
      for (;;) {
        (void)write_local_custom_config(dir.path(), kStaging, kOrigin, new_config);
        (void)write_local_custom_config(dir.path(), kStaging, kOrigin, old_config);
      }
    }
    // The delay grows from 2 ms in round 0 to 35 ms in round 11, which spreads the kills over
    // different points of a save.
    usleep(static_cast<useconds_t>(2000 + round * 3000));
    kill(child, SIGKILL);
    int status = 0;
    // Waits until the child is gone, so nothing writes while the file is read, and no zombie
    // process remains.
    waitpid(child, &status, 0);
    auto text = vessa::test::read_file(current_file(dir));
    // Either document may be there, since the kill can come before or after a replacement. Only
    // the size is printed, as the text can be half a mebibyte long.
    EXPECT_TRUE(text == old_text || text == new_text) << "round " << round << ": " << text.size();
  }
}

}  // namespace
}  // namespace vessa::local_custom_config::store
