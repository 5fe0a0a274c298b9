/*
 * Checks that frontend log entries become redacted JSON lines, both in the returned text and in
 * the file. Unscoped entries go to the log named by the environment; scoped ones need their scope
 * registered with a path first. Registrations outlive the call that makes them, so the order of
 * steps within the scoped test matters.
 */
#include "observability/page_logs.hpp"

#include <fstream>

#include <gtest/gtest.h>

#include "base/env.hpp"
#include "observability/event_log.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
using nlohmann::json;
namespace obs = vessa::observability;

TEST(PageLogs, FrontendEntriesGoToTheEventLogRedacted) {
  vessa::test::TempDir tmp;
  vessa::base::env::ScopedOverride env("LOG_FILE_PATH", (tmp / "main.log").string());
  auto text = obs::log_frontend("error", json::array({"failed", {{"password", "p"}}}));
  ASSERT_TRUE(text) << text.error();
  json record = json::parse(*text);
  EXPECT_EQ(record["level"], "ERROR");
  EXPECT_EQ(record["process"], "renderer");
  EXPECT_EQ(record["event"], "frontend.log");
  // Redaction goes by key and reaches objects nested in the array; the plain string stays as it
  // was.
  EXPECT_EQ(record["fields"], json::array({"failed", {{"password", "[REDACTED]"}}}));
  EXPECT_EQ(vessa::test::read_file(tmp / "main.log"), *text + "\n");
}

TEST(PageLogs, ScopedLoggers) {
  vessa::test::TempDir tmp;
  EXPECT_EQ(obs::log_scoped("never", "info", json::array()).error(),
            "scoped logger never is not initialized");
  for (const std::string& bad :
       std::vector<std::string>{"a/b", "a b", std::string(129, 's'), std::string()})
    EXPECT_EQ(obs::init_scoped_logger(bad, tmp / "x.log").error(), "scoped logger name is invalid");

  // The test never creates the scopes directory, so registering or writing has to.
  ASSERT_TRUE(obs::init_scoped_logger("user@panel", tmp / "scopes/panel.txt"));
  auto text = obs::log_scoped("user@panel", "warn", json::array({{{"token", "t"}, {"n", 1}}}));
  ASSERT_TRUE(text) << text.error();
  json record = json::parse(*text);
  EXPECT_EQ(record["event"], "scoped.frontend.log");
  EXPECT_EQ(record["level"], "WARN");
  // nlohmann::json sorts object keys by default, which puts "n" before "token" whatever the input
  // order.
  EXPECT_EQ(record["fields"].dump(),
            R"({"args":[{"n":1,"token":"[REDACTED]"}],"scope":"user@panel"})");
  EXPECT_EQ(vessa::test::read_file(tmp / "scopes/panel.txt"), *text + "\n");

  // 128 distinct scopes fit (one is registered already); the 129th does not; re-registering does.
  for (int i = 1; i < 128; ++i)
    ASSERT_TRUE(obs::init_scoped_logger("s" + std::to_string(i), tmp / "s.log"));
  EXPECT_EQ(obs::init_scoped_logger("one-too-many", tmp / "s.log").error(),
            "too many scoped loggers");
  // The table is full here, so this passes only if a known name replaces its path without taking a
  // new slot.
  ASSERT_TRUE(obs::init_scoped_logger("user@panel", tmp / "moved.txt"));
  ASSERT_TRUE(obs::log_scoped("user@panel", "info", json::array()));
  EXPECT_TRUE(fs::exists(tmp / "moved.txt"));

  // A full scoped file moves to its "log.old" sibling.
  std::ofstream(tmp / "moved.txt", std::ios::app).close();
  // At exactly the threshold the next record triggers the move. The old name replaces the
  // extension: moved.txt becomes moved.log.old.
  fs::resize_file(tmp / "moved.txt", obs::kRotationThreshold);
  ASSERT_TRUE(obs::log_scoped("user@panel", "info", json::array()));
  EXPECT_TRUE(fs::exists(tmp / "moved.log.old"));
}

TEST(PageLogs, ScopeBelowAFileIsRefusedAndNotRegistered) {
  vessa::test::TempDir tmp;
  auto file = tmp.write("plain", "x");
  // A regular file cannot be a parent directory. If the scoped test ran earlier in the same
  // process, the table is already full, so getting this error also needs the path to be tried
  // before the count.
  auto refused = obs::init_scoped_logger("below-file", file / "scope.log");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Not a directory (os error 20)");
  EXPECT_EQ(obs::log_scoped("below-file", "info", json::array()).error(),
            "scoped logger below-file is not initialized");
}
