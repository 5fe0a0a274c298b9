// The previous app's user data on fixture trees: the source readers, the setup-time import of
// onboarding and the analytics id, and the storage step's once-only import of the namespaces.

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <sys/stat.h>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "base/env.hpp"
#include "base/json.hpp"
#include "electron_storage_import/import.hpp"
#include "electron_storage_import/setup/setup.hpp"
#include "electron_storage_import/source.hpp"
#include "observability/event_log.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
using nlohmann::json;

namespace vessa::electron_storage_import {
namespace {

// Lays out small source and destination trees in a temporary directory, runs the readers and
// importers on them, and compares answers, written files and logged events with expected text. The
// fixture supplies the empty directories, the event log and a cleared environment; tests that need
// a fresh tree for each row build their own below the same temporary directory. Answers are
// flattened to strings, so one table column can hold a value or an error message. The log is
// removed before a step whose events are counted, so that earlier records do not add to the count.
template <typename T>
std::string shown(const Result<T>& answer) {
  // The error text is returned bare, so a row can expect a message in the same column where other
  // rows expect a value.
  if (!answer) return answer.error();
  // A read that succeeded but found nothing gives "none", which keeps it apart from both an error
  // and an empty object, shown as "{}".
  if constexpr (std::is_same_v<T, std::optional<json>>) return *answer ? (*answer)->dump() : "none";
  // Each branch is chosen at compile time, so the double dereference is never instantiated for a
  // type that is not an optional.
  if constexpr (std::is_same_v<T, std::optional<bool>>) {
    return *answer ? (**answer ? "true" : "false") : "none";
  }
  if constexpr (std::is_same_v<T, bool>) return *answer ? "true" : "false";
  if constexpr (std::is_same_v<T, std::uint64_t>) return std::to_string(*answer);
  // A result type without a branch above gives "?", which no expectation here asks for, so a
  // forgotten type fails its test.
  return "?";
}

// Reads one JSON record from each line. A log that does not exist gives an empty list, because the
// stream fails to open and the loop never runs; tests that remove the log and expect silence rely
// on this. A line that is not JSON throws and ends the test.
std::vector<json> events(const fs::path& log) {
  std::vector<json> found;
  std::ifstream in(log);
  for (std::string line; std::getline(in, line);) {
    auto record = json::parse(line);
    // Searching backwards from position 0 can match only at the very start, so this is a prefix
    // test.
    if (record["event"].get<std::string>().rfind("migration.", 0) == 0) found.push_back(record);
  }
  return found;
}

// The shapes of a source file that cannot be used, made at `path`, with the start of the text its
// reader gives for it.
struct UnusableSourceFile {
  std::string name;
  // Must make the file and its parent directories itself. The name has to be free, since making a
  // FIFO or a link fails where something already exists.
  std::function<void(const fs::path& path)> arrange;
  std::string reason_start;  // the path of the file follows it, except where said
};

// The unnamed stream is closed at the end of its statement, so the bytes are on disk before a
// reader opens the file.
void write_source_text(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// Builds well-formed JSON, so depth alone can be the ground for refusal: depth 2 gives
// {"onboarded":true,"deep":[[]]}. The usable member in front shows whether a reader keeps part of
// a refused file.
std::string nested(std::size_t depth) {
  return R"({"onboarded":true,"deep":)" + std::string(depth, '[') + std::string(depth, ']') + "}";
}

// The cap is that of the reader under test, which lets the onboarding and the namespace tests
// share these shapes and add their own.
std::vector<UnusableSourceFile> unusable_source_files(std::uint64_t cap) {
  return {
      {"one byte over its cap",
       [cap](const fs::path& path) {
         std::string text = "{}";
         // With a cap of 65,536 this adds 65,535 spaces to the two braces, 65,537 bytes in all.
         // Trailing spaces keep the JSON valid, so only the size is at issue.
         write_source_text(path, text.append(cap + 1 - text.size(), ' '));
       },
       fmt::format("Electron storage import source exceeds {} bytes: ", cap)},
      {"a FIFO",
       [](const fs::path& path) {
         // A plain blocking open for reading would wait here for a writer, so a reader that did
         // not guard against this shape would hang instead of failing.
         fs::create_directories(path.parent_path());
         ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
       },
       "Electron storage import source is not a regular file: "},
      {"a symbolic link",
       [](const fs::path& path) {
         // The target is a regular file with good content, which leaves the link itself as the
         // only ground for refusal.
         write_source_text(path.parent_path() / "elsewhere.json", R"({"onboarded":true})");
         fs::create_symlink(path.parent_path() / "elsewhere.json", path);
       },
       "Electron storage import source is not a regular file: "},
      {"10,000-deep nesting", [](const fs::path& path) { write_source_text(path, nested(10'000)); },
       "Electron storage import JSON is invalid at "},
      {"broken after a member",
       [](const fs::path& path) { write_source_text(path, R"({"onboarded":true,"b":})"); },
       "Electron storage import JSON is invalid at "},
  };
}

// Checks every skip record in the list against one file and one reason, and returns how many there
// were, so the caller can ask for exactly one or for none. A skip of some other file is counted
// too and also fails the file check.
std::size_t count_skips(const std::vector<json>& logged, const fs::path& file,
                        const std::string& reason_start) {
  std::size_t found = 0;
  for (const auto& record : logged) {
    if (record["event"] != "migration.source_file_skipped") continue;
    EXPECT_EQ(record["level"], "WARN");
    EXPECT_EQ(record["fields"]["file"], file.string());
    // Only the start of the reason is compared; the path or parser text that follows it is left
    // open.
    EXPECT_EQ(record["fields"]["reason"].get<std::string>().rfind(reason_start, 0), 0u)
        << record["fields"]["reason"];
    ++found;
  }
  return found;
}

class ElectronImport : public ::testing::Test {
 protected:
  void SetUp() override {
    source_ = dir_ / "Kestro";
    dest_ = dir_ / "io.kestro.vessa";
    fs::create_directories(source_);
    fs::create_directories(dest_);
    // Resolving needs existing directories, so it comes after their creation. The temporary
    // directory may itself be reached through a link, and the tests compare full paths in error
    // messages.
    source_ = fs::canonical(source_);
    dest_ = fs::canonical(dest_);
    // Both variables are unset so that a value from the surrounding shell cannot bring in a source
    // or a user-data directory.
    env_.set("KESTRO_MIGRATION_SOURCE_USER_DATA_DIR", std::nullopt)
        .set("KESTRO_USER_DATA_DIR", std::nullopt);
    log_ = dir_ / "events.log";
    ASSERT_TRUE(observability::set_log_path(log_));
  }
  // The name is relative to the source directory and may hold a subdirectory, as in
  // storage/common.json.
  void source_file(const std::string& name, const std::string& content) {
    dir_.write("Kestro/" + name, content);
  }
  std::string dest_text(const std::string& name) { return test::read_file(dest_ / name); }
  // The closure holds its own copy of the destination path. The file operations can be replaced,
  // which is how a test makes a write to disk fail.
  preload::storage::StorageState store(
      const vessa::filesystem::FileOps& ops = vessa::filesystem::system_file_ops()) {
    return preload::storage::StorageState([d = dest_]() -> Result<fs::path> { return d; }, ops);
  }

  base::env::ScopedOverride env_;
  test::TempDir dir_;
  // Set in SetUp, not by construction. The source and destination are canonical from then on; the
  // log path is not resolved.
  fs::path source_, dest_, log_;
};

TEST_F(ElectronImport, DirectoryRules) {
  fs::create_directory_symlink(source_, dir_ / "linked");
  dir_.write("plain", "x");
  struct Row {
    fs::path path;
    std::string answer;
  };
  // The link row points at the very directory that the last row accepts, so a link is refused for
  // being a link, whatever it leads to. The missing directory is reported with the system's own
  // error text and number.
  const Row rows[] = {
      {"Kestro", "Electron source must be an absolute path"},
      {dir_ / "missing", "cannot inspect Electron source " + (dir_ / "missing").string() +
                             ": No such file or directory (os error 2)"},
      {dir_ / "plain", "Electron source must be a regular directory"},
      {dir_ / "linked", "Electron source must be a regular directory"},
      {source_, source_.string()},
  };
  for (const auto& row : rows) {
    auto answer = canonical_regular_directory(row.path, kSourceLabel);
    EXPECT_EQ(answer ? answer->string() : answer.error(), row.answer) << row.path;
  }
  // "/x/a" is a prefix of "/x/ab" as text, but the two are siblings: overlap goes by whole path
  // components. The next three lines show that it holds in both directions and for equal paths.
  EXPECT_FALSE(paths_overlap("/x/a", "/x/ab"));
  EXPECT_TRUE(paths_overlap("/x/a", "/x/a/b"));
  EXPECT_TRUE(paths_overlap("/x/a/b", "/x/a"));
  EXPECT_TRUE(paths_overlap("/x/a", "/x/a"));
}

TEST_F(ElectronImport, Onboarding) {
  const std::string path = (source_ / "onboarding.json").string();
  // The JSON is 18 bytes long, so padded(65'536) adds 65,518 spaces. A size below 18 would wrap
  // around in the subtraction.
  auto padded = [](std::size_t size) {
    std::string text = R"({"onboarded":true})";
    return text.append(size - text.size(), ' ');
  };
  // 128 entries is the largest list accepted. They are all the same string and are expected back
  // unchanged, so duplicates are neither merged nor refused.
  std::vector<std::string> seen(128, "a");
  struct Row {
    std::string name;
    std::function<void()> arrange;
    std::string answer;
  };
  // A missing file answers "none" while an empty object answers "{}", so the two stay
  // distinguishable. One field of the wrong type refuses the whole file, and unknown members are
  // dropped without an error.
  const std::vector<Row> rows = {
      {"missing", [] {}, "none"},
      {"one member taken, the rest dropped",
       [&] { source_file("onboarding.json", R"({"onboarded":true,"theme":"dark"})"); },
       R"({"onboarded":true})"},
      {"empty object", [&] { source_file("onboarding.json", "{}"); }, "{}"},
      {"all three",
       [&] {
         source_file(
             "onboarding.json",
             json{{"onboarded", false}, {"ringOnboarded", true}, {"seenAnnouncements", seen}}
                 .dump());
       },
       json{{"onboarded", false}, {"ringOnboarded", true}, {"seenAnnouncements", seen}}.dump()},
      {"129 announcements",
       [&] {
         // Works on a copy, because the row with all three fields needs the list to stay at 128.
         auto more = seen;
         more.emplace_back("b");
         source_file("onboarding.json", json{{"seenAnnouncements", more}}.dump());
       },
       "Electron onboarding field seenAnnouncements must contain at most 128 strings"},
      {"a number among the announcements",
       [&] { source_file("onboarding.json", R"({"seenAnnouncements":["a",1]})"); },
       "Electron onboarding field seenAnnouncements must contain at most 128 strings"},
      {"announcements not an array",
       [&] { source_file("onboarding.json", R"({"seenAnnouncements":"a"})"); },
       "Electron onboarding field seenAnnouncements must be an array"},
      {"onboarded as text", [&] { source_file("onboarding.json", R"({"onboarded":"true"})"); },
       "Electron onboarding field onboarded must be a boolean"},
      {"ringOnboarded null", [&] { source_file("onboarding.json", R"({"ringOnboarded":null})"); },
       "Electron onboarding field ringOnboarded must be a boolean"},
      {"an array", [&] { source_file("onboarding.json", "[]"); },
       "Electron onboarding state must be a JSON object"},
      {"exactly 65,536 bytes", [&] { source_file("onboarding.json", padded(65'536)); },
       R"({"onboarded":true})"},
      {"65,537 bytes", [&] { source_file("onboarding.json", padded(65'537)); },
       "Electron storage import source exceeds 65536 bytes: " + path},
      {"a link",
       [&] {
         // The link leads out of the source directory to a file that would otherwise be read as an
         // empty object.
         dir_.write("real.json", "{}");
         fs::create_symlink(dir_ / "real.json", source_ / "onboarding.json");
       },
       "Electron storage import source is not a regular file: " + path},
  };
  for (const auto& row : rows) {
    // Removing a missing file is not an error, and removing a link leaves its target alone, so
    // each row starts with the name free.
    fs::remove(source_ / "onboarding.json");
    row.arrange();
    EXPECT_EQ(shown(load_onboarding(source_)), row.answer) << row.name;
  }
  fs::remove(source_ / "onboarding.json");
  source_file("onboarding.json", R"({"onboarded":true})");
  EXPECT_EQ(shown(source_completed_onboarding(source_)), "true");
  fs::remove(source_ / "onboarding.json");
  // A missing file counts as onboarding not completed, a plain false and not an error.
  EXPECT_EQ(shown(source_completed_onboarding(source_)), "false");
}

TEST_F(ElectronImport, AutoLaunchPreference) {
  struct Row {
    std::string name;
    std::string default_json;
    std::string answer;
  };
  // The text "false" is decoded to a boolean before the type check, so it passes, while the number
  // 1 is an error and is not taken as true. A null counts the same as an absent member.
  const Row rows[] = {
      {"stored as the text false", R"({"autoLaunchEnabled":"false"})", "false"},
      {"a boolean", R"({"autoLaunchEnabled":true})", "true"},
      {"stored as 1", R"({"autoLaunchEnabled":1})",
       "Electron auto-launch preference must be a boolean"},
      {"null", R"({"autoLaunchEnabled":null})", "none"},
      {"absent", R"({})", "none"},
  };
  for (const auto& row : rows) {
    source_file("storage/default.json", row.default_json);
    EXPECT_EQ(shown(source_auto_launch_preference(source_)), row.answer) << row.name;
  }
  // Another namespace that cannot be used is left out; the preference is still read.
  source_file("storage/default.json", R"({"autoLaunchEnabled":true})");
  // An array is valid JSON but not an object, which is enough to make this namespace unusable.
  source_file("storage/kestroStore.json", "[]");
  EXPECT_EQ(shown(source_auto_launch_preference(source_)), "true");
  // default.json itself left out: no preference.
  source_file("storage/default.json", "[]");
  EXPECT_EQ(shown(source_auto_launch_preference(source_)), "none");
}

// A stored string holding JSON becomes that value exactly as the strict reader reads it; one it
// refuses stays the text it is. Plain strings are taken between their quotes without a parse, so
// the rows sit at that shortcut's edges.
TEST(StoredValues, DecodeAsTheStrictReaderReadsThem) {
  // The rows hold no expected values, since those are computed from the strict reader below. Rows
  // with a NUL give their length, because a string built from the bare literal would stop at the
  // first NUL. The long numbers run up to 18446744073709551616, which is 2 to the 64th and one
  // more than an unsigned 64-bit integer can hold.
  const std::vector<std::string> texts = {
      R"("plain")",
      R"("")",
      R"("with \"escapes\" and \\")",
      R"("\u00e9 escaped")",
      "\"\xC3\xA9 raw\"",
      "\"a real\ttab\"",
      std::string("\"a NUL\0inside\"", 15),
      "\"\x7F delete\"",
      "\"\xFF not UTF-8\"",
      "\"\xC0\xAF overlong\"",
      "\"\xED\xA0\x80 surrogate\"",
      "\"\xF4\x90\x80\x80 past U+10FFFF\"",
      R"( "leading blank")",
      R"("trailing blank" )",
      R"("two" "strings")",
      R"("a"b")",
      R"(")",
      R"("unterminated)",
      R"({"label":"x","on":true})",
      "12345",
      "-1.5e3",
      "[1,\"2\"]",
      "true",
      "plain text",
      // Documents of the plainest kind are read without the general parser: the rows below sit
      // at the edges of what that reader takes.
      R"({"id":1,"label":"x","on":true,"off":false,"none":null})",
      " { \"a\" :\t[ 1 ,-2, 0 ,[ ],{ } ] }\r\n",
      R"({"a":1,"b":{"a":[]},"a":"last"})",
      R"({"a":1,})",
      "[1,]",
      R"({"a" 1})",
      R"({"a":})",
      "[1 2]",
      "{,}",
      "[01]",
      "[-0]",
      "-0",
      "[-]",
      "[+1]",
      "[1.5]",
      "[1e3]",
      "[2E-1]",
      "123456789012345678",
      "-123456789012345678",
      "1234567890123456789",
      "18446744073709551616",
      R"({"k":"\u00e9 escaped"})",
      "{\"k\":\"\xC3\xA9 raw\"}",
      "{\"k\":\"\xC0\xAF overlong\"}",
      "{\"\xFF\":1}",
      "[\"\x7F\"]",
      "{\"a\":\"a\ttab\"}",
      "[true,false,null]",
      "[truex]",
      "[nul]",
      R"({"a":tru})",
      R"({"a":"b"} x)",
      R"({"a":"b"}{})",
      std::string("{\"a\":1}\0", 8),
      std::string("[\"a\0\"]", 6),
      R"({"unterminated)",
      std::string(64, '[') + std::string(64, ']'),
      std::string(65, '[') + std::string(65, ']'),
      std::string(128, '[') + std::string(128, ']'),
      std::string(129, '[') + std::string(129, ']'),
      "\xEF\xBB\xBF{}",
  };
  // Alike down to the kind of every number (an unsigned and a signed 1 compare equal).
  std::function<bool(const json&, const json&)> same = [&](const json& a, const json& b) {
    // The type tells signed, unsigned and floating-point numbers apart, which the library's own
    // equality does not. Nested values come back through this same check, so the rule holds at
    // every depth.
    if (a.type() != b.type()) return false;
    if (!a.is_structured()) return a == b;
    if (a.size() != b.size()) return false;
    if (a.is_object()) {
      for (auto member = a.begin(); member != a.end(); ++member) {
        // With equal sizes, finding every key of one object in the other proves that both have the
        // same keys.
        auto other = b.find(member.key());
        if (other == b.end() || !same(member.value(), *other)) return false;
      }
      return true;
    }
    for (std::size_t k = 0; k < a.size(); ++k) {
      if (!same(a[k], b[k])) return false;
    }
    return true;
  };
  base::json::ParseOptions options;
  // Lets a repeated member through, so the row that has "a" twice at the top level expects the
  // value "last".
  options.refuse_duplicate_keys = false;
  for (const auto& text : texts) {
    auto parsed = base::json::parse_strict(text, options);
    // A refused text is expected back as a JSON string: "[01]" stays those four characters because
    // JSON allows no leading zero, while "[1,\"2\"]" becomes an array.
    const json expected = parsed ? *parsed : json(text);
    // Compared as values: a text that is not UTF-8 cannot be written out in a failure message.
    EXPECT_TRUE(same(decode_stored_value(json(text)), expected)) << ::testing::PrintToString(text);
  }
  EXPECT_EQ(decode_stored_value(json(7)), json(7)) << "only strings are decoded";
}

// Each namespace file is one object read whole: a repeated member keeps its last value, and a
// file that is not JSON, or not an object, is left out whole with its own text while the other
// namespaces load.
TEST_F(ElectronImport, NamespacesAreReadWholeAsObjects) {
  const fs::path common = source_ / "storage" / "common.json";
  // Values are decoded one by one after the file is parsed: "[2]" becomes an array holding 2, and
  // the second "a" loses its inner quotes. The first "a" leaves no trace.
  source_file("storage/common.json", R"({"a":"1","b":"[2]","a":"\"last\""})");
  auto loaded = load_storage(source_);
  // Both the result and the optional inside it must hold something before the lines below
  // dereference them.
  ASSERT_TRUE(loaded && *loaded) << (loaded ? "none" : loaded.error());
  EXPECT_EQ((*loaded)->namespaces_read, 1u);
  EXPECT_EQ((*loaded)->items.size(), 2u);
  EXPECT_EQ((*loaded)->items.at("common::a"), "last");
  EXPECT_EQ((*loaded)->items.at("common::b"), json::array({2}));

  struct Row {
    const char* name;
    std::string text;
    std::string error;
  };
  // The parser's own message is appended by running the strict reader on the same text, so these
  // rows do not depend on its wording.
  const std::string invalid =
      "Electron storage import JSON is invalid at " + common.string() + ": ";
  const Row rows[] = {
      {"broken after a member", R"({"a":"1","b":})",
       invalid + base::json::parse_strict(R"({"a":"1","b":})").error()},
      {"a broken array", "[1,", invalid + base::json::parse_strict("[1,").error()},
      {"an array", "[1]", "Electron storage namespace must be a JSON object: " + common.string()},
  };
  // This is the namespace that must survive each broken neighbour. Its text "1" is decoded to the
  // number 1.
  source_file("storage/default.json", R"({"kept":"1"})");
  for (const auto& row : rows) {
    source_file("storage/common.json", row.text);
    auto answer = load_storage(source_);
    ASSERT_TRUE(answer && *answer) << row.name << ": " << (answer ? "none" : answer.error());
    EXPECT_EQ((*answer)->namespaces_read, 1u) << row.name;
    // The whole map is compared, so the readable member "a" in front of the break must not slip
    // through.
    EXPECT_EQ((*answer)->items, (preload::storage::Map{{"default::kept", 1}})) << row.name;
    // Stops the test here if the count is wrong, since the next lines index the first entry.
    ASSERT_EQ((*answer)->skipped.size(), 1u) << row.name;
    EXPECT_EQ((*answer)->skipped[0].path, common) << row.name;
    EXPECT_EQ((*answer)->skipped[0].reason, row.error) << row.name;
  }
}

TEST_F(ElectronImport, AnalyticsIdAtSetup) {
  // 512 bytes is the longest id accepted; a row below adds one more byte and gets no id.
  const std::string id512(512, 'x');
  struct Row {
    std::string name;
    std::string common;  // storage/common.json
    std::optional<std::string> id;
    // Set only where the file itself cannot be used. An id that is missing, too long, empty or of
    // the wrong type is passed over without a log record.
    bool warned;
  };
  // An id may be stored as plain text or as JSON inside a string. Text such as 12345 decodes to a
  // number and therefore gives no id.
  const std::vector<Row> rows = {
      {"JSON in a string", json{{"migration.posthogDistinctIdV1", "\"phc-1\""}}.dump(), "phc-1",
       false},
      {"plain text", json{{"migration.posthogDistinctIdV1", "phc-2"}}.dump(), "phc-2", false},
      {"digits decode to a number", json{{"migration.posthogDistinctIdV1", "12345"}}.dump(),
       std::nullopt, false},
      {"512 bytes", json{{"migration.posthogDistinctIdV1", id512}}.dump(), id512, false},
      {"513 bytes", json{{"migration.posthogDistinctIdV1", id512 + "x"}}.dump(), std::nullopt,
       false},
      {"empty", json{{"migration.posthogDistinctIdV1", ""}}.dump(), std::nullopt, false},
      {"a tab", json{{"migration.posthogDistinctIdV1", "a\tb"}}.dump(), std::nullopt, false},
      {"no member", "{}", std::nullopt, false},
      {"common.json an array", "[]", std::nullopt, true},
  };
  for (const auto& row : rows) {
    source_file("storage/common.json", row.common);
    fs::remove(log_);
    EXPECT_EQ(load_posthog_distinct_id(source_), row.id) << row.name;
    auto logged = events(log_);
    EXPECT_EQ(logged.size(), row.warned ? 1U : 0U) << row.name;
    // The check for an empty list keeps the indexing below valid when the expected record was not
    // logged.
    if (row.warned && !logged.empty()) {
      EXPECT_EQ(logged[0]["event"], "migration.posthog_identity_seed_skipped");
      EXPECT_EQ(logged[0]["fields"], (json{{"reason", "source_storage_unavailable"}}));
    }
  }
}

TEST_F(ElectronImport, SetupWithoutASourceOnlyPublishesTheDirectory) {
  auto answer = initialize_user_data_import(dest_, false);
  ASSERT_TRUE(answer) << answer.error();
  // The directory returned to the caller and the one published in the environment must be the
  // same.
  EXPECT_EQ(base::env::get("KESTRO_USER_DATA_DIR"), answer->string());
  EXPECT_TRUE(fs::is_empty(dest_));
  EXPECT_TRUE(events(log_).empty());
}

TEST_F(ElectronImport, SetupImportsOnceAndStartsTheMigration) {
  source_file("onboarding.json", R"({"onboarded":true,"ringOnboarded":false,"theme":"x"})");
  source_file("storage/common.json", R"({"migration.posthogDistinctIdV1":"\"phc-7\""})");
  // Setup takes no source argument; it learns of the source through this variable.
  env_.set("KESTRO_MIGRATION_SOURCE_USER_DATA_DIR", source_.string());

  auto answer = initialize_user_data_import(dest_, false);
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(dest_text("onboarding.json"), R"({"onboarded":true,"ringOnboarded":false})");
  EXPECT_EQ(json::parse(dest_text("storage.json"))["common::migration.posthogDistinctIdV1"],
            "phc-7");
  // The migration starts because the imported onboarding is complete. Without a finished
  // onboarding this file is not made, as a later test shows.
  EXPECT_TRUE(fs::exists(dest_ / "migration.json"));
  auto logged = events(log_);
  ASSERT_EQ(logged.size(), 1U);
  EXPECT_EQ(logged[0]["event"], "migration.electron_storage_imported");
  // Setup brings over only the analytics id from storage, so the namespace count is 0 here; the
  // namespaces are left to import_from_source.
  EXPECT_EQ(logged[0]["fields"], (json{{"onboardingImported", true},
                                       {"posthogDistinctIdSeeded", true},
                                       {"storageNamespacesImported", 0}}));

  // A second start: nothing is carried over twice, nothing is logged.
  source_file("onboarding.json", R"({"onboarded":false})");
  // Both source files now differ from what was imported, so a second import would show in the
  // destination.
  source_file("storage/common.json", R"({"migration.posthogDistinctIdV1":"phc-8"})");
  fs::remove(log_);
  ASSERT_TRUE(initialize_user_data_import(dest_, false));
  EXPECT_EQ(dest_text("onboarding.json"), R"({"onboarded":true,"ringOnboarded":false})");
  EXPECT_EQ(json::parse(dest_text("storage.json"))["common::migration.posthogDistinctIdV1"],
            "phc-7");
  EXPECT_TRUE(events(log_).empty());
}

// The previous app's onboarding.json is outside input: whatever it holds, setup goes on as if
// there were none, the rest of the source still carries over, and the reason is recorded once
// although setup comes across the file twice (the onboarding import and the migration's start).
TEST_F(ElectronImport, SetupGoesOnWithoutAnUnusableOnboardingFile) {
  auto rows = unusable_source_files(kOnboardingCap);
  // This row is well-formed JSON that breaks a field's limit, so the failure comes after parsing
  // and not from the file's shape.
  rows.push_back({"129 announcements",
                  [](const fs::path& path) {
                    write_source_text(
                        path, json{{"onboarded", true},
                                   {"seenAnnouncements", std::vector<std::string>(129, "a")}}
                                  .dump());
                  },
                  "Electron onboarding field seenAnnouncements must contain at most 128 strings"});
  int start = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Each row gets its own pair of directories; otherwise the files left by one row would count
    // as an import already done for the next.
    const fs::path base = dir_ / fmt::format("start-{}", ++start);
    const fs::path source = base / "Kestro";
    const fs::path dest = base / "io.kestro.vessa";
    write_source_text(source / "storage" / "common.json",
                      R"({"migration.posthogDistinctIdV1":"phc-9"})");
    fs::create_directories(dest);
    // Arranged through the canonical path, because the skip record names the file in that form.
    // The storage file written above has already created the directory that is resolved here.
    row.arrange(fs::canonical(source) / "onboarding.json");
    // Setup publishes the user-data directory in the environment, so the value from the previous
    // row has to be cleared.
    env_.set("KESTRO_MIGRATION_SOURCE_USER_DATA_DIR", fs::canonical(source).string())
        .set("KESTRO_USER_DATA_DIR", std::nullopt);
    fs::remove(log_);

    auto answer = initialize_user_data_import(dest, false);
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(*answer, fs::canonical(dest));
    // Several rows hold "onboarded":true in front of the fault, so this also shows that no part of
    // a refused file is kept.
    EXPECT_FALSE(fs::exists(dest / "onboarding.json"));
    EXPECT_FALSE(fs::exists(dest / "migration.json")) << "no finished onboarding, no migration";
    EXPECT_EQ(json::parse(
                  test::read_file(dest / "storage.json"))["common::migration.posthogDistinctIdV1"],
              "phc-9");
    EXPECT_EQ(
        count_skips(events(log_), fs::canonical(source) / "onboarding.json", row.reason_start), 1u);
  }
}

TEST_F(ElectronImport, SourceAndDestinationMustBeApart) {
  // The inner directories exist, so the refusals below come from the overlap and not from a
  // missing path.
  fs::create_directories(source_ / "inner");
  fs::create_directories(dest_ / "inner");
  auto s = store();
  const std::string overlap = "Electron storage import source and destination must not overlap";
  EXPECT_EQ(shown(import_from_source(source_, source_ / "inner", s)), overlap);
  EXPECT_EQ(shown(import_from_source(dest_ / "inner", dest_, s)), overlap);
  EXPECT_EQ(shown(import_from_source(source_, source_, s)), overlap);
}

TEST_F(ElectronImport, StorageStepImportsEachNamespaceOnce) {
  source_file("storage/common.json",
              R"({"auth.token":"\"t\"","migration.posthogDistinctIdV1":"p","flag":"true"})");
  source_file("storage/default.json",
              R"({"globalShortcut":"Alt+1","windowPosition":"[1,2]","autoLaunchEnabled":false})");
  source_file("onboarding.json", R"({"onboarded":true})");
  // The destination already holds two keys that the source has as well, one to be kept and one to
  // be dropped.
  dir_.write("io.kestro.vessa/storage.json",
             R"({"default::globalShortcut":"Mine","default::windowPosition":[0,0]})");
  auto s = store();
  // Counts the namespaces that were read, common and default. There is no kestroStore.json, so it
  // adds nothing, although its marker is still set below.
  EXPECT_EQ(shown(import_from_source(source_, dest_, s)), "2");
  auto stored = json::parse(dest_text("storage.json"));
  EXPECT_EQ(stored["common::auth.token"], "t");
  EXPECT_EQ(stored["common::flag"], true);
  // This step leaves the analytics id behind; carrying it over belongs to setup.
  EXPECT_FALSE(stored.contains("common::migration.posthogDistinctIdV1"));
  // A value already in the destination wins over the one from the source, which was "Alt+1".
  EXPECT_EQ(stored["default::globalShortcut"], "Mine");
  // The window position is dropped from both sides: neither the source's [1,2] nor the
  // destination's own [0,0] remains.
  EXPECT_FALSE(stored.contains("default::windowPosition"));
  EXPECT_EQ(stored["default::autoLaunchEnabled"], false);
  for (const char* name : {"common", "default", "kestroStore"}) {
    EXPECT_EQ(stored[std::string("__vessa::electron-storage-imported::") + name], true) << name;
  }
  EXPECT_EQ(dest_text("onboarding.json"), R"({"onboarded":true})");
  EXPECT_EQ(shown(storage_import_completed(dest_, s)), "true");

  // A repeat reads nothing: even a broken source is not looked at.
  source_file("storage/common.json", "[broken");
  // Compared as raw text, so even a rewrite with equal values but another layout would be noticed.
  const std::string before = dest_text("storage.json");
  EXPECT_EQ(shown(import_from_source(source_, dest_, s)), "0");
  EXPECT_EQ(dest_text("storage.json"), before);
}

TEST_F(ElectronImport, StorageStepWithoutStoredNamespaces) {
  dir_.write("io.kestro.vessa/storage.json", R"({"default::zerkaWindowBounds":{"x":1}})");
  auto s = store();
  EXPECT_EQ(shown(import_from_source(source_, dest_, s)), "0");
  auto stored = json::parse(dest_text("storage.json"));
  // Stored window bounds are removed from the destination even when the source has no namespace to
  // bring.
  EXPECT_FALSE(stored.contains("default::zerkaWindowBounds"));
  EXPECT_EQ(shown(storage_import_completed(dest_, s)), "true");
  // A destination onboarding.json that is a directory is refused.
  fs::create_directory(dest_ / "onboarding.json");
  // The import is already complete at this point, yet the call answers with an error and not "0",
  // so being done does not bypass the check of the destination file.
  EXPECT_EQ(shown(import_from_source(source_, dest_, s)),
            "Electron storage import destination is not a regular file: " +
                (dest_ / "onboarding.json").string());
}

// A namespace file that cannot be used is left out and recorded; the other namespaces import, the
// markers are set and onboarding is carried over, so the step completes instead of failing at
// every start.
TEST_F(ElectronImport, StorageStepLeavesOutAnUnusableNamespaceFile) {
  auto rows = unusable_source_files(kNamespaceCap);
  rows.push_back({"an array", [](const fs::path& path) { write_source_text(path, "[1]"); },
                  "Electron storage namespace must be a JSON object: "});
  // Maps each namespace to its key in the store, prefix included, and to the value expected there
  // after decoding.
  const std::map<std::string, std::pair<std::string, json>> good = {
      {"common", {"common::c", "one"}},
      {"default", {"default::d", 2}},
      {"kestroStore", {"kestroStore::k", json::array({3})}},
  };
  int step = 0;
  for (const auto& row : rows) {
    // Each row breaks another namespace in turn.
    const std::string broken(kNamespaces[step % kNamespaces.size()]);
    SCOPED_TRACE(row.name + " in " + broken);
    const fs::path base = dir_ / fmt::format("step-{}", ++step);
    const fs::path source = base / "Kestro";
    const fs::path dest = base / "io.kestro.vessa";
    for (const auto& [name, item] : good) {
      // The source file holds the key without its prefix: "common::c" cut after 6 + 2 characters
      // is "c". The value is stored as JSON text, such as "[3]" in a string, so the import has to
      // decode it.
      write_source_text(source / "storage" / (name + ".json"),
                        json{{item.first.substr(name.size() + 2), item.second.dump()}}.dump());
    }
    write_source_text(source / "onboarding.json", R"({"onboarded":true})");
    fs::create_directories(dest);
    const fs::path storage = fs::canonical(source / "storage");
    // The good file written above has to go first, since a FIFO or a link cannot be made over an
    // existing name.
    fs::remove(storage / (broken + ".json"));
    row.arrange(storage / (broken + ".json"));
    fs::remove(log_);

    // The fixture's store is tied to its own destination, so each row needs one for its own
    // directory.
    preload::storage::StorageState s([d = fs::canonical(dest)]() -> Result<fs::path> { return d; },
                                     vessa::filesystem::system_file_ops());
    // Two of the three namespaces are usable. The elsewhere.json left beside them by the link row
    // is not a namespace and is not counted.
    EXPECT_EQ(shown(import_from_source(source, dest, s)), "2");
    EXPECT_EQ(shown(storage_import_completed(dest, s)), "true");
    auto stored = json::parse(test::read_file(dest / "storage.json"));
    for (const auto& [name, item] : good) {
      if (name == broken) {
        EXPECT_FALSE(stored.contains(item.first));
      } else {
        EXPECT_EQ(stored[item.first], item.second) << item.first;
      }
      // The broken namespace is marked as imported as well, which is what keeps it from being
      // tried and reported again.
      EXPECT_EQ(stored["__vessa::electron-storage-imported::" + name], true) << name;
    }
    EXPECT_EQ(test::read_file(dest / "onboarding.json"), R"({"onboarded":true})");
    EXPECT_EQ(count_skips(events(log_), storage / (broken + ".json"), row.reason_start), 1u);

    // Done: a later start reads nothing and records nothing.
    fs::remove(log_);
    EXPECT_EQ(shown(import_from_source(source, dest, s)), "0");
    EXPECT_EQ(count_skips(events(log_), storage / (broken + ".json"), row.reason_start), 0u);
  }
}

// Behaves like the system call on a full disk: it sets errno and returns -1. It is a plain
// function so that it can take the place of the rename operation.
int failing_rename(const char*, const char*) {
  errno = ENOSPC;
  return -1;
}

TEST_F(ElectronImport, AFailedPersistLeavesNoMarker) {
  source_file("storage/common.json", R"({"a":1})");
  // This is a copy, so replacing the rename affects only the store built from it.
  auto ops = vessa::filesystem::system_file_ops();
  ops.rename = failing_rename;
  auto failing = store(ops);
  auto answer = import_from_source(source_, dest_, failing);
  ASSERT_FALSE(answer);
  // Asked of the same store whose write failed, so a marker must not linger in its memory either.
  EXPECT_EQ(shown(storage_import_completed(dest_, failing)), "false");
  EXPECT_FALSE(fs::exists(dest_ / "storage.json"));
  // Onboarding is written only after the store import committed.
  EXPECT_FALSE(fs::exists(dest_ / "onboarding.json"));
  // The next attempt, with a working disk, imports.
  auto working = store();
  // Only common.json exists in the source, hence 1. The failed attempt did not use up the
  // once-only import.
  EXPECT_EQ(shown(import_from_source(source_, dest_, working)), "1");
  EXPECT_EQ(shown(storage_import_completed(dest_, working)), "true");
}

}  // namespace
}  // namespace vessa::electron_storage_import
