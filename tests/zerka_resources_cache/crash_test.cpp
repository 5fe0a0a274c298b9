#include <gtest/gtest.h>

#include <chrono>
#include <random>
#include <thread>

#include <signal.h>
#include <sys/wait.h>

#include "support/child.hpp"
#include "support/temp_dir.hpp"
#include "zerka_resources_cache/cache_fixture.hpp"

namespace zrc = vessa::zerka_resources_cache;
using namespace zrc::test;

namespace {

// The number a stored payload carries, or -1 when the get answered no payload.
long stored_number(zrc::Runtime& runtime, const zrc::CacheRequest& request) {
  auto got = runtime.get(request);
  EXPECT_TRUE(got) << got.error();
  if (!got || !*got) return -1;
  const Json& metadata = (**got)["resources"][0]["resource"]["resources"][0]["metadata"];
  EXPECT_EQ(metadata["blob"].get<std::string>().size(), 256u * 1024u);
  return std::stol(metadata["tag"].get<std::string>());
}

}  // namespace

// A page killed at random moments of a put: the envelope is always the last whole payload or the
// one before, never missing or cut, whatever temporary files the kills leave behind.
TEST(CacheCrash, AKilledWriterLeavesAWholePayload) {
  vessa::test::TempDir dir;
  auto runtime = make_runtime(dir.path());
  auto request = bind_document(*runtime);
  std::mt19937 random(std::random_device{}());
  std::uniform_int_distribution<int> delay_us(0, 8000);
  long last = -1;
  constexpr int kKills = 50;
  for (int kill_number = 0; kill_number < kKills; ++kill_number) {
    pid_t child =
        vessa::test::spawn_child({vessa::test::test_program("zerka_cache_put_victim").string(),
                                  dir.path().string(), std::to_string(last + 1)});
    ASSERT_GT(child, 0);
    // Wait until the writer has committed once in this run, checking every read on the way.
    for (int wait = 0; wait < 20000; ++wait) {
      long seen = stored_number(*runtime, request);
      if (last >= 0) {
        ASSERT_GE(seen, last) << "a get lost the stored payload";
      }
      if (seen > last) break;
      std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
    std::this_thread::sleep_for(std::chrono::microseconds(delay_us(random)));
    ASSERT_EQ(::kill(child, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the writer stopped by itself, status " << status;

    long after = stored_number(*runtime, request);
    ASSERT_GT(after, last) << "after kill " << kill_number;
    last = after;
  }
}
