/*
 * Starts threads through spawn_thread and checks what their bodies see and what join hands back.
 * Failure can show at two points: the spawn result reports a thread that could not start, and the
 * join result reports a body that ended by exception. Each case checks the handle before joining
 * it.
 */
#include "base/thread.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>

#include <pthread.h>

using vessa::base::current_thread_name;
using vessa::base::spawn_thread;
using vessa::base::ThreadOptions;

TEST(Thread, KeepsTheFullNameAndGivesTheSystemItsFirst15Bytes) {
  // 32 bytes long; the first 15, "generated vessa", are what Linux can hold, since its 16-byte
  // limit includes the terminating null.
  const std::string name = "generated vessa context creation";
  auto handle = spawn_thread(ThreadOptions{name, std::nullopt}, [] {
    char system_name[64] = {};
    pthread_getname_np(pthread_self(), system_name, sizeof system_name);
    return std::make_pair(current_thread_name(), std::string(system_name));
  });
  ASSERT_TRUE(handle) << handle.error();
  auto names = handle->join();
  ASSERT_TRUE(names) << names.error();
  EXPECT_EQ(names->first, name);
  EXPECT_EQ(names->second, name.substr(0, 15));
}

TEST(Thread, RunsWithTheRequestedStackSize) {
  constexpr std::size_t kStack = std::size_t{8} * 1024 * 1024;
  auto handle = spawn_thread(ThreadOptions{"big stack", kStack}, [] {
    pthread_attr_t attributes;
    // Asks the running thread for its real attributes, not for those requested. The call fills an
    // object that must be destroyed afterwards.
    pthread_getattr_np(pthread_self(), &attributes);
    std::size_t size = 0;
    pthread_attr_getstacksize(&attributes, &size);
    pthread_attr_destroy(&attributes);
    // Touch most of it: a smaller stack would fault here.
    volatile char deep[6 * 1024 * 1024];
    // The stack grows downwards on common platforms, so the first element is the far end. volatile
    // keeps both writes from being optimised away.
    deep[0] = 1;
    deep[sizeof deep - 1] = 1;
    return size;
  });
  ASSERT_TRUE(handle);
  auto size = handle->join();
  ASSERT_TRUE(size);
  EXPECT_GE(*size, kStack);
}

TEST(Thread, AnEscapingExceptionBecomesThePanicText) {
  auto thrown = spawn_thread(ThreadOptions{"panics", std::nullopt},
                             []() -> int { throw std::runtime_error("index out of bounds"); });
  ASSERT_TRUE(thrown);
  auto outcome = thrown->join();
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error(), "index out of bounds");

  // An int has no what() to read, so a fixed text stands in for the message.
  auto odd = spawn_thread(ThreadOptions{"panics oddly", std::nullopt}, [] { throw 42; });
  ASSERT_TRUE(odd);
  auto odd_outcome = odd->join();
  ASSERT_FALSE(odd_outcome);
  EXPECT_EQ(odd_outcome.error(), "unknown panic");
}

TEST(Thread, BodiesMayOwnMoveOnlyValues) {
  // A unique_ptr cannot be copied, so this compiles only if the body is moved all the way into the
  // thread.
  auto owned = std::make_unique<int>(7);
  auto handle = spawn_thread(ThreadOptions{"owner", std::nullopt},
                             [value = std::move(owned)] { return *value * 6; });
  ASSERT_TRUE(handle);
  EXPECT_EQ(handle->join(), 42);
}

TEST(Thread, AnImpossibleStackSizeIsAnErrorNotACrash) {
  // One byte is below the system's minimum stack, so the failure comes from the spawn and there is
  // nothing to join.
  auto handle = spawn_thread(ThreadOptions{"tiny", std::size_t{1}}, [] {});
  ASSERT_FALSE(handle);
  EXPECT_NE(handle.error().find("(os error "), std::string::npos) << handle.error();
}
