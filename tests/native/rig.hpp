#pragma once

// A ring capture over the simulated desktop with a delivery thread that records every event: a
// Premiere Pro window on the left, a Finder window on the right, the process trusted.

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/executor.hpp"
#include "native/desktop/sim.hpp"
#include "native/macos_ring.hpp"
#include "native/queue.hpp"
#include "support/eventually.hpp"

namespace vessa::native::test {

inline constexpr std::int32_t kPremiere = 100;
inline constexpr std::int32_t kFinder = 200;
inline constexpr std::int32_t kShell = 300;

// A thread that delivers the queue's events to a recording sink.
class Recorder {
 public:
  explicit Recorder(std::shared_ptr<NativeEventQueue> queue) : queue_(std::move(queue)) {
    install_sink(slot_, [this](NativeEvent e) {
      base::MutexLock lock(mutex_);
      got_.push_back(describe(e));
    });
    thread_ = std::thread([this] { native_event_dispatcher_thread(*queue_, slot_); });
  }
  ~Recorder() {
    queue_->stop();
    thread_.join();
  }
  // Everything sent so far, once delivered; the record starts afresh.
  std::vector<std::string> take() {
    EXPECT_TRUE(vessa::test::eventually([&] { return queue_->idle(); }));
    base::MutexLock lock(mutex_);
    return std::exchange(got_, {});
  }

 private:
  std::shared_ptr<NativeEventQueue> queue_;
  SinkSlot slot_;
  base::Mutex mutex_;
  std::vector<std::string> got_;
  std::thread thread_;
};

struct RingRig {
  explicit RingRig(macos::Spawner spawn = macos::default_spawner()) {
    sim->set_trusted(true);
    sim->launch(kPremiere, "com.adobe.PremierePro.25");
    sim->launch(kFinder, "com.apple.finder");
    sim->launch(kShell, "io.kestro.vessa");
    sim->add_window("finder", kFinder, {1000, 0, 500, 800});
    sim->add_window("premiere", kPremiere, {0, 0, 1000, 800});
    macos::RingOptions options;
    options.desktop = sim;
    options.now_ms = [this] { return now.load(); };
    options.timer_clock = clock;
    options.spawn = std::move(spawn);
    auto made = macos::PlatformChoiceRing::create(NativeEventDispatcher(queue), options);
    EXPECT_TRUE(made) << made.error();
    if (made) ring = std::move(*made);
  }
  ~RingRig() { ring.reset(); }

  macos::MacRingState& state() { return *ring->state(); }

  std::shared_ptr<desktop::SimDesktop> sim = std::make_shared<desktop::SimDesktop>();
  std::shared_ptr<base::ManualClock> clock = std::make_shared<base::ManualClock>();
  std::atomic<std::uint64_t> now{1'000'000};
  std::shared_ptr<NativeEventQueue> queue = std::make_shared<NativeEventQueue>();
  Recorder recorder{queue};
  std::unique_ptr<macos::PlatformChoiceRing> ring;
};

}  // namespace vessa::native::test
