// Faults while putting: failing system calls, a page load or a subject switch between the write
// and the commit, a panic under the lock, and many writers on one envelope.

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <fstream>
#include <thread>

#include <fmt/format.h>

#include <sys/stat.h>
#include <unistd.h>

#include "filesystem/file_ops.hpp"
#include "support/temp_dir.hpp"
#include "zerka_resources_cache/cache_fixture.hpp"
#include "zerka_resources_cache/runtime.hpp"

namespace zrc = vessa::zerka_resources_cache;
using namespace zrc::test;
using vessa::test::read_file;
using vessa::test::TempDir;

namespace {

// The same text answers a commit refused by a page load and one refused by a destroyed window, so
// the tests tell those two apart by the lease, not by the error.
const std::string kInvalidCapability = "Zerka Resources cache capability is invalid or revoked";
const std::string kPoisoned = "Zerka Resources cache state is poisoned";

// The injected system calls: fail the n-th flush of a regular file or the flush of a folder,
// fail the rename, or run a step in the middle of the first file flush.
struct Injection {
  int fail_file_flush = 0;  // 1: the put's own flush, 2: the commit's flush; 0: none
  // The number of the file flush that answers EINTR. It is counted by file_flushes like the
  // failing one, so the repeated flush gets the next number and goes through.
  int interrupt_file_flush = 0;
  bool fail_folder_flush = false;
  bool fail_rename = false;
  // Runs after the temporary file has been written and before the put reads it back, which is
  // where a test can change the file or the lease.
  std::function<void()> during_first_flush;
  // Counts flushes of regular files; folder flushes leave it alone. Assigning {} to the injection
  // starts the count again at zero.
  int file_flushes = 0;
};
// The injected functions receive just paths and descriptors, so their settings have to live here.
// A test sets this after building its fixture, because the fixture's constructor clears it, and
// clears it again once its put is done.
Injection injection;

int injected_open(const char* path, int flags) {
  return vessa::filesystem::system_file_ops().open(path, flags);
}
// One hook serves files and folders, told apart by fstat. The step for the first flush runs before
// the failure checks and before the real fsync, so what it writes to the file is flushed too.
int injected_flush(int fd) {
  struct stat st {};
  ::fstat(fd, &st);
  if (S_ISDIR(st.st_mode)) {
    // The comma sets errno first and then returns -1, the way a failing system call reports
    // itself.
    if (injection.fail_folder_flush) return errno = EIO, -1;
    return ::fsync(fd);
  }
  int n = ++injection.file_flushes;
  if (n == 1 && injection.during_first_flush) injection.during_first_flush();
  if (n == injection.interrupt_file_flush) return errno = EINTR, -1;
  if (n == injection.fail_file_flush) return errno = EIO, -1;
  return ::fsync(fd);
}
int injected_close(int fd) {
  return ::close(fd);
}
// The refused rename touches neither path, so the old envelope stays and the temporary file is
// left for the put to remove. EXDEV is the error 18 in the expected text.
int injected_rename(const char* from, const char* to) {
  if (injection.fail_rename) return errno = EXDEV, -1;
  return ::rename(from, to);
}
const vessa::filesystem::FileOps kInjected{injected_open, injected_flush, injected_close,
                                           injected_rename};

// Success becomes "", so a table row can expect success or a refusal with one comparison.
template <typename T>
std::string error_text_of(const vessa::Result<T>& result) {
  return result ? "" : result.error();
}

// A bound page on the injected system calls, with the payload "old" already stored. The members
// depend on each other in their declared order: the folder, the runtime in it, the request from
// its lease, and the path from that request.
struct FaultsFixture {
  TempDir dir;
  std::shared_ptr<zrc::Runtime> runtime = make_runtime(dir.path(), {&kInjected});
  zrc::CacheRequest request = bind_document(*runtime);
  std::filesystem::path path = runtime->authorized_context(request)->envelope_path;
  FaultsFixture() {
    // Settings left by an earlier test must not hit the put of "old". The second reset, after that
    // put, makes the tested put's first file flush number 1.
    injection = {};
    EXPECT_TRUE(runtime->put(request, payload("old")));
    injection = {};
  }
  // Reads the file directly and not through the runtime, so it still works when the lease is
  // revoked or poisoned.
  Json stored() { return Json::parse(read_file(path))["payload"]; }
};

}  // namespace

// Walks through the steps of a put in their order: its own flush, the commit's flush, the rename,
// the folder's flush. Up to the rename a failure leaves "old" in place; after it the new envelope
// is visible even though the put answers an error.
TEST(CacheFaults, FailedCommitStepsKeepTheOldEnvelope) {
  struct Row {
    const char* name;
    std::function<void(Injection&)> inject;
    std::string error_start;
    std::string error_end;
    const char* stored_tag;
  };
  // In the last row flush 1 answers EINTR, its repeat is flush 2 and the commit's flush is 3.
  // Neither of those matches a setting, so the put succeeds and the error stays empty.
  const Row rows[] = {
      {"the put's own flush", [](Injection& i) { i.fail_file_flush = 1; },
       "Input/output error (os error 5)", "", "old"},
      {"the commit's flush of the temporary file", [](Injection& i) { i.fail_file_flush = 2; },
       "failed to flush ", ".tmp: Input/output error (os error 5)", "old"},
      {"the rename", [](Injection& i) { i.fail_rename = true; },
       "Invalid cross-device link (os error 18)", "", "old"},
      // After the rename only the folder's flush failed: the error, but the new envelope is in.
      {"the folder's flush", [](Injection& i) { i.fail_folder_flush = true; }, "failed to flush ",
       ": Input/output error (os error 5)", "new"},
      {"an interrupted flush is repeated", [](Injection& i) { i.interrupt_file_flush = 1; }, "", "",
       "new"},
  };
  // Each row needs its own fixture, since some rows end with "new" stored and the next one must
  // start from "old".
  for (const auto& row : rows) {
    FaultsFixture f;
    row.inject(injection);
    auto put = f.runtime->put(f.request, payload("new"));
    injection = {};
    std::string error = error_text_of(put);
    // Compared by start and end, because the name of the temporary file in the middle of the
    // message is not known here.
    EXPECT_EQ(error.substr(0, row.error_start.size()), row.error_start)
        << row.name << ": " << error;
    EXPECT_TRUE(error.ends_with(row.error_end)) << row.name << ": " << error;
    // An empty expected start matches any error, so a row that expects success needs this separate
    // check.
    if (row.error_start.empty()) {
      EXPECT_EQ(error, "") << row.name;
    }
    EXPECT_EQ(f.stored(), payload(row.stored_tag)) << row.name;
    EXPECT_TRUE(leftovers(f.path).empty()) << row.name;
    // The folder's path is known, unlike the temporary file's, so here the whole message can be
    // compared.
    if (std::string(row.name) == "the folder's flush") {
      EXPECT_EQ(error, "failed to flush " + f.path.parent_path().string() +
                           ": Input/output error (os error 5)");
    }
  }
}

TEST(CacheFaults, PageLoadDuringTheWriteRefusesTheCommit) {
  FaultsFixture f;
  // The temporary file's flush runs without the lock, so a page load can start right then.
  injection.during_first_flush = [runtime = f.runtime] { runtime->begin_document(); };
  EXPECT_EQ(error_text_of(f.runtime->put(f.request, payload("new"))), kInvalidCapability);
  // Also drops the shared pointer to the runtime that the step captured.
  injection = {};
  EXPECT_EQ(f.stored(), payload("old"));
  EXPECT_TRUE(leftovers(f.path).empty());
  // The fixture's page load was epoch 1 and the one during the flush made it 2; the put still
  // carried 1.
  EXPECT_EQ(f.runtime->lease_snapshot().epoch, 2u);
}

// What put reads back is what it commits and answers: a file changed after the write is read and
// checked again in full.
TEST(CacheFaults, TheReadBackDecides) {
  // Picks the one entry beside envelope.json. This works while a single put is running, as the
  // folder then holds one temporary file; with none it answers an empty path.
  auto temporary_of = [](const std::filesystem::path& envelope) {
    for (const auto& entry : std::filesystem::directory_iterator(envelope.parent_path())) {
      if (entry.path().filename() != "envelope.json") return entry.path();
    }
    return std::filesystem::path();
  };
  struct Row {
    const char* name;
    // Gets the text the put wrote and answers the text to leave in its place.
    std::function<std::string(const std::string& written)> replace;
    std::string error;
    const char* stored_tag;
  };
  const Row rows[] = {
      {"cut short", [](const std::string& written) { return written.substr(0, 100); },
       "Zerka Resources cache readback validation failed", "old"},
      {"emptied", [](const std::string&) { return std::string(); },
       "Zerka Resources cache readback validation failed", "old"},
      {"another valid envelope",
       [](const std::string& written) {
         std::string text = written;
         // Swaps just the tag, so the envelope stays valid and the put must answer and store "odd"
         // instead of the "new" it was given.
         text.replace(text.find("\"new\""), 5, "\"odd\"");
         return text;
       },
       "", "odd"},
  };
  for (const auto& row : rows) {
    FaultsFixture f;
    // Captures the row and the fixture by reference, so the injection has to be cleared before
    // this round of the loop ends.
    injection.during_first_flush = [&] {
      auto temporary = temporary_of(f.path);
      std::string written = read_file(temporary);
      // The stream is a temporary object and closes at the end of this statement, so the replaced
      // bytes are in the file before the flush goes on and the read back starts.
      std::ofstream(temporary, std::ios::trunc | std::ios::binary) << row.replace(written);
    };
    auto put = f.runtime->put(f.request, payload("new"));
    injection = {};
    EXPECT_EQ(error_text_of(put), row.error) << row.name;
    if (put) {
      EXPECT_EQ(*put, payload(row.stored_tag)) << row.name << ": the answer is what was read back";
    }
    EXPECT_EQ(f.stored(), payload(row.stored_tag)) << row.name;
    EXPECT_TRUE(leftovers(f.path).empty()) << row.name;
  }

  // Deeper than the reader's nesting limit: written whole, but it would never read back.
  FaultsFixture f;
  Json deep = Json::object();
  // Each round wraps the value in one more object: 130 levels around the empty one, besides those
  // of the payload and the envelope.
  for (int i = 0; i < 130; ++i) deep = Json{{"next", deep}};
  auto value = payload("deep");
  value["resources"][0]["resource"]["resources"][0]["metadata"] = deep;
  EXPECT_EQ(error_text_of(f.runtime->put(f.request, value)),
            "Zerka Resources cache readback validation failed");
  EXPECT_EQ(f.stored(), payload("old"));
  EXPECT_TRUE(leftovers(f.path).empty());
}

// The hook receives the lease itself, so each row changes it directly, as a page load, a destroyed
// window or a subject switch would between the write and the commit.
TEST(CacheFaults, BeforeCommitSeesTheLeaseUnderTheLock) {
  struct Row {
    const char* name;
    std::function<void(zrc::Inner&)> change;
    std::string error;
  };
  const Row rows[] = {
      {"page load", [](zrc::Inner& lease) { lease.begin(); }, kInvalidCapability},
      {"window destroyed", [](zrc::Inner& lease) { lease.revoke(); }, kInvalidCapability},
      {"subject switched", [](zrc::Inner& lease) { lease.subject_key = "another-subject-key"; },
       "Zerka Resources cache subject changed before commit"},
      {"unchanged", [](zrc::Inner&) {}, ""},
  };
  for (const auto& row : rows) {
    FaultsFixture f;
    auto put = f.runtime->put_with_before_commit(
        f.request, payload("new"),
        [&](zrc::Inner& lease, const zrc::authorization::AuthorizedContext& context) {
          // The change has to come before the check. The check's answer is what the hook returns,
          // and an error there stops the commit with that same text.
          row.change(lease);
          return zrc::authorization::assert_context_authorized(lease, context);
        });
    EXPECT_EQ(error_text_of(put), row.error) << row.name;
    EXPECT_EQ(f.stored(), payload(row.error.empty() ? "new" : "old")) << row.name;
    EXPECT_TRUE(leftovers(f.path).empty()) << row.name;
  }
}

// An exception thrown in the hook passes out of the put to the caller. From then on the operations
// below answer the poisoned text, and the stored envelope stays as it was.
TEST(CacheFaults, APanicUnderTheLockPoisonsEveryOperation) {
  FaultsFixture f;
  auto before = f.runtime->lease_snapshot();
  EXPECT_THROW((void)f.runtime->put_with_before_commit(
                   f.request, payload("new"),
                   [](zrc::Inner&, const zrc::authorization::AuthorizedContext&) -> vessa::Status {
                     throw std::runtime_error("boom");
                   }),
               std::runtime_error);
  EXPECT_EQ(f.stored(), payload("old"));
  EXPECT_TRUE(leftovers(f.path).empty()) << "the temporary file goes on a panic too";

  auto& runtime = *f.runtime;
  // This page has already claimed, so a healthy lease would refuse this call and the claim below
  // with other texts. The poisoned state is reported ahead of those checks.
  EXPECT_EQ(error_text_of(runtime.document_ready({kToken})), kPoisoned);
  EXPECT_EQ(error_text_of(runtime.claim({kToken, 1, "r"})), kPoisoned);
  EXPECT_EQ(error_text_of(runtime.bind({f.request.capability, f.request.epoch, kIdentity})),
            kPoisoned);
  EXPECT_EQ(error_text_of(runtime.revoke({f.request.capability, f.request.epoch})), kPoisoned);
  EXPECT_EQ(error_text_of(runtime.authorized_context(f.request)), kPoisoned);
  EXPECT_EQ(error_text_of(runtime.get(f.request)), kPoisoned);
  EXPECT_EQ(error_text_of(runtime.put(f.request, payload("new"))), kPoisoned);
  EXPECT_EQ(error_text_of(runtime.delete_envelope(f.request)), kPoisoned);
  // Page loads and window destruction leave the poisoned lease as it is.
  runtime.begin_document();
  runtime.revoke_document();
  // The snapshot still answers on a poisoned lease, which is how the test can see that the two
  // calls above changed nothing.
  auto after = runtime.lease_snapshot();
  EXPECT_EQ(after.epoch, before.epoch);
  EXPECT_EQ(after.capability, before.capability);
  EXPECT_EQ(after.subject_key, before.subject_key);
  EXPECT_EQ(error_text_of(runtime.document_ready({kToken})), kPoisoned);
  EXPECT_EQ(f.stored(), payload("old"));
}

// Eight writers and a reader on one envelope: every read is one whole payload, the last commit
// wins, and no temporary file is left.
TEST(CacheFaults, ConcurrentWritersNeverShowAPartialEnvelope) {
  FaultsFixture f;
  constexpr int kWriters = 8;
  constexpr int kPutsEach = 6;
  // Index 0 is "old", followed by six payloads for each writer, 49 in all. The list is complete
  // before the threads start and is then just read, so it needs no lock.
  std::vector<Json> known{payload("old")};
  for (int w = 0; w < kWriters; ++w) {
    for (int n = 0; n < kPutsEach; ++n) known.push_back(payload(fmt::format("w{}-{}", w, n)));
  }
  std::atomic<int> writers_left{kWriters};
  std::atomic<int> failures{0};
  std::vector<std::thread> writers;
  writers.reserve(kWriters);
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      // This writer's own run of the known payloads, after the old one.
      const std::size_t first = 1 + static_cast<std::size_t>(w) * std::size_t{kPutsEach};
      for (std::size_t n = 0; n < std::size_t{kPutsEach}; ++n) {
        // Failures are counted in the threads and asserted after the join.
        if (!f.runtime->put(f.request, known[first + n])) ++failures;
      }
      --writers_left;
    });
  }
  int reads = 0;
  std::string problem;  // the first bad read; the writers are joined before anything is asserted
  // At least ten reads are made even when the writers finish first; a problem ends the loop early.
  while (problem.empty() && (writers_left.load() > 0 || reads < 10)) {
    auto got = f.runtime->get(f.request);
    if (!got) {
      problem = got.error();
    } else if (!*got) {
      problem = "a get between commits found no envelope";
    } else if (std::find(known.begin(), known.end(), **got) == known.end()) {
      problem = "a get saw a payload nobody wrote";
    }
    ++reads;
  }
  for (auto& writer : writers) writer.join();
  EXPECT_EQ(problem, "");
  EXPECT_EQ(failures.load(), 0);
  // The search starts after "old", so the envelope left at the end must come from one of the
  // writers.
  EXPECT_NE(std::find(known.begin() + 1, known.end(), f.stored()), known.end());
  EXPECT_TRUE(leftovers(f.path).empty());
}
