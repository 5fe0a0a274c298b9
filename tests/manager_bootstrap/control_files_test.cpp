/*
 * Checks the bootstrap control files from both sides: how an acknowledgement and a status document
 * are read and judged into one outcome, and how a request reaches the disk. request() gives the
 * fixed attempt for which ack() and status() build matching documents, and table rows then vary
 * the details. The wait test puts those documents in a fresh folder before it calls
 * wait_for_terminal_state, so a row is decided by content and not by the moment a file appears.
 * The writer tests look at the target folder after a success, after a refusal and after a failure
 * injected at each WriterOps step.
 */
#include "manager_bootstrap/control_files.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/env.hpp"
#include "base/json.hpp"
#include "filesystem/file_ops.hpp"
#include "support/temp_dir.hpp"

namespace vessa::manager_bootstrap::control_files {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Fixed values make every call return an equal request, so file names and documents built from
// separate calls belong to the same attempt.
ManagerBootstrapRequestV1 request() {
  ManagerBootstrapRequestV1 r;
  r.attempt_id = "6f1c1e0a-3b7d-4c2e-9a51-0d2f6b8e4c11";
  r.generation = 7;
  r.requested_at = "2026-01-02T03:04:05.006Z";
  return r;
}

// The default acknowledgement time equals requestedAt, which is the earliest instant the wait
// accepts. `extra` lands just before the closing brace, so it must bring its own leading comma, as
// in `,"note":1`.
std::string ack(const std::string& extra = "", const std::string& at = "2026-01-02T03:04:05.006Z",
                int schema = 1, int watcher = 1,
                const std::string& attempt = request().attempt_id) {
  return "{\"schemaVersion\":" + std::to_string(schema) + ",\"attemptId\":\"" + attempt +
         "\",\"generation\":7,\"acknowledgedAt\":\"" + at +
         "\",\"watcherVersion\":" + std::to_string(watcher) + extra + "}";
}

// Here the comma before `rest` is already written, so `rest` starts directly with a key. The
// default time is 994 ms after the request.
std::string status(const std::string& rest, const std::string& at = "2026-01-02T03:04:06Z") {
  return "{\"schemaVersion\":1,\"attemptId\":\"" + request().attempt_id +
         "\",\"generation\":7,\"updatedAt\":\"" + at + "\"," + rest + "}";
}

const std::string kReady = status(R"("status":"ready","managerVersion":"2.4.0")");

// The blanks go in before the last character, the closing brace, so the document stays valid JSON
// and only its length changes. `size` must not be below the current length, because the unsigned
// subtraction would wrap to a huge count.
std::string padded(std::string doc, std::size_t size) {
  doc.insert(doc.size() - 1, size - doc.size(), ' ');
  return doc;
}

// A missing acknowledgement and one that is not accepted as belonging to this attempt share this
// text: the wait keeps looking until its time runs out.
constexpr const char* kNoAck =
    "RESTART_PPRO_REQUIRED (MANAGER_WATCHER_UNAVAILABLE): Premiere did not acknowledge the "
    "manager restart request";
// Unlike the timeout texts, this one stands for a document that was read but breaks a rule, such
// as a time before the request or a version in a "starting" state.
constexpr const char* kInvalid =
    "RESTART_PPRO_REQUIRED (MANAGER_BOOTSTRAP_PROTOCOL_INVALID): Premiere returned an invalid "
    "manager bootstrap state";
constexpr const char* kMismatch =
    "RESTART_PPRO_REQUIRED (MANAGER_VERSION_MISMATCH): Premiere loaded a different Kestro "
    "manager version";
constexpr const char* kTimedOut =
    "RESTART_PPRO_REQUIRED (MANAGER_BOOTSTRAP_TIMED_OUT): Premiere did not publish a terminal "
    "manager bootstrap state";

// One case of the wait: which files exist beforehand, and the outcome they must lead to.
struct WaitRow {
  const char* name;
  std::optional<std::string> ack;  // none: never written
  std::optional<std::string> status;
  const char* outcome;  // "" for the ready state, else the failure text
  // Rows that leave this out get a regular file.
  bool ack_as_link = false;
};

TEST(ManagerBootstrapWait, TurnsTheManagersFilesIntoOneOutcome) {
  // Times are compared as instants: 05:04:05.006+02:00 is 03:04:05.006Z, equal to the request and
  // accepted, while 03:04:05.005Z is 1 ms early and invalid. The size limit is inclusive, 4096
  // bytes pass and 4097 do not. Versions are compared exactly, so " 2.4.0 " is a mismatch, yet a
  // blank one is invalid. The unknown word "Ready" does not end the wait as invalid; it runs into
  // the timeout like a missing status.
  const std::vector<WaitRow> rows = {
      {"on time", ack(), kReady, ""},
      {"never acknowledged", std::nullopt, kReady, kNoAck},
      {"foreign attempt id", ack("", "2026-01-02T03:04:05.006Z", 1, 1, "other"), kReady, kNoAck},
      {"extra key", ack(",\"note\":1"), kReady, kNoAck},
      {"repeated key", ack(",\"watcherVersion\":1"), kReady, kNoAck},
      {"a link to a valid acknowledgement", ack(), kReady, kNoAck, true},
      {"4096 bytes", padded(ack(), 4096), kReady, ""},
      {"4097 bytes", padded(ack(), 4097), kReady, kNoAck},
      {"watcherVersion 2", ack("", "2026-01-02T03:04:05.006Z", 1, 2), kReady,
       "RESTART_PPRO_REQUIRED (MANAGER_WATCHER_OBSOLETE): Premiere acknowledged the request with "
       "an unsupported watcher"},
      {"schemaVersion 2", ack("", "2026-01-02T03:04:05.006Z", 2), kReady, kInvalid},
      {"acknowledged 1 ms early", ack("", "2026-01-02T03:04:05.005Z"), kReady, kInvalid},
      {"the same instant at +02:00", ack("", "2026-01-02T05:04:05.006+02:00"), kReady, ""},
      {"unparsable acknowledgement time", ack("", "soon"), kReady, kInvalid},
      {"starting for ever", ack(), status(R"("status":"starting")"), kTimedOut},
      {"no status at all", ack(), std::nullopt, kTimedOut},
      {"status of another word", ack(), status(R"("status":"Ready","managerVersion":"2.4.0")"),
       kTimedOut},
      {"ready with a padded version", ack(),
       status(R"("status":"ready","managerVersion":" 2.4.0 ")"), kMismatch},
      {"ready with another version", ack(), status(R"("status":"ready","managerVersion":"v2.4.0")"),
       kMismatch},
      {"ready with a null error code", ack(),
       status(R"("status":"ready","managerVersion":"2.4.0","errorCode":null)"), ""},
      {"ready with an error code", ack(),
       status(R"("status":"ready","managerVersion":"2.4.0","errorCode":"WATCHER_RESTART_FAILED")"),
       kInvalid},
      {"ready without a version", ack(), status(R"("status":"ready","managerVersion":null)"),
       kInvalid},
      {"ready with a blank version", ack(), status(R"("status":"ready","managerVersion":"  ")"),
       kInvalid},
      {"starting with a version", ack(), status(R"("status":"starting","managerVersion":"2.4.0")"),
       kInvalid},
      {"failed without a code", ack(), status(R"("status":"failed")"), kInvalid},
      {"failed with a version", ack(),
       status(
           R"("status":"failed","managerVersion":"2.4.0","errorCode":"MANAGER_BOOTSTRAP_FAILED")"),
       kInvalid},
      {"failed: MANAGER_BOOTSTRAP_FAILED", ack(),
       status(R"("status":"failed","errorCode":"MANAGER_BOOTSTRAP_FAILED")"),
       "RESTART_PPRO_REQUIRED (MANAGER_BOOTSTRAP_FAILED): Premiere reported that its Kestro "
       "manager could not start"},
      {"failed: WATCHER_RESTART_FAILED", ack(),
       status(R"("status":"failed","errorCode":"WATCHER_RESTART_FAILED")"),
       "RESTART_PPRO_REQUIRED (WATCHER_RESTART_FAILED): Premiere could not restart its Kestro "
       "manager"},
      {"status updated before the request", ack(),
       status(R"("status":"starting")", "2026-01-01T00:00:00Z"), kInvalid},
  };
  // Rows without a usable acknowledgement or terminal status have to sit out a full wait, so the
  // limits are short to keep the table quick.
  ManagerBootstrapTimeouts timeouts{100ms, 100ms, 5ms};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    test::TempDir dir;
    if (row.ack) {
      if (row.ack_as_link) {
        // The linked file holds a valid acknowledgement, so the link itself is the one thing that
        // can make this row fail.
        dir.write("real.json", *row.ack);
        fs::create_symlink(dir / "real.json", dir / ack_file_name(request()));
      } else {
        dir.write(ack_file_name(request()), *row.ack);
      }
    }
    if (row.status) dir.write(status_file_name(request()), *row.status);
    // Both files are in place by now, and the expected version is passed without a "v" or suffix
    // because the comparison does no normalizing.
    auto outcome = wait_for_terminal_state(dir.path(), request(), "2.4.0", timeouts);
    if (std::string(row.outcome).empty()) {
      // A failed ASSERT leaves the whole test, so later rows do not run; it also guards the access
      // to the outcome on the next line.
      ASSERT_TRUE(outcome) << failure_text(outcome.error());
      EXPECT_EQ(outcome->manager_version, "2.4.0");
    } else {
      ASSERT_FALSE(outcome);
      EXPECT_EQ(failure_text(outcome.error()), row.outcome);
    }
  }
}

// The readers judge shape, not meaning: "t" passes as a time and schemaVersion 0 or 255 is read.
// The wait applies the stricter rules, for example by calling schemaVersion 2 invalid.
TEST(ManagerBootstrapDocuments, ReadersTakeExactlyTheirTables) {
  struct Row {
    std::string doc;
    bool read;
  };
  // Holds the members after schemaVersion without braces, so rows can vary that one number or add
  // text behind the document.
  const std::string base =
      R"("attemptId":"a","generation":1,"acknowledgedAt":"t","watcherVersion":1)";
  // Member order is free, but each number must be an integer that fits its field: 255 fits and 256
  // does not, 18446744073709551615 is the largest 64-bit value and one more is refused, and 1.0
  // fails although it is whole. A trailing newline is fine, other trailing text is not.
  const std::vector<Row> acks = {
      {R"({"watcherVersion":1,"acknowledgedAt":"t","generation":1,"attemptId":"a","schemaVersion":1})",
       true},
      {"{\"schemaVersion\":0," + base + "}\n", true},
      {"{\"schemaVersion\":255," + base + "}", true},
      {"{\"schemaVersion\":256," + base + "}", false},
      {"{\"schemaVersion\":-1," + base + "}", false},
      {"{\"schemaVersion\":1.0," + base + "}", false},
      {R"({"schemaVersion":1,"attemptId":"a","generation":18446744073709551615,"acknowledgedAt":"t","watcherVersion":1})",
       true},
      {R"({"schemaVersion":1,"attemptId":"a","generation":18446744073709551616,"acknowledgedAt":"t","watcherVersion":1})",
       false},
      {R"({"schemaVersion":1,"attemptId":1,"generation":1,"acknowledgedAt":"t","watcherVersion":1})",
       false},
      {R"({"schemaVersion":1,"attemptId":"a","generation":1,"acknowledgedAt":"t"})", false},
      {"{\"schemaVersion\":1," + base + "} x", false},
      {"[1,\"a\",1,\"t\",1]", false},
  };
  for (const auto& row : acks) {
    SCOPED_TRACE(row.doc);
    EXPECT_EQ(read_ack(row.doc).has_value(), row.read);
  }
  // Ends in a comma, so each row begins with its status member.
  const std::string head = R"({"schemaVersion":1,"attemptId":"a","generation":1,"updatedAt":"t",)";
  // Null counts as absent for the two optional members, and "ready" without a version is still
  // readable here although the wait rejects it. An unknown error code, an object in place of the
  // status word and a repeated key make the read fail.
  const std::vector<Row> states = {
      {head + R"("status":"ready"})", true},
      {head + R"("status":"ready","managerVersion":null,"errorCode":null})", true},
      {head + R"("status":"ready","errorCode":"OTHER"})", false},
      {head + R"("status":{"ready":null}})", false},
      {head + R"("status":"ready","status":"ready"})", false},
  };
  for (const auto& row : states) {
    SCOPED_TRACE(row.doc);
    EXPECT_EQ(read_state(row.doc).has_value(), row.read);
  }
}

TEST(ManagerBootstrapPaths, EnvironmentPicksTheFolder) {
  struct Row {
    std::optional<std::string> current_env;
    std::optional<std::string> download_url;
    const char* folder;
  };
  // CURRENT_ENV wins over the download address: " Staging " gives cep-s although the address says
  // production, which also shows that blanks and case are ignored. Without it the address decides,
  // by host or by path and again in any case, and with neither set the folder is cep-s.
  const std::vector<Row> rows = {
      {" Staging ", "https://x.production.example", "cep-s"},
      {"production", std::nullopt, "cep-p"},
      {"DEVELOPMENT", std::nullopt, "cep-d"},
      {"prod", "https://x.example/production/a.dev.zip", "cep-p"},
      {std::nullopt, "https://X.DEV.example", "cep-d"},
      {std::nullopt, "https://x.example/Development", "cep-d"},
      {std::nullopt, std::nullopt, "cep-s"},
  };
  for (const auto& row : rows) {
    // Built inside the loop, so each row works with its own set of overrides.
    base::env::ScopedOverride env;
    env.set("TMPDIR", "/var/t")
        .set("CURRENT_ENV", row.current_env)
        .set("PPRO_DOWNLOAD_URL", row.download_url);
    auto paths = runtime_paths();
    EXPECT_EQ(paths.dir, fs::path("/var/t/io.kestro") / row.folder);
    EXPECT_EQ(paths.trigger, paths.dir / "trigger-restart.txt");
    EXPECT_EQ(paths.current, paths.dir / "manager-bootstrap-current.json");
  }
}

TEST(ManagerBootstrapVersion, ExpectedVersionFromTheRawText) {
  // A leading lower-case "v" is dropped and the text is cut at the first "-": "v2.4.0-beta.1"
  // becomes "2.4.0". The cut is not followed by a trim, so "2.4.0 -x" keeps its blank, and a
  // capital "V" stays. If nothing is left, as with "-2.4.0", there is no version; 129 characters
  // or a control character also give none.
  const std::vector<std::pair<std::string, std::optional<std::string>>> rows = {
      {"v2.4.0-beta.1", "2.4.0"},
      {"2.4.0 -x", "2.4.0 "},
      {"V2.4.0", "V2.4.0"},
      {"-2.4.0", std::nullopt},
      {"", std::nullopt},
      {"  ", std::nullopt},
      {std::string(129, '1'), std::nullopt},
      {"2.4\x01", std::nullopt},
  };
  for (const auto& [raw, expected] : rows) {
    SCOPED_TRACE(raw);
    auto got = normalize_ppro_manager_version(raw);
    // Turning the result into an optional lets one comparison cover both the value and the
    // refusal.
    EXPECT_EQ(got ? std::optional<std::string>(*got) : std::nullopt, expected);
  }
}

// Directory iteration has no fixed order, so the names are sorted before they are compared. Each
// entry is listed, so a leftover temporary file would show up.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

// The state the shell answers the page with: compact, its members in the document's order, the
// optional two left out when empty (never null).
TEST(ManagerBootstrapStateText, MembersInTheDocumentsOrder) {
  ManagerBootstrapStateV1 state;
  state.schema_version = 1;
  state.attempt_id = "6f1c1e0a-3b7d-4c2e-9a51-0d2f6b8e4c11";
  state.generation = 7;
  state.status = ManagerBootstrapStatus::failed;
  state.updated_at = "2026-01-02T03:04:05.006Z";
  // Left without its closing brace so that each expectation can append the optional members.
  const std::string head =
      R"({"schemaVersion":1,"attemptId":"6f1c1e0a-3b7d-4c2e-9a51-0d2f6b8e4c11","generation":7,)"
      R"("status":"failed","updatedAt":"2026-01-02T03:04:05.006Z")";
  auto text = [](const ManagerBootstrapStateV1& s) {
    return base::json::page_text(base::json::in_written_order(to_json(s)));
  };
  EXPECT_EQ(text(state), head + "}");
  state.manager_version = "2.4.0";
  state.error_code = ManagerBootstrapErrorCode::watcher_restart_failed;
  EXPECT_EQ(text(state),
            head + R"(,"managerVersion":"2.4.0","errorCode":"WATCHER_RESTART_FAILED"})");
  // Clearing only the version shows that each optional member is left out independently of the
  // other.
  state.manager_version.reset();
  EXPECT_EQ(text(state), head + R"(,"errorCode":"WATCHER_RESTART_FAILED"})");
}

TEST(ManagerBootstrapWriter, PublishesTheCompactRequestInAPrivateFolder) {
  test::TempDir dir;
  // Neither parent folder exists yet, so the writer has to create both.
  auto target = dir / "io.kestro" / "cep-s" / "manager-bootstrap-current.json";
  ASSERT_TRUE(write_json_atomically(target, request()));
  EXPECT_EQ(
      test::read_file(target),
      R"({"schemaVersion":1,"attemptId":"6f1c1e0a-3b7d-4c2e-9a51-0d2f6b8e4c11","generation":7,"requestedAt":"2026-01-02T03:04:05.006Z"})");
  EXPECT_EQ(fs::status(target.parent_path()).permissions(), fs::perms::owner_all);
  // A single name proves that the temporary file is gone after publishing.
  EXPECT_EQ(names_in(target.parent_path()),
            std::vector<std::string>{"manager-bootstrap-current.json"});

  // A planted link as the control folder is refused, not written through.
  fs::create_directory(dir / "elsewhere");
  fs::create_directories(dir / "planted");
  fs::create_symlink(dir / "elsewhere", dir / "planted" / "cep-s");
  EXPECT_EQ(write_json_atomically(dir / "planted" / "cep-s" / "x.json", request()).error(),
            "manager bootstrap control directory is unavailable");
  EXPECT_TRUE(fs::is_empty(dir / "elsewhere"));

  auto big = request();
  // The id alone fills the 4096 bytes that the wait accepts for an acknowledgement, so the keys
  // around it push the document beyond that size. The refusal must leave the folder empty.
  big.attempt_id = std::string(4096, 'a');
  fs::create_directory(dir / "big");
  EXPECT_EQ(write_json_atomically(dir / "big" / "current.json", big).error(),
            "manager bootstrap control document is too large");
  EXPECT_TRUE(fs::is_empty(dir / "big"));
}

// Each writer step failing once, by a seam in front of the system calls.
int fail_open(const char*, int, mode_t) {
  errno = EACCES;
  return -1;
}
ssize_t fail_write(int, const void*, std::size_t) {
  errno = ENOSPC;
  return -1;
}
// Really closes the descriptor before reporting failure, otherwise the test would leak it.
int fail_close(int fd) {
  ::close(fd);
  errno = EIO;
  return -1;
}
int fail_flush(int) {
  errno = EIO;
  return -1;
}

TEST(ManagerBootstrapWriter, AFailureAtEachStepLeavesNoTemporaryAndTheOldTarget) {
  const auto& real = system_writer_ops();
  // A copy of the system operations with one member replaced. It is static, and the last row keeps
  // its address as the replace step.
  static filesystem::FileOps bad_flush = filesystem::system_file_ops();
  bad_flush.full_flush = fail_flush;
  struct Row {
    WriterOps ops;
    const char* text;
  };
  // Each row swaps one step and keeps the real ones around it, so the steps before the failure
  // have truly run and left something to clean up. Write and close share a text, since a failed
  // close can also mean lost data.
  const std::vector<Row> rows = {
      {{fail_open, real.write, real.close, real.replace},
       "manager bootstrap control file is unavailable"},
      {{real.open, fail_write, real.close, real.replace},
       "manager bootstrap control file could not be written"},
      {{real.open, real.write, fail_close, real.replace},
       "manager bootstrap control file could not be written"},
      {{real.open, real.write, real.close, &bad_flush},
       "manager bootstrap control file could not be published"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    test::TempDir dir;
    // The target already has content, so the checks below can tell an untouched file from a
    // truncated or replaced one.
    auto target = dir.write("control/current.json", "old");
    auto written = write_json_atomically_with(row.ops, target, request());
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error(), row.text);
    EXPECT_EQ(names_in(target.parent_path()), std::vector<std::string>{"current.json"});
    EXPECT_EQ(test::read_file(target), "old");
  }
}

}  // namespace
}  // namespace vessa::manager_bootstrap::control_files
