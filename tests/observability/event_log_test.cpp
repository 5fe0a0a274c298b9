/*
 * Writes records through the event log and reads the files back to check their form, size limit,
 * rotation, and behaviour when a write fails or several writers meet. Most tests use
 * write_event_at, which takes an explicit path and returns the written text or an error; log_event
 * adds redaction and the process-wide choice of path. A record is one JSON line, so a line that
 * does not parse betrays a torn or mixed write. The process-wide path, the environment and the
 * replaceable write function are shared by the tests, so cases that change them use scoped
 * helpers. Later cases compare whole records with the JSON library's own dump.
 */
#include "observability/event_log.hpp"

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/env.hpp"
#include "base/utf8.hpp"
#include "observability/session.hpp"
#include "support/child.hpp"
#include "support/eventually.hpp"
#include "support/temp_dir.hpp"
#include "support/tmpfs.hpp"

namespace fs = std::filesystem;
using nlohmann::json;
namespace obs = vessa::observability;
using vessa::base::env::ScopedOverride;

namespace {

// A missing file gives an empty list, and a last line without a newline is still returned, so a
// fragment at the end of a log is not overlooked.
std::vector<std::string> lines_of(const fs::path& path) {
  std::vector<std::string> lines;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Opening for append creates the file if needed, since resize_file works on an existing one. The
// added bytes are zeros without line breaks, so tests that use this compare file sizes and not
// lines.
void grow_to(const fs::path& path, uintmax_t size) {
  std::ofstream(path, std::ios::app).close();
  fs::resize_file(path, size);
}

}  // namespace

TEST(EventLog, RecordHasExactlyTheKeysInOrder) {
  vessa::test::TempDir tmp;
  auto path = tmp / "logs/app.log";
  // The fields are given with b before a, and the folder "logs" does not exist yet; the write has
  // to sort the one and create the other.
  auto text = obs::write_event_at(path, "warn", "vessa", "unit.test",
                                  json{{"b", 2}, {"a", "\xc3\xa9\"\n"}});
  ASSERT_TRUE(text) << text.error();
  auto lines = lines_of(path);
  ASSERT_EQ(lines.size(), 1u);
  // The returned text is the line as stored, without its newline. Tests that compare file sizes
  // add one byte for that.
  EXPECT_EQ(lines[0], *text);
  // Compact, UTF-8 unescaped, sorted keys.
  EXPECT_NE(text->find(R"("fields":{"a":"é\"\n","b":2},"level":"WARN","pid":)"), std::string::npos)
      << *text;
  // Parsing checks which keys exist. The library keeps object keys sorted, so the order in the
  // written text is checked by the search above.
  json record = json::parse(*text);
  std::vector<std::string> keys;
  for (auto it = record.begin(); it != record.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"event", "fields", "level", "pid", "process",
                                            "sessionId", "timestampMs"}));
  EXPECT_EQ(record["pid"], ::getpid());
  EXPECT_EQ(record["sessionId"], obs::initialize_session());
  // Tells milliseconds from seconds: a present-day time in seconds is near 1.7 thousand million,
  // about a thousand times too small to pass.
  EXPECT_GT(record["timestampMs"].get<uint64_t>(), 1'600'000'000'000u);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The log is readable and writable for its owner alone, and the folder made for it gets 0700.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(path.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

// The two words are matched whole and without regard to case. "warning" and "ERR" are neither, so
// they become INFO, as do the empty word and "debug".
TEST(EventLog, LevelWords) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {{"error", "ERROR"}, {"Error", "ERROR"},  {"ERROR", "ERROR"}, {"warn", "WARN"},
               {"WARN", "WARN"},   {"warning", "INFO"}, {"ERR", "INFO"},    {"debug", "INFO"},
               {"", "INFO"},       {"log", "INFO"}};
  for (const auto& c : cases) EXPECT_EQ(obs::normalize_level(c.in), c.out) << c.in;
}

TEST(EventLog, InvalidNamesAreRefusedBeforeAnythingIsWritten) {
  vessa::test::TempDir tmp;
  auto path = tmp / "x.log";
  // Each pair has one bad name: an event of 129 characters, a space or slash in the event, an
  // empty process, a space in the process. The message is the same for all of them.
  for (auto [process, event] :
       std::vector<std::pair<std::string, std::string>>{{"vessa", std::string(129, 'e')},
                                                        {"vessa", "has space"},
                                                        {"vessa", "a/b"},
                                                        {"", "ok"},
                                                        {"ren der", "ok"}}) {
    auto got = obs::write_event_at(path, "INFO", process, event, json::object());
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), "observability process or event identifier is invalid");
  }
  EXPECT_FALSE(fs::exists(path));
  // A length of 128 is the longest accepted, one less than the first refused row.
  EXPECT_TRUE(obs::write_event_at(path, "INFO", "vessa", std::string(128, 'e'), json::object()));
}

TEST(EventLog, RecordCapAt65536Bytes) {
  vessa::test::TempDir tmp;
  auto path = tmp / "cap.log";
  // Measure the frame around a string field, then fill to the exact size.
  auto probe = obs::write_event_at(path, "INFO", "vessa", "cap.test", json{{"s", ""}});
  ASSERT_TRUE(probe);
  // Size of the record with an empty string. Each 'x' adds one byte, so 65536 - frame of them make
  // a record of exactly 65536 bytes.
  size_t frame = probe->size();
  auto exact = obs::write_event_at(path, "INFO", "vessa", "cap.test",
                                   json{{"s", std::string(65536 - frame, 'x')}});
  ASSERT_TRUE(exact);
  EXPECT_EQ(exact->size(), 65536u);
  EXPECT_EQ(json::parse(*exact)["fields"]["s"].get<std::string>().size(), 65536 - frame);
  auto over = obs::write_event_at(path, "INFO", "vessa", "cap.test",
                                  json{{"s", std::string(65537 - frame, 'x')}});
  // One byte too many is not an error: the record is still written, with its fields replaced by a
  // marker and its event name kept.
  ASSERT_TRUE(over);
  json record = json::parse(*over);
  EXPECT_EQ(record["fields"], (json{{"truncated", true}}));
  EXPECT_EQ(record["event"], "cap.test");
  EXPECT_EQ(lines_of(path).back(), *over);
}

TEST(EventLog, RotationAtFiveMebibytes) {
  vessa::test::TempDir tmp;
  auto path = tmp / "app.log";
  // The size is checked before the append, not after. One byte under the mark the record still
  // goes into this file and carries it over; the next write finds it too large and moves it away
  // first.
  grow_to(path, obs::kRotationThreshold - 1);
  ASSERT_TRUE(obs::write_event_at(path, "INFO", "vessa", "rot.a", json::object()));
  EXPECT_FALSE(fs::exists(tmp / "app.log.old"));
  EXPECT_GT(fs::file_size(path), obs::kRotationThreshold);

  auto second = obs::write_event_at(path, "INFO", "vessa", "rot.b", json::object());
  ASSERT_TRUE(second);
  EXPECT_TRUE(fs::exists(tmp / "app.log.old"));
  // The new file holds the second record and its newline, nothing carried over from the old one.
  EXPECT_EQ(fs::file_size(path), second->size() + 1);

  // The old name replaces the extension with .log.old, so renderer.txt becomes renderer.log.old,
  // and a name without an extension just gains it.
  EXPECT_EQ(obs::old_log_path("/d/app.log"), fs::path("/d/app.log.old"));
  EXPECT_EQ(obs::old_log_path("/d/renderer.txt"), fs::path("/d/renderer.log.old"));
  EXPECT_EQ(obs::old_log_path("/d/plain"), fs::path("/d/plain.log.old"));
}

TEST(EventLog, FailedRotationKeepsTheRecordAndRetries) {
  vessa::test::TempDir tmp;
  auto path = tmp / "app.log";
  grow_to(path, obs::kRotationThreshold);
  // A directory in the way of the old file makes the move fail.
  fs::create_directories(tmp / "app.log.old/blocker");
  // A failed move does not fail the write: the record is appended to the oversized file, and the
  // next write tries the move again.
  auto kept = obs::write_event_at(path, "INFO", "vessa", "rot.kept", json::object());
  ASSERT_TRUE(kept) << kept.error();
  EXPECT_EQ(fs::file_size(path), obs::kRotationThreshold + kept->size() + 1);
  fs::remove_all(tmp / "app.log.old");
  auto next = obs::write_event_at(path, "INFO", "vessa", "rot.next", json::object());
  ASSERT_TRUE(next);
  // Asks for a regular file because a directory of this name stood here a moment ago.
  EXPECT_TRUE(fs::is_regular_file(tmp / "app.log.old"));
  EXPECT_EQ(fs::file_size(path), next->size() + 1);
}

TEST(EventLog, SymbolicLinkInPlaceOfTheLogIsNotFollowed) {
  vessa::test::TempDir tmp;
  auto target = tmp.write("target.txt", "keep");
  fs::create_symlink(target, tmp / "app.log");
  // Had the link been followed, the record would have been added after "keep" in the target.
  EXPECT_FALSE(obs::write_event_at(tmp / "app.log", "INFO", "vessa", "link.test", json::object()));
  EXPECT_EQ(vessa::test::read_file(target), "keep");
}

TEST(EventLog, ConcurrentWritersNeverInterleave) {
  vessa::test::TempDir tmp;
  auto path = tmp / "many.log";
  // Eight threads with 200 records each make 1600 lines, which is the count checked after the
  // join.
  constexpr int kThreads = 8, kPerThread = 200;
  std::vector<std::thread> threads;
  threads.reserve(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i)
        (void)obs::write_event_at(
            path, "INFO", "vessa", "many.test",
            json{{"t", t}, {"i", i}, {"pad", std::string(static_cast<size_t>(100 + 37 * t), 'p')}});
    });
  }
  for (auto& th : threads) th.join();
  auto lines = lines_of(path);
  ASSERT_EQ(lines.size(), static_cast<size_t>(kThreads * kPerThread));
  // Pairs of thread and record number. As many distinct pairs as lines means that no record was
  // written twice, and with the line count that none is missing.
  std::set<std::pair<int, int>> seen;
  for (const auto& line : lines) {
    json record = json::parse(line);  // throws on a torn line
    seen.emplace(record["fields"]["t"].get<int>(), record["fields"]["i"].get<int>());
  }
  EXPECT_EQ(seen.size(), lines.size());
}

TEST(EventLog, LogEventRedactsAndFollowsTheChosenPath) {
  vessa::test::TempDir tmp;
  // The default path comes from this variable as long as no path has been chosen in the process.
  ScopedOverride env("LOG_FILE_PATH", (tmp / "default/main.log").string());
  // The path this case chooses is the process's: the cases after it find the choice as it did.
  struct GiveBack {
    // Clearing the choice makes the variable above take effect and hands back the earlier choice,
    // which the destructor restores even if an ASSERT leaves the test early.
    std::optional<fs::path> before = obs::exchange_log_path_for_testing(std::nullopt);
    ~GiveBack() { (void)obs::exchange_log_path_for_testing(before); }
  } give_back;
  // The password is replaced as a whole, while the URL loses just its query.
  obs::log_event("INFO", "vessa", "redact.test",
                 json{{"password", "hunter2"}, {"url", "https://h/?t=1"}});
  auto lines = lines_of(tmp / "default/main.log");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(json::parse(lines[0])["fields"],
            (json{{"password", "[REDACTED]"}, {"url", "https://h/"}}));

  // A bad name is reported on standard error and nothing is written.
  testing::internal::CaptureStderr();
  // log_event gives its caller no error, so standard error is where a failed write can be seen.
  obs::log_event("INFO", "vessa", "bad name", json::object());
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "[observability] failed to write bad name: observability process or event identifier "
            "is invalid\n");

  auto chosen = tmp / "chosen/dir/page.log";
  // Choosing a path creates its folder at once and takes precedence over the environment variable
  // from the next record on.
  ASSERT_TRUE(obs::set_log_path(chosen));
  EXPECT_TRUE(fs::is_directory(chosen.parent_path()));
  EXPECT_EQ(*obs::current_log_path(), chosen);
  obs::log_event("INFO", "vessa", "after.set", json::object());
  EXPECT_EQ(lines_of(chosen).size(), 1u);
  EXPECT_EQ(lines_of(tmp / "default/main.log").size(), 1u);
  // Returns the path chosen above and clears it, after which the environment's path applies again.
  EXPECT_EQ(obs::exchange_log_path_for_testing(std::nullopt), chosen);
  EXPECT_EQ(*obs::current_log_path(), tmp / "default/main.log");
}

namespace {

// Every line of the file is a whole record; answers the "i" fields in file order.
std::vector<int> record_numbers(const fs::path& path) {
  std::vector<int> numbers;
  for (const auto& line : lines_of(path)) {
    // With exceptions turned off, a line that does not parse comes back as a discarded value. It
    // is reported and skipped, so the remaining lines are still checked.
    json record = json::parse(line, nullptr, false);
    EXPECT_FALSE(record.is_discarded()) << "torn line: " << line.substr(0, 120);
    if (!record.is_discarded()) numbers.push_back(record["fields"]["i"].get<int>());
  }
  return numbers;
}

// Writes half of the first record it sees and then reports a full disk; later calls are real.
std::atomic<int> full_disk_calls{0};
// Call one stores half and returns the short count, so the writer has to come back for the rest.
// The first test raises the counter from 1 to 2 during that second call, which then gets ENOSPC.
// From the third call on, writes are real.
ssize_t write_half_then_full(int fd, const void* bytes, size_t size) {
  if (full_disk_calls++ == 0) return ::write(fd, bytes, size / 2);
  if (full_disk_calls == 2) {
    errno = ENOSPC;
    return -1;
  }
  return ::write(fd, bytes, size);
}

// Installs a replacement for the log's file operations and puts the earlier ones back when the
// scope ends, including when an ASSERT returns early.
class LogFileOpsOverride {
 public:
  explicit LogFileOpsOverride(obs::LogFileOps ops)
      : earlier_(obs::set_log_file_ops_for_testing(ops)) {}
  ~LogFileOpsOverride() { obs::set_log_file_ops_for_testing(earlier_); }

 private:
  obs::LogFileOps earlier_;
};

}  // namespace

TEST(EventLog, RecordCutShortByAFullDiskLeavesTheNextOneWhole) {
  vessa::test::TempDir tmp;
  auto path = tmp / "full.log";
  ASSERT_TRUE(obs::write_event_at(path, "INFO", "vessa", "disk.full", json{{"i", 0}}));
  {
    // The counter is global and outlives a run, so it must be zero before the replacement is
    // installed; otherwise the half write would be skipped.
    full_disk_calls = 0;
    LogFileOpsOverride seam({&write_half_then_full});
    auto cut = obs::write_event_at(path, "INFO", "vessa", "disk.full", json{{"i", 1}});
    ASSERT_FALSE(cut);
    // The caller receives the system's error for the cut record, not a silent loss.
    EXPECT_EQ(cut.error(), "No space left on device (os error 28)");
  }
  ASSERT_TRUE(obs::write_event_at(path, "INFO", "vessa", "disk.full", json{{"i", 2}}));
  // Record 1 is gone without a trace: its fragment neither stands as a line of its own nor runs
  // into record 2.
  EXPECT_EQ(record_numbers(path), (std::vector<int>{0, 2}));
}

TEST(EventLog, FullTmpfsKeepsEveryLineWhole) {
  vessa::test::TempDir tmp;
  auto mount_point = tmp / "small";
  fs::create_directories(mount_point);
  vessa::test::ScopedTmpfs small(mount_point, "size=64k,mode=0700");
  if (!small.mounted())
    GTEST_SKIP() << "no permission to mount a tmpfs here; the seam test covers the rule";

  // Ballast that is freed later, so a record fits again after the disk was full.
  std::ofstream(mount_point / "ballast", std::ios::binary) << std::string(16384, 'b');
  auto path = mount_point / "app.log";
  int written = 0, failed = 0;
  // Of 64 KiB the ballast takes 16, leaving room for about thirty records of somewhat over 1500
  // bytes. The loop ends at the first failure, long before 200.
  for (int i = 0; i < 200 && failed == 0; ++i) {
    // 1500 bytes: records cross page boundaries, so the last one is cut part-way.
    if (obs::write_event_at(path, "INFO", "vessa", "disk.full",
                            json{{"i", i}, {"pad", std::string(1500, 'x')}}))
      ++written;
    else
      ++failed;
  }
  ASSERT_EQ(failed, 1) << "the tmpfs never filled up";
  fs::remove(mount_point / "ballast");
  ASSERT_TRUE(obs::write_event_at(path, "INFO", "vessa", "disk.full", json{{"i", 1000}}));
  auto numbers = record_numbers(path);
  // The records that succeeded and the one after the ballast was removed are present; the failed
  // one left no line.
  ASSERT_EQ(numbers.size(), static_cast<size_t>(written + 1));
  EXPECT_EQ(numbers.back(), 1000);
}

TEST(EventLog, LogPathBelowAFileIsRefusedAndNotStored) {
  vessa::test::TempDir tmp;
  // A plain file used as if it were a folder, so creating the log's folder below it must fail.
  auto file = tmp.write("plain", "x");
  auto before = obs::current_log_path();
  ASSERT_TRUE(before);
  auto refused = obs::set_log_path(file / "app.log");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Not a directory (os error 20)");
  // The folder is tried before the choice is stored: after a refusal the earlier path is still in
  // use.
  EXPECT_EQ(*obs::current_log_path(), *before);
  auto write = obs::write_event_at(file / "app.log", "INFO", "vessa", "below.file", json::object());
  ASSERT_FALSE(write);
  EXPECT_EQ(write.error(), "Not a directory (os error 20)");
}

TEST(EventLog, FolderOfAnotherUserIsRefused) {
  vessa::test::TempDir tmp;
  auto foreign = tmp / "foreign";
  fs::create_directories(foreign);
  // Handing a folder away needs privileges, and with those a plain write into it would succeed.
  // The refusal therefore has to come from a check of the owner.
  if (::chown(foreign.c_str(), 65534, 65534) != 0)
    GTEST_SKIP() << "cannot hand a folder to another user here";
  auto path = foreign / "app.log";
  auto write = obs::write_event_at(path, "INFO", "vessa", "foreign.dir", json::object());
  ASSERT_FALSE(write);
  EXPECT_NE(write.error().find("owned by another user"), std::string::npos) << write.error();
  EXPECT_FALSE(fs::exists(path));
  EXPECT_FALSE(obs::set_log_path(path));
}

TEST(EventLog, FifoAtTheLogPathIsRefusedWithoutBlocking) {
  vessa::test::TempDir tmp;
  auto path = tmp / "app.log";
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  // Without a reader an open for writing would block; with one, records would vanish into it.
  for (bool with_reader : {false, true}) {
    // O_NONBLOCK lets the read end open at once although nobody is writing yet.
    int reader = with_reader ? ::open(path.c_str(), O_RDONLY | O_NONBLOCK) : -1;
    // Runs on another thread so that a blocked append can be noticed after the waiting time
    // instead of hanging the test program.
    auto done = std::async(std::launch::async, [&] {
      return obs::write_event_at(path, "INFO", "vessa", "fifo.test", json::object());
    });
    if (done.wait_for(vessa::test::kHangGuard) != std::future_status::ready) {
      ADD_FAILURE() << "the append blocked on the FIFO";
      // Opening the read end releases a writer that is stuck opening the FIFO, so the wait below
      // can end and the failure is reported.
      int unblock = ::open(path.c_str(), O_RDONLY | O_NONBLOCK);
      done.wait();
      ::close(unblock);
    }
    EXPECT_FALSE(done.get()) << "with_reader=" << with_reader;
    if (reader >= 0) {
      char byte;
      // Zero means that there is no writer and -1 that there is nothing to read; a result of 1
      // would be the first byte of a record.
      EXPECT_LE(::read(reader, &byte, 1), 0) << "a record went into the FIFO";
      ::close(reader);
    }
  }
  // The lock is free again: an ordinary log still works.
  EXPECT_TRUE(obs::write_event_at(tmp / "real.log", "INFO", "vessa", "fifo.after", json::object()));
}

TEST(EventLog, ChildProcessesRotateOnceAcrossTheMark) {
  vessa::test::TempDir tmp;
  auto path = tmp / "shared.log";
  const std::string filler(99, 'f');
  // A filler line is 99 characters and a newline, 100 bytes. With a mark of 5242880 this gives
  // 52427 lines or 5242700 bytes, 180 below it, so the children's first records cross it.
  const uint64_t filler_lines = (obs::kRotationThreshold - 100) / 100;
  constexpr int kChildren = 8, kEach = 10, kRounds = 12;
  // The race is a matter of microseconds; a few rounds make a lost generation show reliably.
  for (int round = 0; round < kRounds && !HasFailure(); ++round) {
    // Without this, fillers rotated out in the previous round would be counted again.
    fs::remove(obs::old_log_path(path));
    {
      // The current generation: filler lines just under the mark, so the first records cross it.
      std::ofstream out(path, std::ios::binary | std::ios::trunc);
      for (uint64_t n = 0; n < filler_lines; ++n) out << filler << '\n';
    }
    // Each child is given this path, and the file is created after the last child has been
    // started, so that they can begin writing together.
    auto go = tmp / fmt::format("go{}", round);
    std::vector<pid_t> children;
    children.reserve(kChildren);
    for (int c = 0; c < kChildren; ++c)
      children.push_back(vessa::test::spawn_child(
          {vessa::test::test_program("observability_log_writer_child").string(), path.string(),
           go.string(), std::to_string(kEach)}));
    std::ofstream(go).close();
    for (pid_t child : children) {
      int status = 0;
      ASSERT_EQ(::waitpid(child, &status, 0), child);
      ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }

    uint64_t fillers = 0;
    std::set<std::pair<int, int>> records;
    // Fillers and records are counted over both generations. A second rotation in the same round
    // would overwrite the old file, and its filler lines would be missing from the count.
    for (const auto& file : {path, obs::old_log_path(path)}) {
      for (const auto& line : lines_of(file)) {
        if (line == filler) {
          ++fillers;
          continue;
        }
        json record = json::parse(line, nullptr, false);
        ASSERT_FALSE(record.is_discarded()) << "torn line: " << line.substr(0, 120);
        records.emplace(record["fields"]["child"].get<int>(), record["fields"]["i"].get<int>());
      }
    }
    EXPECT_EQ(fillers, filler_lines) << "round " << round << ": the rotated generation was lost";
    // Eight children with ten records each: 80 distinct pairs must be found, in whichever of the
    // two files they landed.
    EXPECT_EQ(records.size(), static_cast<size_t>(kChildren * kEach)) << "round " << round;
  }
}

// A sequence cut short counts as one error however many bytes it has, so E2 82 before "A" gives
// one U+FFFD and leaves the "A" alone. Two stray 80 bytes are two errors and give two. Well-formed
// text, a real U+FFFD included, stays as it is.
TEST(EventLog, IllFormedUtf8BecomesOneReplacementPerSequence) {
  vessa::test::TempDir tmp;
  auto path = tmp / "utf8.log";
  struct Case {
    // Some literals are split in two because "A" is itself a hexadecimal digit and would otherwise
    // be read as part of the escape before it.
    std::string in, out;
  } cases[] = {
      {"\xE2\x82"
       "A",
       "\xEF\xBF\xBD"
       "A"},
      {"\xF0\x9F\x98", "\xEF\xBF\xBD"},
      {"a\x80\x80z", "a\xEF\xBF\xBD\xEF\xBF\xBDz"},
      {"\xC3\xA9\xEF\xBF\xBD", "\xC3\xA9\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) {
    auto text =
        obs::write_event_at(path, "INFO", "vessa", "utf8.test", json{{"s", c.in}, {c.in, 1}});
    ASSERT_TRUE(text) << text.error();
    json record = json::parse(*text);
    EXPECT_EQ(record["fields"]["s"], c.out) << record.dump();
    // The same bytes were also used as a key, since keys have to be repaired just like values.
    EXPECT_TRUE(record["fields"].contains(c.out)) << record.dump();
  }
}

TEST(EventLog, FolderRemovedBetweenRecordsIsMadeAgain) {
  vessa::test::TempDir tmp;
  auto path = tmp / "logs/app.log";
  ASSERT_TRUE(obs::write_event_at(path, "INFO", "vessa", "gone.before", json{{"i", 0}}));
  fs::remove_all(tmp / "logs");
  // The writer must not rely on the folder from the first record: it creates both folder and file
  // again, and the new file holds the second record alone.
  ASSERT_TRUE(obs::write_event_at(path, "INFO", "vessa", "gone.after", json{{"i", 1}}));
  EXPECT_EQ(record_numbers(path), (std::vector<int>{1}));
}

TEST(EventLog, FieldsAreWrittenAsTheLibrarysCompactDump) {
  vessa::test::TempDir tmp;
  auto path = tmp / "dump.log";
  std::string controls;
  // Collects the 32 control characters from 0x00 to 0x1F. The zero byte is kept because a
  // std::string carries its length.
  for (int c = 0; c < 0x20; ++c) controls.push_back(static_cast<char>(c));
  // Fields need not be an object: arrays, a plain string and a plain number are written as they
  // are too.
  const json cases[] = {
      json::object(),
      json::array(),
      json{{"s", controls + "\"\\/\x7f" + "é€😀\xEF\xBF\xBD"}},
      json{{"i", -9223372036854775807LL - 1}, {"u", 18446744073709551615ULL}, {"z", 0}},
      json{{"f", 1.5}, {"g", -0.0}, {"h", 1e300}, {"k", 0.1}},
      json{{"n", nullptr}, {"t", true}, {"x", false}},
      json{{"nested", {{"a", json::array({1, "two", json::array({json::object()})})}}}},
      json{{"key with \"quote\"\n", "v"}},
      json("top-level string"),
      json(42),
  };
  for (const auto& fields : cases) {
    auto text = obs::write_event_at(path, "INFO", "vessa", "dump.test", fields);
    ASSERT_TRUE(text) << text.error();
    // Includes the start of the next key, so extra or missing bytes at the end of the fields would
    // break the match.
    std::string expected = "\"fields\":" + fields.dump() + ",\"level\":";
    EXPECT_NE(text->find(expected), std::string::npos) << fields.dump() << "\n" << *text;
  }
}

namespace {

// The library's own rendering of a record's fields: its compact dump, and where a text is not
// UTF-8, the dump of a copy whose texts (keys included, so colliding keys merge) were made valid.
json valid_copy(const json& value) {
  // Rebuilds arrays and objects from the inside out. Two keys that become equal once repaired
  // share one entry, and the one visited later keeps its value.
  if (value.is_string()) return vessa::base::utf8::to_valid(value.get<std::string>());
  if (value.is_array()) {
    json out = json::array();
    for (const auto& element : value) out.push_back(valid_copy(element));
    return out;
  }
  if (value.is_object()) {
    json out = json::object();
    for (auto it = value.begin(); it != value.end(); ++it)
      out[vessa::base::utf8::to_valid(it.key())] = valid_copy(it.value());
    return out;
  }
  return value;
}

std::string library_dump(const json& value) {
  // By default dump() throws a type_error on text that is not UTF-8. Just that case falls back to
  // the repaired copy.
  try {
    return value.dump();
  } catch (const json::type_error&) {
    return valid_copy(value).dump();
  }
}

// Random field values over the pieces a serialiser gets wrong: every control character, quote
// and backslash, 0x7F, multi-byte characters, U+2028, a literal U+FFFD, ill-formed sequences of
// every kind, integer extremes and floating-point forms, nesting, runs around eight bytes long.
class FieldGenerator {
 public:
  // A fixed seed makes a failing record reproducible by its index.
  explicit FieldGenerator(uint32_t seed) : random_(seed) {}

  std::string text() {
    static const std::vector<std::string> kPieces = [] {
      std::vector<std::string> pieces = {"a",
                                         "Z",
                                         "0",
                                         " ",
                                         "/",
                                         "\"",
                                         "\\",
                                         "\x7f",
                                         "plain",
                                         "eight888",
                                         "\xC3\xA9",
                                         "\xE2\x82\xAC",
                                         "\xF0\x9F\x98\x80",
                                         "\xE2\x80\xA8",
                                         "\xEF\xBF\xBD",
                                         "\xFF",
                                         "\xC3",
                                         "\xE2\x82",
                                         "\xED\xA0\x80",
                                         "\xC0\xAF",
                                         "\xF4\x90\x80\x80",
                                         "\xF0\x9F\x98",
                                         "\x80"};
      // Built as strings of length one, so the zero byte becomes a piece as well and not an empty
      // string.
      for (int c = 0; c < 0x20; ++c) pieces.emplace_back(1, static_cast<char>(c));
      return pieces;
    }();
    std::string out;
    // Joins 0 to 11 pieces. Neighbours can combine into something new: C3 followed by 80 is
    // ill-formed in pieces but a valid character together.
    for (size_t n = pick(12); n > 0; --n) out += kPieces[pick(kPieces.size())];
    return out;
  }

  json value(int depth) {
    // At depth 0 the choice runs from 0 to 6, which leaves out arrays and objects and so ends the
    // recursion. Above that, 7 is an array and 8 and 9 are objects.
    switch (pick(depth > 0 ? 10 : 7)) {
      case 0:
        return nullptr;
      case 1:
        return pick(2) == 0;
      case 2: {
        static const int64_t kInts[] = {
            0, -1, 1, 42, -9223372036854775807LL - 1, 9223372036854775807LL};
        return kInts[pick(std::size(kInts))];
      }
      case 3: {
        // The middle value is the first that no longer fits a signed 64-bit integer, the last is
        // the largest unsigned one.
        static const uint64_t kUnsigned[] = {0, 9223372036854775808ULL, 18446744073709551615ULL};
        return kUnsigned[pick(std::size(kUnsigned))];
      }
      case 4: {
        static const double kFloats[] = {1.5, -0.0, 0.1, 1e300, 5e-324, 1e21, 123456789.0, -2.5e-7};
        return kFloats[pick(std::size(kFloats))];
      }
      case 5:
      // Shares its result with the case above, so text is drawn twice as often as any other simple
      // value.
      case 6:
        return text();
      case 7: {
        json out = json::array();
        for (size_t n = pick(4); n > 0; --n) out.push_back(value(depth - 1));
        return out;
      }
      default: {
        json out = json::object();
        for (size_t n = pick(5); n > 0; --n) out[text()] = value(depth - 1);
        return out;
      }
    }
  }

 private:
  // Gives 0 to n - 1. n must not be zero, because n - 1 would wrap round to the largest size_t.
  size_t pick(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(random_); }
  std::mt19937 random_;
};

// The record as the library renders it: the envelope of `text` around the library's dump of
// `fields`, or around {"truncated":true} when that record would pass the cap.
std::string library_record(const std::string& text, const json& fields) {
  // The start of the record is known in full. The rest holds process, session and time, so it is
  // copied from the written text instead of being predicted.
  const std::string head = R"({"event":"diff.test","fields":)";
  // Searches from the end, since the fields come first and might contain similar text of their
  // own.
  size_t tail_at = text.rfind(R"(,"level":"INFO","pid":)");
  // A record without the expected frame yields "?", which equals no record, so the caller's
  // comparison fails.
  if (text.compare(0, head.size(), head) != 0 || tail_at == std::string::npos) return "?";
  std::string tail = text.substr(tail_at);
  std::string dumped = library_dump(fields);
  // The limit applies to the whole record, frame included, and is passed when the sum is larger; a
  // record of exactly kRecordCap bytes keeps its fields.
  if (head.size() + dumped.size() + tail.size() > obs::kRecordCap) dumped = R"({"truncated":true})";
  return head + dumped + tail;
}

}  // namespace

TEST(EventLog, RecordsMatchTheLibrarysDumpOverAGeneratedCorpus) {
  vessa::test::TempDir tmp;
  auto path = tmp / "corpus.log";
  FieldGenerator generate(20261215);
  for (int i = 0; i < 600; ++i) {
    json fields = generate.value(4);
    auto text = obs::write_event_at(path, "INFO", "vessa", "diff.test", fields);
    ASSERT_TRUE(text) << text.error();
    // Stops at the first difference and prints its index, which together with the seed identifies
    // the value.
    ASSERT_EQ(*text, library_record(*text, fields)) << i;
  }
}

TEST(EventLog, RecordsAroundTheCapMatchTheLibrarysDump) {
  vessa::test::TempDir tmp;
  auto path = tmp / "cap-corpus.log";
  auto probe = obs::write_event_at(path, "INFO", "vessa", "diff.test", json{{"s", ""}});
  ASSERT_TRUE(probe);
  const size_t room = obs::kRecordCap - probe->size();  // string bytes that still fit
  // Leaves ten bytes free. Two four-byte characters and one two-byte character fill them exactly,
  // and a further two-byte character goes over.
  const std::string big(room - 10, 'x');
  const json cases[] = {
      // Escapes (six bytes each) and multi-byte characters landing on both sides of the cap.
      json{{"s", big + std::string(2, '\x01')}},
      json{{"s", big + std::string(3, '\x01')}},
      json{{"s", big + "\xF0\x9F\x98\x80\xF0\x9F\x98\x80\xC3\xA9"}},
      json{{"s", big + "\xF0\x9F\x98\x80\xF0\x9F\x98\x80\xC3\xA9\xC3\xA9"}},
      json{{"s", std::string(room, 'y')}},
      json{{"s", std::string(room + 1, 'y')}},
      // Many small members crossing the cap part-way through an object.
      [] {
        json many = json::object();
        // A member such as "k00000":0 with its comma takes at least 11 bytes, so 9000 of them come
        // to about 99000, well past the cap.
        for (int k = 0; k < 9000; ++k) many[fmt::format("k{:05}", k)] = k;
        return many;
      }(),
      // Too long, then a text that is not UTF-8: the valid copy decides, and here its colliding
      // keys merge into a record that fits.
      json{{"k\xEF\xBF\xBD", std::string(obs::kRecordCap, 'z')}, {"k\xFF", 1}},
      json{{"a", std::string(obs::kRecordCap, 'z')}, {"b\xFF", 1}},
      json::array({std::string(obs::kRecordCap, 'z'), "\xC3"}),
      // One text far past the cap, ending well-formed or not.
      json{{"s", std::string(5 * obs::kRecordCap, 'q')}},
      json{{"s", std::string(5 * obs::kRecordCap, 'q') + "\xFF"}},
  };
  for (const auto& fields : cases) {
    auto text = obs::write_event_at(path, "INFO", "vessa", "diff.test", fields);
    ASSERT_TRUE(text) << text.error();
    // The message uses the replacing error handler because a plain dump would throw for the cases
    // that are not UTF-8.
    EXPECT_EQ(*text, library_record(*text, fields))
        << fields.dump(-1, ' ', false, json::error_handler_t::replace).substr(0, 80);
    EXPECT_LE(text->size(), obs::kRecordCap);
  }
}

TEST(EventLog, DestructorRunningAfterTheThreadsBuffersMayStillLog) {
  vessa::test::TempDir tmp;
  auto path = tmp / "exit.log";
  // Thread-local objects are destroyed in the reverse order of their construction: this one,
  // made before the thread's first record, logs after the writer's own per-thread state is gone.
  struct LogsWhenDestroyed {
    fs::path path;
    ~LogsWhenDestroyed() {
      (void)obs::write_event_at(path, "INFO", "vessa", "thread.exit", json{{"i", 2}});
    }
  };
  // A thread of its own makes the destruction happen at a known point: when join() returns, its
  // thread-local objects are gone and both records have been written.
  std::thread([&] {
    // Must stay ahead of the first record. Built later than the writer's per-thread state, it
    // would be destroyed first and the case would not arise.
    thread_local LogsWhenDestroyed last{path};
    ASSERT_TRUE(obs::write_event_at(path, "INFO", "vessa", "thread.body",
                                    json{{"i", 1}, {"pad", std::string(100, 'p')}}));
  }).join();
  EXPECT_EQ(record_numbers(path), (std::vector<int>{1, 2}));
}

TEST(EventLog, EachRecordReadsTheSessionFromTheEnvironment) {
  vessa::test::TempDir tmp;
  auto path = tmp / "session.log";
  // Writes one record and returns the session it carries, or an empty string if the write failed,
  // which then differs from the expected identifier.
  auto session_of = [&] {
    auto text = obs::write_event_at(path, "INFO", "vessa", "session.test", json::object());
    EXPECT_TRUE(text);
    return text ? json::parse(*text)["sessionId"].get<std::string>() : std::string();
  };
  // A well-formed identifier here is "ses_" and 32 lower-case hexadecimal digits.
  const std::string first = "ses_0123456789abcdef0123456789abcdef";
  const std::string second = "ses_fedcba9876543210fedcba9876543210";
  ScopedOverride env("KESTRO_SESSION_ID", first);
  EXPECT_EQ(session_of(), first);
  // Changed to another well-formed identifier, spoiled, removed: every record follows.
  vessa::base::env::set("KESTRO_SESSION_ID", second);
  EXPECT_EQ(session_of(), second);
  // Three ways to be without a valid identifier: upper-case digits, one digit too many, and no
  // variable at all.
  for (const std::optional<std::string>& bad :
       {std::optional<std::string>("ses_FEDCBA9876543210fedcba9876543210"),
        std::optional<std::string>(second + "0"), std::optional<std::string>()}) {
    if (bad)
      vessa::base::env::set("KESTRO_SESSION_ID", *bad);
    else
      vessa::base::env::remove("KESTRO_SESSION_ID");
    std::string made = session_of();
    EXPECT_TRUE(obs::valid_session_id(made)) << made;
    EXPECT_NE(made, second);
    // The new identifier is put into the environment, so the next record finds it there and keeps
    // the session instead of making another.
    EXPECT_EQ(vessa::base::env::get("KESTRO_SESSION_ID"), made);
    EXPECT_EQ(session_of(), made);
    // Starts the next round from a valid identifier again, and shows that a generated one does not
    // stick once the variable is changed.
    vessa::base::env::set("KESTRO_SESSION_ID", second);
    EXPECT_EQ(session_of(), second);
  }
}
