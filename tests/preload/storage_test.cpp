/*
 * Exercises the page's key-value store, which keeps items under "<storage>::<name>" in one
 * storage.json: setting and reading them, loading, importing older stores and repairing ring-cell
 * icons. The Store fixture gives a test a fresh directory and StorageState objects built on
 * counting_ops(), through which it can count renames, make a step of the replace fail, or run code
 * in the middle of a write. Results are looked for in the store's answers and in the file, since
 * memory and disk must agree. A second StorageState over the same directory plays the next start
 * of the application.
 */
#include "preload/storage.hpp"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/json.hpp"
#include "support/child.hpp"
#include "support/eventually.hpp"
#include "support/temp_dir.hpp"

namespace vessa::preload::storage {
namespace {

using nlohmann::json;
using test::read_file;
using test::TempDir;
namespace fs = std::filesystem;

// The system calls of the durable replace, counting renames (one per write), able to fail the
// directory flush that follows a rename, and able to run something once between a writer's
// finished temporary file and its replace (the replace's first step opens it write-only).
std::atomic<int> g_renames{0};
// Affects directories only: the flush of the temporary file still goes through, so the failure
// comes after the rename.
std::atomic<bool> g_fail_directory_flush{false};
std::atomic<bool> g_fail_rename{false};
// Used up by the first write-only open. It is a plain function object without a lock, so it may be
// set only while no other thread is writing.
std::function<void()> g_before_replace;

// The hooks capture nothing and work on the globals above, so all stores built on them share one
// count and one set of switches. The table is static and lives to the end of the process, so a
// store may refer to it for as long as it likes.
const filesystem::FileOps& counting_ops() {
  static const filesystem::FileOps ops{
      [](const char* path, int flags) {
        // Other flags may be set as well, so only the access-mode bits are compared.
        if (g_before_replace && (flags & O_ACCMODE) == O_WRONLY) {
          // The function is taken out before it runs, so a write that it makes through these same
          // operations does not call it again.
          std::exchange(g_before_replace, nullptr)();
        }
        return filesystem::system_file_ops().open(path, flags);
      },
      [](int fd) {
        struct stat info {};
        // A flush is given nothing but a descriptor, for files and directories alike, so fstat has
        // to tell them apart.
        if (g_fail_directory_flush && ::fstat(fd, &info) == 0 && S_ISDIR(info.st_mode)) {
          errno = EIO;
          return -1;
        }
        return filesystem::system_file_ops().full_flush(fd);
      },
      filesystem::system_file_ops().close,
      [](const char* from, const char* to) {
        if (g_fail_rename) {
          // A failing system call reports its reason in errno, so an injected failure has to set
          // it too.
          errno = EIO;
          return -1;
        }
        // Counted past the injected failure but before the system call: a rename that the system
        // itself refuses still counts as an attempt.
        ++g_renames;
        return filesystem::system_file_ops().rename(from, to);
      },
  };
  return ops;
}

class Store : public ::testing::Test {
 protected:
  // The switches are process-wide, so a test has to start from known values, whatever ran before
  // it.
  void SetUp() override {
    g_renames = 0;
    g_fail_directory_flush = false;
    g_fail_rename = false;
    g_before_replace = nullptr;
  }
  // Runs after a failed ASSERT too. The hook may hold references to locals of the test that has
  // just ended, so it must not survive into the next one.
  void TearDown() override {
    g_fail_directory_flush = false;
    g_fail_rename = false;
    g_before_replace = nullptr;
  }

  // Each call gives a store with nothing in memory over the same directory, which is how a test
  // stands in for a restart. The resolver holds its own copy of the path and does not depend on
  // the fixture object.
  StorageState make() {
    fs::path directory = dir.path();
    return StorageState([directory]() -> Result<fs::path> { return directory; }, counting_ops());
  }
  json file() const { return json::parse(read_file(dir / "storage.json")); }
  // A directory in place of storage.json makes every replace fail ("Is a directory").
  void break_writes() const {
    // The file has to go before a directory can take its name, so its content is lost. What a
    // store still answers after this comes from memory.
    fs::remove(dir / "storage.json");
    fs::create_directory(dir / "storage.json");
  }
  void mend_writes() const { fs::remove(dir / "storage.json"); }

  TempDir dir;
};

// One call on a store with its outcome. The flags are positional, so a row that writes but does
// not fail has to spell out false, true.
struct Step {
  const char* method;
  json args;
  json expected;  // the answer, or the error text when `error` is set
  bool error = false;
  // Compared with the number of renames made during the step: exactly one if set, none if not.
  bool writes = false;  // whether storage.json is written
};

// The steps share one store and build on each other, so their order is part of the test. A step
// with the wrong kind of reply ends the run, because the later ones would start from a state that
// was not intended.
void run_steps(StorageState& state, const std::vector<Step>& steps) {
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const Step& step = steps[i];
    SCOPED_TRACE(::testing::Message()
                 << "step " << i << ": " << step.method << " " << step.args.dump());
    // The count is never reset between steps, so a step is judged by the difference.
    int before = g_renames;
    auto answer = state.storage_command(step.method, step.args);
    if (step.error) {
      ASSERT_FALSE(answer) << answer->dump();
      EXPECT_EQ(answer.error(), step.expected.get<std::string>());
    } else {
      ASSERT_TRUE(answer) << answer.error();
      EXPECT_EQ(*answer, step.expected);
    }
    EXPECT_EQ(g_renames - before, step.writes ? 1 : 0);
  }
}

// Arrays `levels` deep around a number, built without a copy (copying recurses).
json nested(std::size_t levels) {
  // nested(0) is the bare number 1 and nested(2) is [[1]].
  json value = 1;
  for (std::size_t i = 0; i < levels; ++i) {
    json outer = json::array();
    outer.push_back(std::move(value));
    value = std::move(outer);
  }
  return value;
}

// The text form of nested(levels), put together directly: dump() recurses, which 20000 levels
// would not allow.
std::string nested_text(std::size_t levels) {
  return std::string(levels, '[') + "1" + std::string(levels, ']');
}

TEST_F(Store, PageMethodsGetSetRemoveAndList) {
  StorageState state = make();
  // nlohmann::json keeps object members sorted by key, so the later row that gives a before b
  // holds an equal value and must write nothing.
  const json object = {{"b", 2}, {"a", 1}};
  // A first use that also sets a value still makes a single replace, as the rows for "a" and "ab"
  // show: the import marker and the item go into the file together. A second argument that is not
  // a string, such as 7, counts as the empty item name.
  run_steps(
      state,
      {
          // The first use of a storage name records its (absent) legacy import: one write.
          {"getStorage", {"default", "missing"}, nullptr, false, true},
          {"getAllStorage", {"empty"}, json::object(), false, true},
          {"setStorage", {"default", "k", object}, true, false, true},
          {"getStorage", {"default", "k"}, object},
          // An equal value, a removal of an absent item and a read write nothing.
          {"setStorage", {"default", "k", {{"a", 1}, {"b", 2}}}, true},
          {"setStorage", {"default", "absent"}, true},
          {"setStorage", {"default", "absent", nullptr}, true},
          // Null and a missing value both delete.
          {"setStorage", {"default", "k", nullptr}, true, false, true},
          {"getStorage", {"default", "k"}, nullptr},
          {"setStorage", {"default", "k", "v"}, true, false, true},
          {"setStorage", {"default", "k"}, true, false, true},
          // Named arguments; a missing item name is the empty name.
          {"setStorage", {{"storageName", "default"}, {"value", 5}}, true, false, true},
          {"getStorage", {"default"}, 5},
          {"getStorage", {"default", 7}, 5},
          // The listing strips exactly "<name>::".
          {"setStorage", {"a", "b::c", 1}, true, false, true},
          {"setStorage", {"ab", "x", 2}, true, false, true},
          {"getAllStorage", {"a"}, {{"b::c", 1}}},
          // Refusals.
          {"getStorage", json::array(), "storageName must be a string", true},
          {"getStorage", {42, "x"}, "storageName must be a string", true},
          {"removeStorage", {"__vessa"}, "storage namespace is reserved for native state", true},
          {"getStorage", {"__vessa", "x"}, "storage namespace is reserved for native state", true},
          // The whole prefix is reserved: these names would reach the import markers.
          {"setStorage",
           {"__vessa::electron-storage-imported", "default", true},
           "storage namespace is reserved for native state",
           true},
          {"setStorage",
           {"__vessa::legacy-storage-imported", "default", false},
           "storage namespace is reserved for native state",
           true},
          {"getAllStorage", {"__vessa::"}, "storage namespace is reserved for native state", true},
          {"getStorage", {"__vessaX", "x"}, "storage namespace is reserved for native state", true},
          {"getStorage", {"_vessa", "x"}, nullptr, false, true},
          {"clear", {"default"}, "storage.clear is not allowlisted", true},
      });
  // An empty item name leaves a key that ends in the separator.
  EXPECT_EQ(file()["default::"], 5);
  // The item name may contain the separator itself: "a" and "b::c" give a::b::c, and the listing
  // of "a" takes off no more than its own prefix.
  EXPECT_EQ(file()["a::b::c"], 1);
  EXPECT_EQ(file()["__vessa::legacy-storage-imported::default"], true);
  // This is the key that the refused call with storage "__vessa::electron-storage-imported" and
  // item "default" would have made. Ordinary first use leaves only the legacy marker.
  EXPECT_FALSE(file().contains("__vessa::electron-storage-imported::default"));
}

// A stored value is copied, compared and written whole: one deeper than the limit is refused
// before the store is touched, and one at the limit survives a restart.
TEST_F(Store, AValueNestedPastTheLimitIsRefused) {
  // The error texts below spell out 128, so a change of kMaxNesting has to be repeated there.
  const std::size_t limit = base::json::kMaxNesting;
  StorageState state = make();
  run_steps(state, {
                       {"setStorage", {"deep", "at", nested(limit)}, true, false, true},
                       {"setStorage",
                        {"deep", "past", nested(limit + 1)},
                        "JSON nested deeper than 128 levels",
                        true},
                       {"getStorage", {"deep", "past"}, nullptr},
                   });
  // Far deeper than a stack survives a copy of it (the table above copies its rows).
  json far = json::object();
  far["storageName"] = "deep";
  far["name"] = "far";
  // The temporary is moved into the object, so no copy of the 20000 levels is made on the way to
  // the store.
  far["value"] = nested(20000);
  auto refused = state.storage_command("setStorage", far);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "JSON nested deeper than 128 levels");
  StorageState restarted = make();
  // In the file this value sits inside the object that holds all items, which makes 129 levels in
  // all. The load must still accept it, so the limit is measured on the item's value and not on
  // the whole file.
  EXPECT_EQ(*restarted.storage_value("deep", "at"), nested(limit));
}

// The process-wide store follows the user-data directory it is asked for: a later application
// run of the process with another directory reads that directory's file, not the values the
// earlier run left in memory, and a value equal to one of those is still written to it.
TEST_F(Store, AnotherUserDataDirectoryIsReadAndWrittenAfresh) {
  TempDir second;
  // The resolver reads through this pointer whenever the store asks, so assigning to *current
  // switches the directory under a living store.
  auto current = std::make_shared<fs::path>(dir.path());
  StorageState state([current]() -> Result<fs::path> { return *current; }, counting_ops());
  ASSERT_TRUE(state.storage_command("setStorage", {"default", "k", "first run"}));
  ASSERT_TRUE(state.storage_command("setStorage", {"default", "only", "first run"}));
  second.write("storage.json", R"({"default::k":"second run"})");
  *current = second.path();
  // The item exists in both directories under the same key, so the answer shows which file it came
  // from; the next line covers one that exists in the first directory only.
  EXPECT_EQ(*state.storage_command("getStorage", {"default", "k"}), "second run");
  EXPECT_EQ(*state.storage_command("getStorage", {"default", "only"}), nullptr);
  ASSERT_TRUE(state.storage_command("setStorage", {"default", "only", "first run"}));
  const json written = json::parse(read_file(second / "storage.json"));
  EXPECT_EQ(written.value("default::k", json()), "second run");
  EXPECT_EQ(written.value("default::only", json()), "first run");
  // The switch must not carry values of the second run back into the first directory.
  EXPECT_EQ(file()["default::k"], "first run");
}

TEST_F(Store, AFailedWriteKeepsTheOldValueAndReportsTheError) {
  {
    StorageState state = make();
    ASSERT_TRUE(state.storage_command("setStorage", {"default", "k", "old"}));
    break_writes();
    // A file cannot be renamed over a directory, so the write fails at its last step, after the
    // temporary file has been made.
    auto refused = state.storage_command("setStorage", {"default", "k", "new"});
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().find("Is a directory"), std::string::npos) << refused.error();
    // break_writes removed the file, so this answer comes from memory: the new value must not
    // enter the map unless the replace has succeeded.
    EXPECT_EQ(*state.storage_command("getStorage", {"default", "k"}), "old");
    // A first-time import whose write fails leaves neither marker nor items: it runs again.
    auto first = state.storage_command("getStorage", {"fresh", "x"});
    ASSERT_FALSE(first);
    mend_writes();
    // A successful write puts the whole map into the file. A marker for "fresh" left behind in
    // memory by the failed import would therefore show up in the check that follows.
    ASSERT_TRUE(state.storage_command("getStorage", {"other", "x"}));
    EXPECT_FALSE(file().contains("__vessa::legacy-storage-imported::fresh"));
  }
  // The write for "other" carried this item along, which brings it back into the file that
  // break_writes had removed.
  EXPECT_EQ(file()["default::k"], "old");
}

// Once the rename has been made, readers of the file see the new value. Reporting a failure and
// keeping the old one in memory would set the two apart, so the failed directory flush does not
// turn the answer into an error.
TEST_F(Store, AReplaceThatRenamedBeforeItsDirectoryFlushFailedCountsAsDone) {
  StorageState state = make();
  g_fail_directory_flush = true;
  auto answer = state.storage_command("setStorage", {"default", "k", "v"});
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(file()["default::k"], "v");
  // A rename that failed is a failure.
  g_fail_rename = true;
  EXPECT_FALSE(state.storage_command("setStorage", {"default", "k", "w"}));
  // The injected failure comes before the real rename, so nothing has replaced the file and memory
  // has to stay at "v".
  EXPECT_EQ(*state.storage_value("default", "k"), "v");
}

TEST_F(Store, TheFileIsOwnerOnlyAndAPlantedTemporaryIsNeverOpened) {
  // Neither a wide left-over file nor a link under a temporary-looking name is used: each write
  // makes a fresh owner-only sibling of its own.
  dir.write("storage.json.tmp", "junk", fs::perms::all);
  // The link below points at this file, so a write that opened the link's name would show up as
  // changed content here.
  auto target = dir.write("target", "keep");
  fs::create_symlink(target, dir / "storage.json.tmp.link");
  StorageState state = make();
  ASSERT_TRUE(
      state.storage_command("setStorage", {"common", "auth.token", {{"accessToken", "t"}}}));
  struct stat info {};
  ASSERT_EQ(::stat((dir / "storage.json").c_str(), &info), 0);
  // The mask keeps the set-id and sticky bits besides the permissions, so 0600 means read and
  // write for the owner and nothing else.
  EXPECT_EQ(info.st_mode & 07777, 0600U);
  EXPECT_EQ(read_file(target), "keep");
  EXPECT_EQ(read_file(dir / "storage.json.tmp"), "junk");
}

TEST_F(Store, TwoWritersOfOneDirectoryBothSucceed) {
  // The second writer does its whole write while the first is between its finished temporary
  // file and its replace; the first one's replace comes last and wins.
  const Map first{{"a::k", "first"}};
  // Much longer than the first value: if both writers shared one temporary file, the second one's
  // left-over bytes could spoil the text of the first.
  const Map second{{"a::k", std::string(64, 's')}};
  // Starts out as a failure, so the test cannot pass when the hook never runs.
  Status inner = fail(std::string("the second writer did not run"));
  g_before_replace = [&] { inner = persist_storage_at(dir.path(), second); };
  // Only the outer write goes through counting_ops(), where its write-only open triggers the hook
  // and with it the whole second write.
  Status outer = persist_storage_at_with(counting_ops(), dir.path(), first);
  EXPECT_TRUE(inner) << inner.error();
  ASSERT_TRUE(outer) << outer.error();
  EXPECT_EQ(file(), json({{"a::k", "first"}}));
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir.path())) {
    names.push_back(entry.path().filename().string());
  }
  // Neither writer leaves its temporary file behind.
  EXPECT_EQ(names, std::vector<std::string>{"storage.json"});
}

// A string that is the text of an array or an object is decoded when the file is loaded. Numbers,
// null and booleans in string form stay strings, except for the vessa-config item, whose "false"
// becomes a boolean. A leading space, text that does not parse and text nested past the limit each
// leave the string as it is.
TEST_F(Store, LoadDecodesJsonTextsOnlyWhereTheRulesSay) {
  // Written straight to disk before a store exists, because the rules apply to what a load finds
  // there.
  dir.write("storage.json", json{{"kestroStore::ring.cells", "[1,2]"},
                                 {"x::brace", "{not json"},
                                 {"x::spaced", " [1]"},
                                 {"x::number", "12"},
                                 {"x::null", "null"},
                                 {"x::true", "true"},
                                 {"vessa-config::autoLaunch", "false"},
                                 {"x::object", "{\"a\":1}"},
                                 {"x::stored-null", nullptr},
                                 {"x::deep", nested_text(base::json::kMaxNesting + 1)},
                                 {"x::at-limit", nested_text(base::json::kMaxNesting)}}
                                .dump());
  StorageState state = make();
  struct Row {
    const char* storage;
    const char* name;
    json expected;
  } rows[] = {
      {"kestroStore", "ring.cells", json::array({1, 2})},
      {"x", "brace", "{not json"},
      {"x", "spaced", " [1]"},
      {"x", "number", "12"},
      {"x", "null", "null"},
      {"x", "true", "true"},
      {"vessa-config", "autoLaunch", false},
      {"x", "object", {{"a", 1}}},
      {"x", "stored-null", nullptr},
      {"x", "deep", nested_text(base::json::kMaxNesting + 1)},
      {"x", "at-limit", nested(base::json::kMaxNesting)},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(*state.storage_value(row.storage, row.name), row.expected) << row.name;
  }
  // A JSON text stored while running stays a text until the next start.
  ASSERT_TRUE(state.storage_command("setStorage", {"x", "late", "[3]"}));
  EXPECT_EQ(*state.storage_value("x", "late"), "[3]");
  // The next start reads the same text from the file and decodes it, so the type of this item
  // changes from string to array across a restart.
  StorageState restarted = make();
  EXPECT_EQ(*restarted.storage_value("x", "late"), json::array({3}));
}

// Runs the first use of `state` on a thread of its own and waits a bounded time for its answer.
// A use stuck opening a FIFO at `path` is then let go by a writer that opens and closes it, so a
// failure ends the test instead of hanging it.
json first_use_within_bound(StorageState& state, const fs::path& path) {
  // Both threads use this flag, hence atomic. `value` is a plain object and is read only after
  // join().
  std::atomic<bool> answered{false};
  // Differs from the null that an empty store answers, so a read that failed is not mistaken for
  // one that found nothing.
  json value = "no answer";
  std::thread use([&] {
    auto read = state.storage_value("common", "auth.token");
    if (read) value = *read;
    // Set last, so that a true flag means the answer is already in place.
    answered = true;
  });
  bool in_time = test::eventually([&] { return answered.load(); }, test::kHangGuard);
  test::eventually([&] {
    if (answered) return true;
    // Without a reader, a non-blocking write-only open of a FIFO fails at once and does not hang
    // this thread too. When the other thread is stuck opening the FIFO for reading, this open
    // succeeds and releases it, and the close that follows gives it an end of file.
    int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) ::close(fd);
    return false;
  });
  // The thread refers to locals of this function, so it has to end before they do. That is why the
  // result of the bounded wait is reported only after the join.
  use.join();
  EXPECT_TRUE(in_time) << "the first use waited on what lies at " << path;
  return value;
}

// Every case runs in a directory of its own, since each leaves a moved-aside entry behind. The
// kinds other than bytes put something that is not a regular file under the name storage.json.
TEST_F(Store, ACorruptFileIsMovedAsideWithItsBytesAndTheStoreStartsEmpty) {
  enum class Kind { bytes, directory, fifo };
  struct Case {
    const char* name;
    std::string bytes;
    Kind kind = Kind::bytes;
  } cases[] = {
      {"not json", "{\"common::auth.token\":"},
      {"not an object", "[1,2]"},
      {"not utf-8", std::string("{\"a::b\":\"\xff\"}")},
      {"a directory", "", Kind::directory},
      {"a fifo", "", Kind::fifo},
      {"nested past the limit", R"({"a::deep":)" + nested_text(20000) + "}"},
      {"one level past the limit",
       R"({"a::deep":)" + nested_text(base::json::kMaxNesting + 1) + "}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir here;
    if (c.kind == Kind::directory) {
      fs::create_directory(here / "storage.json");
    } else if (c.kind == Kind::fifo) {
      ASSERT_EQ(::mkfifo((here / "storage.json").c_str(), 0600), 0);
    } else {
      here.write("storage.json", c.bytes);
    }
    const fs::path& directory = here.path();
    // Uses the real file operations: this test counts no writes and injects no failure.
    StorageState state([directory]() -> Result<fs::path> { return directory; });
    // Null shows that the store started empty. The bound matters for the FIFO, where a plain open
    // for reading would wait for a writer.
    EXPECT_EQ(first_use_within_bound(state, here / "storage.json"), nullptr);
    std::vector<fs::path> aside;
    for (const auto& entry : fs::directory_iterator(here.path())) {
      // rfind with position 0 tests for a prefix. What follows "corrupt-" is not pinned.
      if (entry.path().filename().string().rfind("storage.json.corrupt-", 0) == 0) {
        aside.push_back(entry.path());
      }
    }
    ASSERT_EQ(aside.size(), 1U);
    if (c.kind == Kind::bytes) {
      // The damaged bytes must survive unchanged, so that the data can still be recovered by hand.
      EXPECT_EQ(read_file(aside[0]), c.bytes);
    }
    // The name storage.json has to be free again, also after a directory or a FIFO stood there.
    ASSERT_TRUE(state.storage_command("setStorage", {"a", "b", 1}));
    // The marker belongs to the expected file because this was the first use of storage "a".
    EXPECT_EQ(json::parse(read_file(here / "storage.json")),
              json({{"a::b", 1}, {"__vessa::legacy-storage-imported::a", true}}));
  }
}

// A set rewrites the whole map, so setters that worked from separate snapshots would drop each
// other's items. Four threads with twelve keys each must leave 48 items in the file.
TEST_F(Store, ConcurrentSettersLoseNoKey) {
  StorageState state = make();
  constexpr int kThreads = 4;
  constexpr int kKeys = 12;
  std::vector<std::thread> threads;
  threads.reserve(kThreads);
  std::atomic<int> failures{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int k = 0; k < kKeys; ++k) {
        // Keys look like t0k11 and are distinct across threads, so no set may overwrite another.
        auto key = "t" + std::to_string(t) + "k" + std::to_string(k);
        if (!state.storage_command("setStorage", {"default", key, k})) ++failures;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failures, 0);
  // Read from disk, since the loss would happen between a write and the next one, while memory
  // might still look complete.
  json stored = file();
  for (int t = 0; t < kThreads; ++t) {
    for (int k = 0; k < kKeys; ++k) {
      EXPECT_EQ(stored["default::t" + std::to_string(t) + "k" + std::to_string(k)], k);
    }
  }
}

// Each version the writer stores holds a counter and a filler whose length is tied to it.
bool whole(const json& map) {
  // A missing item or one of the wrong shape is answered with false, so the caller can treat
  // whatever it read as suspect without handling exceptions for it.
  auto found = map.find("w::v");
  if (found == map.end() || !found->is_object() || !found->contains("n")) return false;
  unsigned n = (*found)["n"].get<unsigned>();
  // For n = 100 the filler has 1000 + 3 = 1003 characters, because 100 % 97 is 3. A counter from
  // one version next to the filler of another is thereby noticed. The storage_writer program has
  // to follow the same rule.
  return (*found)["filler"] == std::string(1000 + n % 97, 'x');
}

// Each of the twelve rounds starts a writer process, reads its file over and over while it writes,
// kills it at an arbitrary moment and checks what is left. The rounds share one directory, so a
// writer also has to load what the killed one before it left.
TEST_F(Store, AWriterKilledMidWriteLeavesAWholeMap) {
  // A separate program, because SIGKILL ends a whole process and could not be aimed at a thread of
  // the test.
  auto program = test::test_program("storage_writer");
  unsigned last = 0;
  for (int round = 0; round < 12; ++round) {
    pid_t child = test::spawn_child({program.string(), dir.path().string()});
    ASSERT_GT(child, 0);
    bool torn = false;
    bool progressed = test::eventually(
        [&] {
          // In the first round the child may not have written anything yet; that is no failure,
          // just a reason to look again.
          if (!fs::exists(dir / "storage.json")) return false;
          std::string text = read_file(dir / "storage.json");
          // With exceptions switched off a text that does not parse gives a discarded value, which
          // the next line counts as torn.
          json map = json::parse(text, nullptr, false);
          if (map.is_discarded() || !whole(map)) {
            // Returning true only ends the wait; this flag tells the two outcomes apart
            // afterwards.
            torn = true;
            return true;
          }
          // The file of the previous round still shows `last`, so the child must be seen to move
          // past it: with last = 5 the wait ends at 8 or more.
          return map["w::v"]["n"].get<unsigned>() > last + 2;
        },
        test::kHangGuard, std::chrono::microseconds(300));
    ASSERT_FALSE(torn) << "a reader saw a torn storage.json";
    ASSERT_TRUE(progressed);
    ASSERT_EQ(::kill(child, SIGKILL), 0);
    int status = 0;
    // The file is read again only after the child is known to be gone, since until then it could
    // still change.
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // Makes sure that the child was ended by a signal and had not already left on its own.
    ASSERT_TRUE(WIFSIGNALED(status));
    json map = json::parse(read_file(dir / "storage.json"));
    ASSERT_TRUE(whole(map)) << map.dump().substr(0, 200);
    unsigned n = map["w::v"]["n"].get<unsigned>();
    // Writes that an earlier round had finished must not be lost by a later kill.
    EXPECT_GE(n, last);
    // The next writer starts where the killed one left off: its store loaded whole.
    last = n;
  }
}

// Reading another directory's store is strict: a bad file gives an error, where the live store
// would move it aside and start empty. An absent file is no error.
TEST_F(Store, ForeignStoresAreReadWithChecks) {
  TempDir other;
  struct Case {
    const char* name;
    // Runs inside the loop, not while the table is built, so the cases can use the same path one
    // after another.
    std::function<void()> prepare;
    std::string expected_error;  // empty: the read succeeds
  } cases[] = {
      {"absent", [] {}, ""},
      {"directory", [&] { fs::create_directory(other / "storage.json"); },
       "Vessa storage destination is not a regular file: " + (other / "storage.json").string()},
      {"link", [&] { fs::create_symlink(other.write("real.json", "{}"), other / "storage.json"); },
       "Vessa storage destination is not a regular file: " + (other / "storage.json").string()},
      {"oversized",
       [&] {
         // The filler alone already has the size of the cap, and the JSON around it takes the file
         // past it.
         other.write("storage.json", "{\"a\":\"" + std::string(kForeignStoreCap, 'x') + "\"}");
       },
       "Vessa storage destination exceeds 16777216 bytes: " + (other / "storage.json").string()},
      {"malformed", [&] { other.write("storage.json", "{"); },
       "Vessa storage destination is malformed: "},
      {"exactly the cap",
       [&] {
         // Opening text, filler and the two closing characters add up to the cap: 9 + 16777205 + 2
         // = 16777216 bytes. A file of exactly that size is still read.
         std::string body = "{\"a::b\":\"";
         body += std::string(kForeignStoreCap - body.size() - 2, 'x') + "\"}";
         other.write("storage.json", body);
       },
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Works for a directory as well as a file, does nothing if there is neither, and removes a
    // link without touching its target.
    fs::remove_all(other / "storage.json");
    c.prepare();
    auto read = read_storage_at(other.path());
    if (c.expected_error.empty()) {
      EXPECT_TRUE(read) << read.error();
    } else {
      ASSERT_FALSE(read);
      // Compares a prefix only: for the malformed file the rest of the text is not pinned.
      EXPECT_EQ(read.error().substr(0, c.expected_error.size()), c.expected_error);
    }
  }
}

// ---- legacy and previous-app import ----

TEST_F(Store, LegacyFilesAreImportedOnceAndOnlyAFileThatMayYetBeReadStaysUnmarked) {
  // The legacy data of a storage name lies in storage/<name>.json and is looked for at the name's
  // first use. Each file here stands for one way that look can end.
  fs::create_directories(dir / "storage");
  // Legacy values are strings that may hold JSON text. The rows below expect "1" to come back as
  // the number 1, unlike a load of storage.json, which leaves "12" a string.
  dir.write("storage/good.json",
            json{{"one", "1"}, {"text", "not json"}, {"list", "[1]"}, {"kept", "legacy"}}.dump());
  dir.write("storage/broken.json", "{");
  dir.write("storage/latin1.json", "{\"a\":\"\xe9\"}");
  dir.write("storage/list.json", "[1]");
  dir.write("storage/huge.json", "{\"a\":\"" + std::string(kForeignStoreCap, 'x') + "\"}");
  fs::create_directory(dir / "storage/folder.json");
  // The link exists but its target does not, which is treated like an absent file and marked.
  fs::create_symlink(dir / "storage" / "missing-target", dir / "storage/dangling.json");
  ASSERT_EQ(::mkfifo((dir / "storage/fifo.json").c_str(), 0600), 0);
  // A read that fails: a link that leads back to itself.
  fs::create_symlink(dir / "storage/loop.json", dir / "storage/loop.json");

  // The store already has this item, so the import must not replace it with the legacy value.
  dir.write("storage.json", json{{"good::kept", "store"}}.dump());
  {
    StorageState state = make();
    struct Row {
      const char* storage;
      const char* name;
      json value;
      // Whether the import marker is set after the first use. Only "loop" is expected without one,
      // because its read failed and may work later.
      bool marked;
    } rows[] = {
        {"good", "one", 1, true},
        {"good", "text", "not json", true},
        {"good", "list", json::array({1}), true},
        {"good", "kept", "store", true},
        {"absent", "x", nullptr, true},
        // Malformed, too large or not a regular file: nothing to import, ever.
        {"broken", "a", nullptr, true},
        {"latin1", "a", nullptr, true},
        {"list", "a", nullptr, true},
        {"huge", "a", nullptr, true},
        {"folder", "a", nullptr, true},
        {"fifo", "a", nullptr, true},
        {"loop", "a", nullptr, false},
        {"dangling", "a", nullptr, true},
        {"with/slash", "a", nullptr, true},
        {"", "a", nullptr, true},
    };
    for (const Row& row : rows) {
      SCOPED_TRACE(row.storage);
      // The first use of the row's storage name, which runs the import. Even an unreadable legacy
      // file must not turn the page's read into an error.
      auto value = state.storage_command("getStorage", {row.storage, row.name});
      ASSERT_TRUE(value) << value.error();
      EXPECT_EQ(*value, row.value);
      // storage_value reads the reserved "__vessa" storage, which storage_command refuses to the
      // page. An item that does not exist reads as null.
      EXPECT_EQ(
          *state.storage_value("__vessa", std::string("legacy-storage-imported::") + row.storage),
          row.marked ? json(true) : json(nullptr));
    }
    // A file written after its first use is not imported in this run...
    dir.write("storage/absent.json", "{\"x\":1}");
    dir.write("storage/broken.json", "{\"a\":2}");
    fs::remove(dir / "storage/huge.json");
    dir.write("storage/huge.json", "{\"a\":3}");
    fs::remove(dir / "storage/loop.json");
    dir.write("storage/loop.json", "{\"a\":4}");
    EXPECT_EQ(*state.storage_command("getStorage", {"absent", "x"}), nullptr);
    // "loop" has no marker, and its file is good by now, but within one run the first attempt
    // stands.
    EXPECT_EQ(*state.storage_command("getStorage", {"loop", "a"}), nullptr);
  }
  // ...but one that could not be read is looked at again at the next start.
  StorageState restarted = make();
  EXPECT_EQ(*restarted.storage_command("getStorage", {"loop", "a"}), 4);
  // Marked as done in the first run, so repairing the legacy file afterwards changes nothing.
  EXPECT_EQ(*restarted.storage_command("getStorage", {"broken", "a"}), nullptr);
  EXPECT_EQ(*restarted.storage_command("getStorage", {"huge", "a"}), nullptr);
  EXPECT_EQ(*restarted.storage_command("getStorage", {"absent", "x"}), nullptr);
  EXPECT_EQ(*restarted.storage_command("getStorage", {"good", "kept"}), "store");
  // A name of 129 bytes is marked without any file access.
  EXPECT_TRUE(restarted.ensure_storage_namespace_imported(std::string(129, 'n')));
  EXPECT_EQ(file()["__vessa::legacy-storage-imported::" + std::string(129, 'n')], true);
}

// Copies items of the named storages from `source` into the store of a given directory. An item
// that is already there wins, window geometry is left out, and each name is marked so that its
// import runs once.
TEST_F(Store, ElectronImportCopiesOnceSkipsGeometryAndMarksEachName) {
  TempDir other;
  other.write("storage.json",
              json{{"default::zerkaWindowBounds", {1, 2}}, {"default::shortcut", "mine"}}.dump());
  // One item for each rule: "default::shortcut" is already in the destination,
  // "default::windowPosition" is geometry, and "defaultish::x" merely begins with the same letters
  // as "default" and belongs to no requested name.
  Map source{{"default::shortcut", "theirs"},
             {"default::autoLaunchEnabled", true},
             {"default::windowPosition", {3, 4}},
             {"common::auth.key", "k"},
             {"kestroStore::ring.cells", json::array()},
             {"defaultish::x", 1}};
  StorageState state = make();
  const std::vector<std::string> names{"common", "default", "kestroStore"};
  auto first = state.import_electron_storage_namespaces_at(other.path(), {"default"}, source);
  ASSERT_TRUE(first) << first.error();
  // Only default::autoLaunchEnabled is left to copy once the rules have been applied.
  EXPECT_EQ(first->copied, 1U);
  EXPECT_TRUE(first->changed);
  json written = json::parse(read_file(other / "storage.json"));
  // The geometry item that the destination held before the import is gone as well.
  EXPECT_EQ(written, json({{"default::shortcut", "mine"},
                           {"default::autoLaunchEnabled", true},
                           {"__vessa::electron-storage-imported::default", true}}));
  // The answer is true only when every listed name is marked; so far "default" is the only one.
  EXPECT_FALSE(*state.electron_storage_namespaces_consumed_at(other.path(), names));

  auto second = state.import_electron_storage_namespaces_at(other.path(), names, source);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->copied, 2U);  // common::auth.key and kestroStore::ring.cells
  EXPECT_TRUE(*state.electron_storage_namespaces_consumed_at(other.path(), names));
  std::string before = read_file(other / "storage.json");
  auto third = state.import_electron_storage_namespaces_at(other.path(), names, source);
  ASSERT_TRUE(third);
  EXPECT_EQ(third->copied, 0U);
  // All three names are marked by now, so nothing is copied and the file stays the same byte for
  // byte.
  EXPECT_FALSE(third->changed);
  EXPECT_EQ(read_file(other / "storage.json"), before);
  // The live store was not touched.
  EXPECT_EQ(*state.storage_value("common", "auth.key"), nullptr);

  // The user-data directory selects the live store.
  auto live = state.import_electron_storage_namespaces_at(dir.path(), {"common"}, source);
  ASSERT_TRUE(live);
  // The copy must also be visible in the store's memory. Writing only the file would leave a stale
  // map that the next set would put back on disk.
  EXPECT_EQ(*state.storage_value("common", "auth.key"), "k");
  // A foreign store that cannot be read passes its error on.
  other.write("storage.json", "[");
  auto bad = state.import_electron_storage_namespaces_at(other.path(), names, source);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().rfind("Vessa storage destination is malformed: ", 0), 0U);
}

// Values handed over are taken, not copied, with the same outcome; the file is the library's own
// compact text of the object of all items, whatever they hold.
TEST_F(Store, ElectronImportTakesHandedOverValuesAndWritesTheLibrarysText) {
  // Holds one conflicting item and one geometry item, so both import rules apply in either way of
  // passing the source.
  const json destination = {{"default::shortcut", "mine"}, {"default::zerkaWindowBounds", {1}}};
  // The values cover what a writer of JSON text can get wrong: quotes, backslashes, control
  // characters, multi-byte characters also in a key, large and fractional numbers, null and empty
  // containers.
  const Map source{
      {"default::shortcut", "theirs"},
      {"default::label", "\u00e9 \"quoted\" \\ tab\t control\x01 delete\x7F \xF0\x9F\x99\x82"},
      {"common::numbers", {1, -2, 3.5, 1e300, 0.1, 18446744073709551615U}},
      {"common::nested", {{"b", {{"c", nullptr}}}, {"a", json::array()}}},
      {"common::\xC3\xA9 key \"q\"", true},
      {"kestroStore::empty", json::object()}};
  const std::vector<std::string> names{"common", "default", "kestroStore"};
  std::vector<std::string> files;
  for (bool hand_over : {false, true}) {
    SCOPED_TRACE(hand_over ? "handed over" : "copied");
    TempDir other;
    other.write("storage.json", destination.dump());
    StorageState state = make();
    // A fresh copy per round, since the second round gives its map away.
    Map given = source;
    auto done = hand_over ? state.import_electron_storage_namespaces_at(other.path(), names,
                                                                        std::move(given))
                          : state.import_electron_storage_namespaces_at(other.path(), names, given);
    ASSERT_TRUE(done) << done.error();
    // Six source items less default::shortcut, which the destination already has.
    EXPECT_EQ(done->copied, 5U);
    // The expected object is put together by the import rules: the source, with the destination's
    // own shortcut in place of the given one, plus a marker per name. The destination's geometry
    // item is absent from it.
    json expected = source;
    expected.erase("default::shortcut");
    expected["default::shortcut"] = "mine";
    for (const auto& name : names) expected["__vessa::electron-storage-imported::" + name] = true;
    files.push_back(read_file(other / "storage.json"));
    // Compares bytes, not parsed values, so the order of the keys, the escapes and the form of the
    // numbers have to match as well.
    EXPECT_EQ(files.back(), expected.dump());
  }
  EXPECT_EQ(files[0], files[1]);
}

// The answer says whether there was anything to remove. The second call finds nothing and must not
// write, which the unchanged rename count shows.
TEST_F(Store, WindowGeometryIsRemovedOnlyWhenPresent) {
  dir.write("storage.json", json{{"default::windowPosition", 1}, {"default::x", 2}}.dump());
  StorageState state = make();
  EXPECT_TRUE(*state.remove_legacy_window_geometry());
  EXPECT_EQ(g_renames, 1);
  EXPECT_FALSE(*state.remove_legacy_window_geometry());
  EXPECT_EQ(g_renames, 1);
  EXPECT_EQ(file(), json({{"default::x", 2}}));
}

// ---- compare-and-set and the analytics id ----

TEST_F(Store, AuthTokenCompareAndSet) {
  // The token is replaced only if both the stored key and the stored token still equal what the
  // caller last saw, so a change made by the page in between is not overwritten. The answer false
  // means such a change was found, which is different from an error.
  const json key = "key-1";
  const json token = {{"accessToken", "old"}, {"refresh", "r"}};
  const json fresh = {{"accessToken", "new"}, {"refresh", "r"}};
  // NOLINTNEXTLINE(clang-analyzer-optin.performance.Padding): a table laid out for reading
  struct Case {
    const char* name;
    // A null is not written into the initial file, and an expected null matches an item that is
    // absent.
    json stored_key, stored_token;  // null: absent
    json expected_key, expected_token, new_token;
    bool answer;
    json token_after;
    // In the last row the store already holds the new token: the answer is true, but there is
    // nothing to write.
    bool writes;
  } cases[] = {
      {"empty store, null expected", nullptr, nullptr, nullptr, nullptr, fresh, true, fresh, true},
      {"matching", key, token, key, token, fresh, true, fresh, true},
      {"key changed by the page", "key-2", token, key, token, fresh, false, token, false},
      {"token changed by the page", key, fresh, key, token, fresh, false, fresh, false},
      {"already the new token", key, fresh, key, fresh, fresh, true, fresh, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir here;
    json initial = json::object();
    if (!c.stored_key.is_null()) initial["common::auth.key"] = c.stored_key;
    if (!c.stored_token.is_null()) initial["common::auth.token"] = c.stored_token;
    here.write("storage.json", initial.dump());
    const fs::path& directory = here.path();
    StorageState state([directory]() -> Result<fs::path> { return directory; }, counting_ops());
    // Taken after the state is built and before the call, so the difference covers the
    // compare-and-set alone.
    int before = g_renames;
    auto answer =
        state.compare_and_set_common_auth_token(c.expected_key, c.expected_token, c.new_token);
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(*answer, c.answer);
    EXPECT_EQ(*state.storage_value("common", "auth.token"), c.token_after);
    EXPECT_EQ(g_renames - before, c.writes ? 1 : 0);
  }
  // A failed write answers the error and keeps the old token.
  StorageState state = make();
  ASSERT_TRUE(state.storage_command("setStorage", {"common", "auth.token", token}));
  break_writes();
  // The expected key is null because this store never got an auth.key. The comparison therefore
  // passes and the failure comes from the write.
  EXPECT_FALSE(state.compare_and_set_common_auth_token(nullptr, token, fresh));
  EXPECT_EQ(*state.storage_value("common", "auth.token"), token);
}

TEST_F(Store, AnalyticsIdIsSeededOncePendingThenConsumed) {
  using posthog_identity::seed_electron_posthog_distinct_id_at;
  // The seed works on the directory itself, with no StorageState involved. It answers whether it
  // stored the id, so the second attempt answers false and "ph-1" stays.
  EXPECT_TRUE(*seed_electron_posthog_distinct_id_at(dir.path(), "ph-1"));
  EXPECT_FALSE(*seed_electron_posthog_distinct_id_at(dir.path(), "ph-2"));
  EXPECT_EQ(file()["common::migration.posthogDistinctIdV1"], "ph-1");

  // Created after the seeds, so its load finds the pending id in the file.
  StorageState state = make();
  EXPECT_EQ(*state.pending_electron_posthog_distinct_id(), std::optional<std::string>("ph-1"));
  EXPECT_TRUE(*state.consume_electron_posthog_distinct_id());
  EXPECT_EQ(*state.pending_electron_posthog_distinct_id(), std::nullopt);
  int before = g_renames;
  // Consuming again succeeds without a write, so a caller may repeat it after an interrupted run.
  EXPECT_TRUE(*state.consume_electron_posthog_distinct_id());
  EXPECT_EQ(g_renames, before);
  // The id itself is removed and only the consumed flag is left, which is what blocks the later
  // seed.
  EXPECT_EQ(file(), json({{"common::migration.posthogDistinctIdV1Consumed", true}}));
  // Once consumed, no seed comes back.
  EXPECT_FALSE(*seed_electron_posthog_distinct_id_at(dir.path(), "ph-3"));

  TempDir malformed;
  malformed.write("storage.json", "{");
  auto refused = seed_electron_posthog_distinct_id_at(malformed.path(), "ph");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().rfind("Vessa storage destination is malformed: ", 0), 0U);
  // The refused seed leaves the malformed file as it was, neither replaced nor moved aside.
  EXPECT_EQ(read_file(malformed / "storage.json"), "{");

  TempDir other;
  other.write("storage.json", json{{"common::migration.posthogDistinctIdV1", 7}}.dump());
  const fs::path& directory = other.path();
  StorageState numeric([directory]() -> Result<fs::path> { return directory; });
  // The stored id is a number, not a string, and counts as no pending id; the call itself still
  // succeeds.
  EXPECT_EQ(*numeric.pending_electron_posthog_distinct_id(), std::nullopt);
}

// When the directory cannot be resolved, the call fails with the resolver's own text behind a
// fixed prefix, and no file is looked for.
TEST_F(Store, AnUnresolvedUserDataDirectoryIsASetupInvariant) {
  StorageState state([]() -> Result<fs::path> {
    return fail(std::string("Kestro user-data directory has not been initialized"));
  });
  auto answer = state.storage_command("getStorage", {"default", "x"});
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(),
            "Vessa setup invariant violated: Kestro user-data directory has not been initialized");
}

// ---- ring-cell icon repair ----

TEST_F(Store, RingCellIconsAreRepairedFromTheGridsOrTheBuiltInBadge) {
  // Cells of this id follow a rule of their own: unless they have an instantActionId, a bad icon
  // is replaced by the built-in badge and not by the URL from the grids.
  const std::string tool = "io.kestro.vessa.kit";
  const std::string grid_url = "https://cdn.example/a.png";
  const std::string tool_url = "https://cdn.example/tool.png";
  // The icon URLs by zerkaId that a repair draws on. The entry for "b" has its scheme in upper
  // case and is not used, so a cell for "b" keeps the icon it has.
  json grids = json::array({
      {{"zerkaId", "a"}, {"iconUrl", "https://cdn.example/old.png"}},
      {{"zerkaId", "a"}, {"iconUrl", grid_url}},  // the later entry wins
      {{"zerkaId", "b"}, {"iconUrl", "HTTPS://cdn.example/b.png"}},
      {{"zerkaId", tool}, {"iconUrl", tool_url}},
  });
  // A null icon leaves the member out altogether, which gives the rows for a missing icon.
  auto action = [](const std::string& zerka, json icon) {
    json cell = {{"type", "action"}, {"zerkaId", zerka}};
    if (!icon.is_null()) cell["icon"] = std::move(icon);
    return cell;
  };
  // The rows for "a" show what counts as a bad icon: a path below /src or a relative image path
  // with a slash in it, whatever the case of its ending or its query. A bare file name, an
  // absolute https address and a missing icon are left alone.
  struct Row {
    const char* name;
    json cell;
    // The word "badge" stands for the built-in image, of which the test checks only the start of
    // the data URL.
    std::optional<std::string> icon;  // the icon after the repair; nullopt: unchanged
  } rows[] = {
      {"development path", action("a", "/src/assets/a.png"), grid_url},
      {"relative image, upper case, query", action("a", "img/A.PNG?v=2"), grid_url},
      {"no slash is other", action("a", "a.png"), std::nullopt},
      {"absolute https stays", action("a", "https://other/x.png"), std::nullopt},
      {"missing icon with a grid url", action("a", nullptr), std::nullopt},
      {"upper-case scheme not used", action("b", "/src/b.png"), std::nullopt},
      {"no grid url", action("c", "/src/c.png"), std::nullopt},
      {"tool, development path", action(tool, "/src/x.svg"), "badge"},
      {"tool, icon equal to its grid url", action(tool, tool_url), "badge"},
      {"tool, missing icon with a grid url", action(tool, nullptr), std::nullopt},
      {"tool with an instant action",
       json({{"type", "action"},
             {"zerkaId", tool},
             {"instantActionId", "i"},
             {"icon", "/src/x.svg"}}),
       tool_url},
      {"not an action", json({{"type", "folder"}, {"zerkaId", "a"}, {"icon", "/src/a.png"}}),
       std::nullopt},
  };
  json cells = json::array();
  // Cell i belongs to row i, and the folder added next gets the index std::size(rows), which the
  // checks after the loop use.
  for (const Row& row : rows) cells.push_back(row.cell);
  // Nested actions are walked into.
  cells.push_back({{"type", "folder"},
                   {"cells", json::array({action("a", "/src/n.png")})},
                   {"secondaryActions", json::array({action("a", "/src/m.png")})}});

  StorageState state = make();
  // The grids are stored before the cells, so that the URLs are known by the time the cells are
  // repaired.
  ASSERT_TRUE(state.storage_command("setStorage", {"kestroStore", "zerkasGrids.zerkas", grids}));
  ASSERT_TRUE(state.storage_command("setStorage", {"kestroStore", "ring.cells", cells}));
  // The page gets the repaired cells from an ordinary read and needs no separate call for it.
  auto repaired = state.storage_command("getStorage", {"kestroStore", "ring.cells"});
  ASSERT_TRUE(repaired);
  std::string badge;
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    SCOPED_TRACE(rows[i].name);
    const json& cell = (*repaired)[i];
    if (!rows[i].icon) {
      // The whole cell is compared, so an untouched one must not have gained an icon member
      // either.
      EXPECT_EQ(cell, rows[i].cell);
    } else if (*rows[i].icon == "badge") {
      std::string icon = cell["icon"];
      EXPECT_EQ(icon.rfind("data:image/svg+xml;base64,", 0), 0U) << icon;
      badge = icon;
    } else {
      EXPECT_EQ(cell["icon"], *rows[i].icon);
    }
  }
  EXPECT_EQ((*repaired)[std::size(rows)]["cells"][0]["icon"], grid_url);
  EXPECT_EQ((*repaired)[std::size(rows)]["secondaryActions"][0]["icon"], grid_url);
  // The repair reached the file, and the badge decodes to an SVG of the right size.
  EXPECT_EQ(file()["kestroStore::ring.cells"], *repaired);
  EXPECT_FALSE(badge.empty());

  // Grids without one usable URL repair nothing, not even the tool's own cell.
  StorageState bare([d = dir.path()]() -> Result<fs::path> { return d; });
  // The only grid URL here is "x", which is no https address. The tool's cell has the same kind of
  // bad icon that got the badge above.
  Map map{{"kestroStore::zerkasGrids.zerkas", json::array({{{"zerkaId", "a"}, {"iconUrl", "x"}}})},
          {"kestroStore::ring.cells", json::array({action(tool, "/src/x.svg")})}};
  // The result is the number of repaired cells.
  EXPECT_EQ(repair_ring_cell_icons(map), 0U);
}

}  // namespace
}  // namespace vessa::preload::storage
