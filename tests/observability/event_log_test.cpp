#include "observability/event_log.hpp"

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/env.hpp"
#include "observability/session.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
using nlohmann::json;
namespace obs = vessa::observability;
using vessa::base::env::ScopedOverride;

namespace {

std::vector<std::string> lines_of(const fs::path& path) {
  std::vector<std::string> lines;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

void grow_to(const fs::path& path, uintmax_t size) {
  std::ofstream(path, std::ios::app).close();
  fs::resize_file(path, size);
}

}  // namespace

TEST(EventLog, RecordHasExactlyTheKeysInOrder) {
  vessa::test::TempDir tmp;
  auto path = tmp / "logs/app.log";
  auto text = obs::write_event_at(path, "warn", "vessa", "unit.test",
                                  json{{"b", 2}, {"a", "\xc3\xa9\"\n"}});
  ASSERT_TRUE(text) << text.error();
  auto lines = lines_of(path);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], *text);
  // Compact, UTF-8 unescaped, sorted keys.
  EXPECT_NE(text->find(R"("fields":{"a":"é\"\n","b":2},"level":"WARN","pid":)"), std::string::npos)
      << *text;
  json record = json::parse(*text);
  std::vector<std::string> keys;
  for (auto it = record.begin(); it != record.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"event", "fields", "level", "pid", "process",
                                            "sessionId", "timestampMs"}));
  EXPECT_EQ(record["pid"], ::getpid());
  EXPECT_EQ(record["sessionId"], obs::initialize_session());
  EXPECT_GT(record["timestampMs"].get<uint64_t>(), 1'600'000'000'000u);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(path.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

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
  EXPECT_TRUE(obs::write_event_at(path, "INFO", "vessa", std::string(128, 'e'), json::object()));
}

TEST(EventLog, RecordCapAt65536Bytes) {
  vessa::test::TempDir tmp;
  auto path = tmp / "cap.log";
  // Measure the frame around a string field, then fill to the exact size.
  auto probe = obs::write_event_at(path, "INFO", "vessa", "cap.test", json{{"s", ""}});
  ASSERT_TRUE(probe);
  size_t frame = probe->size();
  auto exact = obs::write_event_at(path, "INFO", "vessa", "cap.test",
                                   json{{"s", std::string(65536 - frame, 'x')}});
  ASSERT_TRUE(exact);
  EXPECT_EQ(exact->size(), 65536u);
  EXPECT_EQ(json::parse(*exact)["fields"]["s"].get<std::string>().size(), 65536 - frame);
  auto over = obs::write_event_at(path, "INFO", "vessa", "cap.test",
                                  json{{"s", std::string(65537 - frame, 'x')}});
  ASSERT_TRUE(over);
  json record = json::parse(*over);
  EXPECT_EQ(record["fields"], (json{{"truncated", true}}));
  EXPECT_EQ(record["event"], "cap.test");
  EXPECT_EQ(lines_of(path).back(), *over);
}

TEST(EventLog, RotationAtFiveMebibytes) {
  vessa::test::TempDir tmp;
  auto path = tmp / "app.log";
  grow_to(path, obs::kRotationThreshold - 1);
  ASSERT_TRUE(obs::write_event_at(path, "INFO", "vessa", "rot.a", json::object()));
  EXPECT_FALSE(fs::exists(tmp / "app.log.old"));
  EXPECT_GT(fs::file_size(path), obs::kRotationThreshold);

  auto second = obs::write_event_at(path, "INFO", "vessa", "rot.b", json::object());
  ASSERT_TRUE(second);
  EXPECT_TRUE(fs::exists(tmp / "app.log.old"));
  EXPECT_EQ(fs::file_size(path), second->size() + 1);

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
  auto kept = obs::write_event_at(path, "INFO", "vessa", "rot.kept", json::object());
  ASSERT_TRUE(kept) << kept.error();
  EXPECT_EQ(fs::file_size(path), obs::kRotationThreshold + kept->size() + 1);
  fs::remove_all(tmp / "app.log.old");
  auto next = obs::write_event_at(path, "INFO", "vessa", "rot.next", json::object());
  ASSERT_TRUE(next);
  EXPECT_TRUE(fs::is_regular_file(tmp / "app.log.old"));
  EXPECT_EQ(fs::file_size(path), next->size() + 1);
}

TEST(EventLog, SymbolicLinkInPlaceOfTheLogIsNotFollowed) {
  vessa::test::TempDir tmp;
  auto target = tmp.write("target.txt", "keep");
  fs::create_symlink(target, tmp / "app.log");
  EXPECT_FALSE(obs::write_event_at(tmp / "app.log", "INFO", "vessa", "link.test", json::object()));
  EXPECT_EQ(vessa::test::read_file(target), "keep");
}

TEST(EventLog, ConcurrentWritersNeverInterleave) {
  vessa::test::TempDir tmp;
  auto path = tmp / "many.log";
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
  std::set<std::pair<int, int>> seen;
  for (const auto& line : lines) {
    json record = json::parse(line);  // throws on a torn line
    seen.emplace(record["fields"]["t"].get<int>(), record["fields"]["i"].get<int>());
  }
  EXPECT_EQ(seen.size(), lines.size());
}

TEST(EventLog, LogEventRedactsAndFollowsTheChosenPath) {
  vessa::test::TempDir tmp;
  ScopedOverride env("LOG_FILE_PATH", (tmp / "default/main.log").string());
  obs::log_event("INFO", "vessa", "redact.test",
                 json{{"password", "hunter2"}, {"url", "https://h/?t=1"}});
  auto lines = lines_of(tmp / "default/main.log");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(json::parse(lines[0])["fields"],
            (json{{"password", "[REDACTED]"}, {"url", "https://h/"}}));

  // A bad name is reported on standard error and nothing is written.
  testing::internal::CaptureStderr();
  obs::log_event("INFO", "vessa", "bad name", json::object());
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "[observability] failed to write bad name: observability process or event identifier "
            "is invalid\n");

  auto chosen = tmp / "chosen/dir/page.log";
  ASSERT_TRUE(obs::set_log_path(chosen));
  EXPECT_TRUE(fs::is_directory(chosen.parent_path()));
  EXPECT_EQ(*obs::current_log_path(), chosen);
  obs::log_event("INFO", "vessa", "after.set", json::object());
  EXPECT_EQ(lines_of(chosen).size(), 1u);
  EXPECT_EQ(lines_of(tmp / "default/main.log").size(), 1u);
}
