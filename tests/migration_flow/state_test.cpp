// The migration setup document: its consistency rules, its strict reader, its exact bytes and a
// writer whose failures at every system call keep the old document and leave no temporary.

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "migration_flow/state.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
using nlohmann::ordered_json;

namespace vessa::migration_flow {
namespace {

// This text is compared byte for byte with what the writer produces, so the order of the keys and
// the absence of white space are part of the expectation.
constexpr const char* kInitial =
    R"({"schemaVersion":2,"flowVersion":1,"revision":0,"status":"pending","currentStep":"source",)"
    R"("sourceRuntime":"electron","storageImported":false,"storageNamespacesImported":0,)"
    R"("launchAtLoginPreference":null,"launchAtLoginTransfer":"pending",)"
    R"("folderAccess":{"premiere":"pending","afterEffects":"pending"},)"
    R"("adobeDirectoriesSaved":false})";

// Each call parses a new copy, so a row can change its document without affecting the others. The
// ordered type keeps the keys in the order of the text.
ordered_json initial() {
  return ordered_json::parse(kInitial);
}

// A finished document's evidence on an unfinished one at `step`.
ordered_json all_done(const char* status, ordered_json step) {
  auto doc = initial();
  doc["status"] = status;
  doc["revision"] = 5;
  doc["currentStep"] = std::move(step);
  // An applied transfer must come with a preference, so these two values belong together; a row
  // below breaks the pair on purpose.
  doc["launchAtLoginPreference"] = true;
  doc["launchAtLoginTransfer"] = "applied";
  doc["folderAccess"] = {{"premiere", "granted"}, {"afterEffects", "not_required"}};
  doc["adobeDirectoriesSaved"] = true;
  return doc;
}

// Gives "valid" or the exact error text, so one column covers both accepted and refused documents.
std::string outcome(const Result<MigrationFlowState>& read) {
  return read ? "valid" : read.error();
}

// Writes `content` as the document of `dir`.
void put(const fs::path& dir, const std::string& content) {
  // Writes directly to the final path, past the checks of write_state, so that unacceptable
  // content can be put there. The temporary stream is closed at the end of the statement, so the
  // bytes are in the file before the caller reads it.
  std::ofstream(dir / "migration.json", std::ios::binary | std::ios::trunc) << content;
}

// Lists everything in the folder, so a temporary left behind by the writer shows up beside the
// document. The order of a directory listing is unspecified, which does not matter to callers that
// expect a single name.
std::vector<fs::path> entries(const fs::path& dir) {
  std::vector<fs::path> found;
  for (const auto& entry : fs::directory_iterator(dir)) found.push_back(entry.path().filename());
  return found;
}

TEST(MigrationFlowDocument, RulesAndStrictReading) {
  const std::string malformed = "migration setup state is malformed or unsupported";
  const std::string contradicts = "migration setup current step contradicts its durable evidence";
  const std::string version = "migration setup state uses an unsupported version";
  // Builds a row's text by changing a copy of the initial document and printing it. Text that a
  // JSON value cannot hold, such as a repeated key or the number form 1e0, has to be spliced into
  // the string instead.
  auto with = [](auto change) {
    auto doc = initial();
    change(doc);
    return doc.dump();
  };
  struct Row {
    std::string name;
    std::string text;
    std::string expected;
  };
  // The shape is judged first, then the versions, then the contents. The value 4294967298 is 2^32
  // + 2: cut to 32 bits it would become 2, the supported schemaVersion, so it has to be refused as
  // malformed before any narrowing. The trailing comma goes in just before the closing brace, and
  // the repeated key just after the opening one.
  const std::vector<Row> rows = {
      {"initial", kInitial, "valid"},
      {"padded with white space", std::string(" \t\r\n") + kInitial + " \n", "valid"},
      {"empty", "", malformed},
      {"white space only", "  \n", malformed},
      {"trailing comma", std::string(kInitial).insert(std::string(kInitial).size() - 1, ","),
       malformed},
      {"text after the object", std::string(kInitial) + "x", malformed},
      {"extra key", with([](auto& d) { d["extra"] = 1; }), malformed},
      {"extra folder key", with([](auto& d) { d["folderAccess"]["other"] = "pending"; }),
       malformed},
      {"key twice", std::string(kInitial).insert(1, R"("revision":0,)"), malformed},
      {"revision -1", with([](auto& d) { d["revision"] = -1; }), malformed},
      {"revision 1.5", with([](auto& d) { d["revision"] = 1.5; }), malformed},
      {"revision 1e0",
       std::string(R"({"schemaVersion":2,"flowVersion":1,"revision":1e0)") +
           std::string(kInitial).substr(std::string(kInitial).find(",\"status")),
       malformed},
      {"revision in quotes", with([](auto& d) { d["revision"] = "0"; }), malformed},
      {"schemaVersion past 32 bits", with([](auto& d) { d["schemaVersion"] = 4294967298ULL; }),
       malformed},
      {"status Pending", with([](auto& d) { d["status"] = "Pending"; }), malformed},
      {"boolean as number", with([](auto& d) { d["storageImported"] = 0; }), malformed},
      {"an array", "[]", malformed},
      {"no optional keys, finished with transfer pending",
       [] {
         // An absent optional key reads like a null one, and a finished document may still have
         // its transfer pending.
         auto d = all_done("setup_complete", nullptr);
         d.erase("currentStep");
         d.erase("launchAtLoginPreference");
         d["launchAtLoginTransfer"] = "pending";
         return d.dump();
       }(),
       "valid"},
      {"missing required key", with([](auto& d) { d.erase("storageImported"); }), malformed},
      {"schemaVersion 1", with([](auto& d) { d["schemaVersion"] = 1; }), version},
      {"schemaVersion 3, also wrong elsewhere", with([](auto& d) {
         // Two things are wrong here, and the version error wins. A document of another version is
         // not judged by the rules of this one.
         d["schemaVersion"] = 3;
         d["sourceRuntime"] = "Electron";
       }),
       version},
      {"flowVersion 2", with([](auto& d) { d["flowVersion"] = 2; }), version},
      {"sourceRuntime Electron", with([](auto& d) { d["sourceRuntime"] = "Electron"; }),
       "migration setup source runtime must be Electron"},
      {"revision 0 at storage", with([](auto& d) { d["currentStep"] = "storage"; }), contradicts},
      {"revision 4 at source", with([](auto& d) { d["revision"] = 4; }), contradicts},
      {"revision 4 at storage", with([](auto& d) {
         // While nothing else is recorded, the revision tells the first two steps apart: source
         // goes with 0 and storage with 4, and the two rows above swap them and are refused.
         d["revision"] = 4;
         d["currentStep"] = "storage";
       }),
       "valid"},
      {"unfinished without a step", with([](auto& d) { d["currentStep"] = nullptr; }), contradicts},
      {"premiere pending", with([](auto& d) {
         // From here the rows settle one piece of evidence at a time, and the step must name the
         // first one still open. The transfer is settled as not_present, so Premiere's folder is
         // next.
         d["revision"] = 2;
         d["launchAtLoginTransfer"] = "not_present";
         d["currentStep"] = "premiere_access";
       }),
       "valid"},
      {"after effects pending", with([](auto& d) {
         d["revision"] = 3;
         d["launchAtLoginTransfer"] = "not_present";
         // not_required settles a folder just as granted does, which moves the step on to After
         // Effects.
         d["folderAccess"]["premiere"] = "not_required";
         d["currentStep"] = "after_effects_access";
       }),
       "valid"},
      {"directories not saved", with([](auto& d) {
         d["revision"] = 4;
         d["launchAtLoginTransfer"] = "not_present";
         // Both folders are settled and only the saved directories are missing, so
         // adobe_directories is the one step that fits.
         d["folderAccess"] = {{"premiere", "granted"}, {"afterEffects", "granted"}};
         d["currentStep"] = "adobe_directories";
       }),
       "valid"},
      {"in progress, everything done, at complete", all_done("in_progress", "complete").dump(),
       "valid"},
      {"in progress, everything done, no step", all_done("in_progress", nullptr).dump(),
       contradicts},
      {"finished with a step", all_done("setup_complete", "complete").dump(), contradicts},
      {"finished without saved directories",
       [] {
         auto d = all_done("setup_complete", nullptr);
         // The only change from a valid finished document, so the error must come from this rule
         // alone.
         d["adobeDirectoriesSaved"] = false;
         return d.dump();
       }(),
       "completed migration setup has no saved Adobe directories"},
      {"applied without a preference",
       [] {
         auto d = all_done("setup_complete", nullptr);
         d["launchAtLoginPreference"] = nullptr;
         return d.dump();
       }(),
       "applied launch-at-login migration has no source preference"},
      {"not present with false",
       [] {
         auto d = all_done("setup_complete", nullptr);
         d["launchAtLoginTransfer"] = "not_present";
         // False is still a recorded preference. Only null agrees with not_present, so a check
         // that merely looked for true would miss this case.
         d["launchAtLoginPreference"] = false;
         return d.dump();
       }(),
       "missing launch-at-login migration unexpectedly has a preference"},
      {"pending with true", with([](auto& d) { d["launchAtLoginPreference"] = true; }), "valid"},
  };
  for (const auto& row : rows) EXPECT_EQ(outcome(parse_state(row.text)), row.expected) << row.name;
}

TEST(MigrationFlowDocument, WritesExactBytesAndReadsThemBack) {
  test::TempDir dir;
  // Neither level of this path exists yet, so the write also has to create the folders.
  const fs::path user_data = dir / "not" / "yet";
  MigrationFlowState state;
  ASSERT_TRUE(write_state(user_data, state));
  EXPECT_EQ(test::read_file(user_data / "migration.json"), kInitial);
  // The document is the only entry, so a successful write leaves no staging file behind.
  EXPECT_EQ(entries(user_data), std::vector<fs::path>{"migration.json"});
  auto read = read_state(user_data);
  // Two layers are tested: the read must succeed, and it must have found a document. An absent
  // file is a success with nothing in it.
  ASSERT_TRUE(read && *read);
  EXPECT_EQ(**read, state);

  state.status = MigrationFlowStatus::setup_complete;
  state.current_step.reset();
  // The largest 64-bit value does not fit a signed integer, and a double would round it to 2^64,
  // so it returns unchanged only if it stays unsigned all the way.
  state.revision = UINT64_MAX;
  // A preference of false has to come back as false and not as an absent one.
  state.launch_at_login_preference = false;
  state.launch_at_login_transfer = PreferenceTransferStatus::applied;
  state.adobe_directories_saved = true;
  state.folder_access = {FolderAccessStatus::granted, FolderAccessStatus::not_required};
  ASSERT_TRUE(write_state(user_data, state));
  read = read_state(user_data);
  ASSERT_TRUE(read && *read);
  EXPECT_EQ(**read, state);
}

TEST(MigrationFlowDocument, FilesOnDisk) {
  test::TempDir dir;
  const std::string bounded = "migration setup state must be a bounded regular file";
  auto padded = [](std::size_t size) {
    std::string text = kInitial;
    // Pads with trailing spaces, which the reader accepts, to an exact file size. The size must
    // not be below the length of the initial text, or the unsigned subtraction would wrap around.
    return text.append(size - text.size(), ' ');
  };
  struct Row {
    std::string name;
    std::function<void(const fs::path&)> arrange;
    std::string expected;
  };
  const std::vector<Row> rows = {
      {"absent", [](const fs::path&) {}, "absent"},
      {"exactly 64 KiB", [&](const fs::path& d) { put(d, padded(65'536)); }, "valid"},
      {"64 KiB and a byte", [&](const fs::path& d) { put(d, padded(65'537)); }, bounded},
      {"a link to a valid document",
       [&](const fs::path& d) {
         // The target lies outside the row's own folder and holds a valid document, so only the
         // link can be the reason for the refusal.
         dir.write("elsewhere.json", kInitial);
         fs::create_symlink(dir / "elsewhere.json", d / "migration.json");
       },
       bounded},
      {"a directory", [](const fs::path& d) { fs::create_directory(d / "migration.json"); },
       bounded},
  };
  int n = 0;
  for (const auto& row : rows) {
    // Every row gets a folder of its own, case0, case1 and so on, so nothing has to be cleaned up
    // between them.
    const fs::path user_data = dir / ("case" + std::to_string(n++));
    fs::create_directories(user_data);
    row.arrange(user_data);
    auto read = read_state(user_data);
    std::string seen = !read ? read.error() : (*read ? "valid" : "absent");
    EXPECT_EQ(seen, row.expected) << row.name;
  }
}

TEST(MigrationFlowDocument, AFileThatGrowsWhileReadIsRefused) {
  test::TempDir dir;
  ASSERT_TRUE(write_state(dir.path(), MigrationFlowState{}));
  // The callback runs in the middle of the read, after the small file has passed the first size
  // check. The file then grows to more than 70,000 bytes, and the different error text shows that
  // the limit of 65,536 is applied again to what is actually read.
  auto read = read_state_with(dir.path(), [&] {
    std::string grown = kInitial;
    grown.append(70'000, ' ');
    put(dir.path(), grown);
  });
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error(), "migration setup state exceeds 64 KiB");
}

TEST(MigrationFlowDocument, AnInvalidRecordTouchesNothing) {
  test::TempDir dir;
  MigrationFlowState state;
  state.source_runtime = "Electron";
  auto written = write_state(dir / "user-data", state);
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error(), "migration setup source runtime must be Electron");
  // The record is checked before the disk is touched, so not even the folder has been created.
  EXPECT_FALSE(fs::exists(dir / "user-data"));
}

// Each system call of the write fails in turn.
int failing_create(const char*, int, mode_t) {
  errno = ENOSPC;
  return -1;
}
ssize_t failing_write(int, const void*, std::size_t) {
  errno = ENOSPC;
  return -1;
}
int failing_flush(int) {
  errno = EIO;
  return -1;
}
int failing_rename(const char*, const char*) {
  // The rename row expects the system's own text for this code at the start of the error.
  errno = EXDEV;
  return -1;
}

TEST(MigrationFlowDocument, AFailedWriteKeepsTheOldDocument) {
  struct Row {
    std::string name;
    StagingOps ops;
    std::string prefix;
  };
  auto ops = [](auto change) {
    // Starts from the real system calls and replaces one. The steps before the failing one
    // therefore really happen: in the rename row a staged file has been created, written and
    // flushed, and must be removed again.
    StagingOps o = system_staging_ops();
    change(o);
    return o;
  };
  // The last column holds only the start of each message, since what follows can vary with the
  // path or the system's error text.
  const Row rows[] = {
      {"create", ops([](StagingOps& o) { o.create = failing_create; }),
       "cannot stage migration setup state: "},
      {"write", ops([](StagingOps& o) { o.write = failing_write; }),
       "cannot stage migration setup state: "},
      {"flush", ops([](StagingOps& o) { o.replace.full_flush = failing_flush; }),
       "failed to flush "},
      {"rename", ops([](StagingOps& o) { o.replace.rename = failing_rename; }),
       "Invalid cross-device link"},
  };
  for (const auto& row : rows) {
    test::TempDir dir;
    ASSERT_TRUE(write_state(dir.path(), MigrationFlowState{}));
    MigrationFlowState next;
    // This record obeys the document's rules, with a revision above 0 at the storage step, so the
    // write cannot be refused before it reaches the failing call.
    next.revision = 1;
    next.status = MigrationFlowStatus::in_progress;
    next.current_step = MigrationFlowStep::storage;
    auto written = write_state_with(row.ops, dir.path(), next);
    ASSERT_FALSE(written) << row.name;
    EXPECT_EQ(written.error().rfind(row.prefix, 0), 0U) << row.name << ": " << written.error();
    // The old document must survive byte for byte, and the folder must hold nothing else,
    // whichever call failed.
    EXPECT_EQ(test::read_file(dir / "migration.json"), kInitial) << row.name;
    EXPECT_EQ(entries(dir.path()), std::vector<fs::path>{"migration.json"}) << row.name;
  }
}

}  // namespace
}  // namespace vessa::migration_flow
