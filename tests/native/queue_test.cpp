// The native event path: discrete events in order before the coalesced move, drops without a
// sink or after stop, and delivery that survives a throwing sink and a poisoned queue.
#include "native/queue.hpp"

#include <atomic>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/sync.hpp"
#include "support/eventually.hpp"

namespace vessa::native {
namespace {

using test::eventually;
using Events = std::vector<NativeEvent>;

// Comparing the text of events keeps the expected lists short and makes a mismatch readable.
std::vector<std::string> described(const Events& events) {
  std::vector<std::string> out;
  for (const auto& e : events) out.push_back(describe(e));
  return out;
}

// Pops what a queue that is not stopped holds right now, without blocking.
Events drain(NativeEventQueue& queue, std::size_t count) {
  Events out;
  // The count must not exceed what is queued after coalescing: three moves leave one event, and a
  // second pop would wait for ever.
  for (std::size_t i = 0; i < count; ++i) out.push_back(*queue.pop());
  return out;
}

// Moves share one place that holds the latest, and it is served only when no discrete event waits.
// In the last row (1, 2) is replaced by (7, 8), which comes out after Activate although an earlier
// move preceded Dismiss.
TEST(NativeEventQueue, DiscreteEventsComeFirstAndMovesCoalesceToTheLatest) {
  struct Row {
    const char* name;
    Events sent;
    std::vector<std::string> popped;
  };
  const std::vector<Row> rows = {
      {"three moves",
       {events::MouseMove{1, 1}, events::MouseMove{2, 2}, events::MouseMove{3, 4}},
       {"MouseMove(3, 4)"}},
      {"move then confirm",
       {events::MouseMove{5, 6}, events::Confirm{}},
       {"Confirm", "MouseMove(5, 6)"}},
      {"buttons keep their order around moves",
       {events::Back{}, events::MouseMove{1, 2}, events::Dismiss{}, events::MouseMove{7, 8},
        events::Activate{3, 4}},
       {"Back", "Dismiss", "Activate(3, 4)", "MouseMove(7, 8)"}},
  };
  for (const auto& row : rows) {
    NativeEventQueue queue;
    for (const auto& e : row.sent) queue.send(e);
    EXPECT_EQ(described(drain(queue, row.popped.size())), row.popped) << row.name;
    queue.stop();
    EXPECT_FALSE(queue.pop()) << row.name << ": nothing left behind";
  }
}

// Covers both sides of the stop: Confirm and the move were queued before it, Back is sent after
// it, and none of them may come out.
TEST(NativeEventQueue, StopDiscardsWhatIsQueuedAndDropsLaterSends) {
  NativeEventQueue queue;
  queue.send(events::Confirm{});
  queue.send(events::MouseMove{1, 1});
  queue.stop();
  queue.send(events::Back{});
  EXPECT_FALSE(queue.pop());
}

// A dispatcher thread over one queue and slot, as the platform runs it.
struct Delivery {
  Delivery() {
    // Started in the constructor's body, when all members the thread uses have been initialised.
    thread = std::thread([this] {
      native_event_dispatcher_thread(*queue, slot);
      // Set only after the dispatcher function has returned, so tests can tell a waiting thread
      // from a finished one.
      ended = true;
    });
  }
  ~Delivery() {
    // The stop has to come before the join, or the thread would wait for events for ever. A test
    // may already have stopped the queue, so stopping twice must be harmless.
    queue->stop();
    thread.join();
  }
  // Installs a sink that records every event.
  void record() {
    install_sink(slot, [this](NativeEvent e) {
      base::MutexLock lock(mutex);
      got.push_back(describe(e));
    });
  }
  std::vector<std::string> received() {
    base::MutexLock lock(mutex);
    return got;
  }
  // Tests read their results straight after this turns true, so idle has to cover the event being
  // delivered as well as those still queued.
  bool delivered() { return queue->idle(); }

  std::shared_ptr<NativeEventQueue> queue = std::make_shared<NativeEventQueue>();
  SinkSlot slot;
  base::Mutex mutex;
  std::vector<std::string> got;
  std::atomic<bool> ended{false};
  std::thread thread;
};

TEST(NativeEventDelivery, EventsWithoutASinkAreLostAndTheFirstAfterInstallArrives) {
  Delivery d;
  d.queue->send(events::Confirm{});
  d.queue->send(events::MouseMove{1, 2});
  // Both events must be gone before the sink is installed; otherwise it could still receive them
  // and the test would depend on timing.
  ASSERT_TRUE(eventually([&] { return d.delivered(); }));
  d.record();
  d.queue->send(events::Back{});
  ASSERT_TRUE(eventually([&] { return d.received().size() == 1; }));
  EXPECT_EQ(d.received(), std::vector<std::string>{"Back"});
}

TEST(NativeEventDelivery, MovesSentWhileTheSinkIsBusyArriveAsTheLastOne) {
  Delivery d;
  std::atomic<bool> release{false};
  std::atomic<bool> busy{false};
  std::vector<std::string> got;
  base::Mutex mutex;
  install_sink(d.slot, [&](NativeEvent e) {
    {
      base::MutexLock lock(mutex);
      got.push_back(describe(e));
    }
    // Set once Confirm is recorded, so a test that sees it knows the dispatcher is held in the
    // sink and the next sends will pile up.
    busy = true;
    while (!release) std::this_thread::yield();
  });
  d.queue->send(events::Confirm{});
  ASSERT_TRUE(eventually([&] { return busy.load(); }));
  // None of these can be taken while the sink is held, so (1, 1) and (2, 2) are replaced and only
  // (3, 3) is delivered.
  for (int i = 1; i <= 3; ++i) d.queue->send(events::MouseMove{double(i), double(i)});
  release = true;
  ASSERT_TRUE(eventually([&] { return d.delivered(); }));
  base::MutexLock lock(mutex);
  EXPECT_EQ(got, (std::vector<std::string>{"Confirm", "MouseMove(3, 3)"}));
}

TEST(NativeEventDelivery, AThrowingSinkIsReportedAndDeliveryGoesOn) {
  Delivery d;
  std::vector<std::string> got;
  base::Mutex mutex;
  install_sink(d.slot, [&](NativeEvent e) {
    // Thrown before anything is recorded, so Confirm shows up only in the error output and Back
    // alone in the list.
    if (std::holds_alternative<events::Confirm>(e)) throw std::runtime_error("page gone");
    base::MutexLock lock(mutex);
    got.push_back(describe(e));
  });
  // Has to begin before the first send, because the dispatcher's thread may write its message at
  // once.
  testing::internal::CaptureStderr();
  d.queue->send(events::Confirm{});
  d.queue->send(events::Back{});
  ASSERT_TRUE(eventually([&] { return d.delivered(); }));
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "[native] failed to deliver event: page gone\n");
  base::MutexLock lock(mutex);
  EXPECT_EQ(got, std::vector<std::string>{"Back"});
}

TEST(NativeEventDelivery, StopEndsTheThreadEvenWithAPoisonedQueue) {
  Delivery d;
  ASSERT_TRUE(eventually([&] { return d.delivered(); })) << "the thread waits for events";
  d.queue->poison();
  // The stop has to get through the poisoned lock and wake the waiting thread. The end is checked
  // here, before the destructor stops the queue again.
  d.queue->stop();
  EXPECT_TRUE(eventually([&] { return d.ended.load(); }));
}

TEST(NativeEventDelivery, APoisonedSinkSlotDropsEventsAndIgnoresInstalls) {
  Delivery d;
  d.record();
  // Throwing under the slot's lock poisons it while the recording sink is still installed. From
  // then on neither that sink nor a new one may be called, yet the dispatcher must go on taking
  // events.
  EXPECT_THROW((void)d.slot.with(kSinkPoisoned,
                                 [](auto&) { throw std::runtime_error("panic under the lock"); }),
               std::runtime_error);
  install_sink(d.slot, [](NativeEvent) { FAIL() << "a poisoned slot installs nothing"; });
  d.queue->send(events::Confirm{});
  ASSERT_TRUE(eventually([&] { return d.delivered(); }));
  EXPECT_TRUE(d.received().empty());
  EXPECT_FALSE(d.ended) << "the thread keeps running";
}

}  // namespace
}  // namespace vessa::native
