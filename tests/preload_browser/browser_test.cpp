/*
 * Runs open_link_in_browser and open_folder against a script that takes the place of the system's
 * open tool. Each test installs its own tool paths first, passes arguments as JSON, and compares
 * the answer as text. Accepted input must also show up as a recorded call, which proves what was
 * handed to the tool after normalisation. The recorded calls arrive asynchronously, so the tests
 * poll for them before comparing.
 */
#include "preload/browser/browser.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "support/eventually.hpp"
#include "support/temp_dir.hpp"
#include "system_tools/system_tools.hpp"

namespace vessa::preload::browser {
namespace {

namespace fs = std::filesystem;

// A stand-in for "open" that records its one argument, as a line, in a file of its own: the
// opener runs are not ordered against each other, and one long line appended by two of them at
// once can reach the file in pieces.
class FakeOpen {
 public:
  FakeOpen() {
    // The folder tests expect resolved paths in the recorded calls, so the base must itself be
    // free of symlinks.
    base = fs::canonical(dir.path());
    log = base / "open-calls";
    fs::create_directory(log);
    fs::path script = base / "open";
    // Written under a dot name, then renamed: a call is read only once it is whole.
    // In double quotes, so that $$ expands; a temporary folder's name holds no $, ` or ".
    const std::string at = log.string();
    std::ofstream(script) << "#!/bin/sh\nprintf '%s|%s\\n' \"$#\" \"$1\" > \"" << at
                          << "/.$$\" && mv \"" << at << "/.$$\" \"" << at << "/$$\"\n";
    fs::permissions(script, fs::perms(0700));
    system_tools::Paths paths;
    paths.open = script;
    scoped.emplace(paths);
  }
  // The arguments of the calls so far, once `count` have arrived, in no particular order.
  std::vector<std::string> calls(std::size_t count) {
    std::vector<std::string> lines;
    test::eventually([&] {
      // The lambda may run several times, and without this the calls from an earlier pass would be
      // counted twice.
      lines.clear();
      for (const auto& entry : fs::directory_iterator(log)) {
        // Dot names are calls still being written.
        if (entry.path().filename().string().front() == '.') continue;
        std::ifstream in(entry.path());
        for (std::string line; std::getline(in, line);) lines.push_back(line);
      }
      return lines.size() >= count;
    });
    // The outcome of the wait is not passed on, so callers must check the size before indexing.
    return lines;
  }
  test::TempDir dir;
  fs::path base, log;
  // Declared last, hence destroyed first: the tool override ends before dir goes away.
  std::optional<system_tools::ScopedPaths> scoped;
};

// Flattens success and failure into one string, so a table row can hold either; a null result
// reads "null".
std::string outcome(const Result<nlohmann::json>& result) {
  return result ? result->dump() : "error: " + result.error();
}

TEST(OpenLinkInBrowser, ValidatesThenHandsTheSerialisationToOpen) {
  FakeOpen open;
  const std::string host = "https://example.com/";
  struct Row {
    nlohmann::json args;
    std::string answer;
  };
  // Arguments come as a positional array or as an object with a "url" key. The host is 20 bytes,
  // so 8172 letters reach the 8192 limit exactly and 8173 exceed it.
  const std::vector<Row> rows = {
      {{"HTTPS://Example.com/a b"}, "null"},
      {{{"url", "mailto:someone@example.com"}}, "null"},
      {{host + std::string(8192 - host.size(), 'a')}, "null"},
      {{host + std::string(8193 - host.size(), 'a')},
       "error: browser URL must contain between 1 and 8192 bytes"},
      {{""}, "error: browser URL must contain between 1 and 8192 bytes"},
      {{5}, "error: url must be a string"},
      {{"file:///etc/passwd"}, "error: only http, https, and mailto URLs can be opened"},
      {{"javascript:alert(1)"}, "error: only http, https, and mailto URLs can be opened"},
      {{"https://user:pw@example.com/"}, "error: browser URLs cannot contain credentials"},
      {{"https://user@example.com/"}, "error: browser URLs cannot contain credentials"},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(outcome(open_link_in_browser(row.args)), row.answer) << row.args.dump().substr(0, 80);
  }
  // Only the prefix is compared here, so this case stands outside the table of exact answers.
  auto invalid = open_link_in_browser(nlohmann::json::array({"not a url"}));
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error().rfind("invalid browser URL: ", 0), 0u) << invalid.error();
  // Three rows answer "null", so three calls are due.
  auto calls = open.calls(3);
  ASSERT_EQ(calls.size(), 3u);
  std::vector<std::string> expected = {
      "1|https://example.com/a%20b", "1|mailto:someone@example.com",
      "1|https://example.com/" + std::string(8192 - host.size(), 'a')};
  // The opener runs are not ordered against each other.
  std::sort(calls.begin(), calls.end());
  std::sort(expected.begin(), expected.end());
  // A plain boolean keeps the 8192-byte URL out of the failure message.
  EXPECT_TRUE(calls == expected);
}

TEST(OpenFolder, OpensTheCanonicalDirectoryOnly) {
  FakeOpen open;
  fs::create_directories(open.base / "real");
  fs::create_symlink(open.base / "real", open.base / "link");
  std::ofstream(open.base / "file").close();
  fs::create_directories(open.base / "Tool.app");
  const std::string b = open.base.string();
  struct Row {
    nlohmann::json args;
    std::string answer;
  };
  // The explicit length 6 keeps the NUL byte inside the string, which would otherwise end at
  // "/tmp". The row with a leading space shows that the path is not trimmed: it counts as
  // relative.
  const std::vector<Row> rows = {
      {{b + "/link"}, "null"},
      {{{"folderPath", b + "/real/../real"}}, "null"},
      {{" " + b + "/real"}, "error: folderPath must be absolute"},
      {{"real"}, "error: folderPath must be absolute"},
      {{"   "}, "error: folderPath must be a bounded non-empty path"},
      {{std::string("/tmp\0x", 6)}, "error: folderPath must be a bounded non-empty path"},
      {{"/" + std::string(32768, 'a')}, "error: folderPath must be a bounded non-empty path"},
      {{b + "/file"}, "error: folderPath must identify an existing directory"},
      {{b + "/missing"}, "error: No such file or directory (os error 2)"},
      {{b + "/Tool.app"}, "error: folderPath must not be an application bundle"},
      {{7}, "error: folderPath must be a string"},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(outcome(open_folder(row.args)), row.answer) << row.args.dump().substr(0, 80);
  }
  // Both accepted rows, the symlink and the ".." path, resolve to the same directory, so the calls
  // need no sorting.
  auto calls = open.calls(2);
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0], "1|" + b + "/real");
  EXPECT_EQ(calls[1], "1|" + b + "/real");
}

TEST(OpenFolder, AToolThatCannotStartIsReported) {
  test::TempDir dir;
  system_tools::Paths paths;
  // Nothing exists at this path, so launching fails after the arguments have passed validation.
  paths.open = dir.path() / "no-such-open";
  system_tools::ScopedPaths scoped(paths);
  auto folder = open_folder(nlohmann::json::array({fs::canonical(dir.path()).string()}));
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().rfind("failed to open folder: ", 0), 0u) << folder.error();
  auto link = open_link_in_browser(nlohmann::json::array({"https://example.com/"}));
  ASSERT_FALSE(link);
  EXPECT_EQ(link.error().rfind("failed to open browser: ", 0), 0u) << link.error();
}

}  // namespace
}  // namespace vessa::preload::browser
