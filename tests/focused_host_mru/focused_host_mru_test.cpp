#include "focused_host_mru/focused_host_mru.hpp"

#include <chrono>
#include <cstdlib>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "support/eventually.hpp"

namespace vessa::focused_host_mru {
namespace {

using test::eventually;

struct Seen {
  std::string identifier;
  std::int64_t clock_ms;
};

struct MruCase {
  const char* name;
  std::vector<Seen> seen;
  const char* expected;
};

constexpr std::int64_t kHour = 3'600'000;

TEST(FocusedHostList, KeepsTheMostRecentHostFirst) {
  const std::vector<MruCase> cases = {
      {"other apps change nothing",
       {{"com.adobe.PremierePro", 1000},
        {"com.apple.finder", 2000},
        {"com.adobe.AfterEffects", 3000}},
       R"([{"host":"aeft","ts":3000},{"host":"ppro","ts":1000}])"},
      {"one entry per host",
       {{"com.adobe.PremierePro", 1000}, {"com.adobe.PremierePro", 2000}},
       R"([{"host":"ppro","ts":2000}])"},
      {"a host seen again moves to the front",
       {{"com.adobe.PremierePro", 1000},
        {"com.adobe.AfterEffects", 2000},
        {"com.adobe.PremierePro", 3000}},
       R"([{"host":"ppro","ts":3000},{"host":"aeft","ts":2000}])"},
      {"clock set back an hour",
       {{"com.adobe.PremierePro", kHour + 5000}, {"com.adobe.AfterEffects", 5000}},
       R"([{"host":"aeft","ts":3605001},{"host":"ppro","ts":3605000}])"},
      {"the same millisecond twice",
       {{"com.adobe.AfterEffects", 1000}, {"com.adobe.PremierePro", 1000}},
       R"([{"host":"ppro","ts":1001},{"host":"aeft","ts":1000}])"},
      {"clock before the epoch",
       {{"com.adobe.PremierePro", -5000}, {"com.adobe.AfterEffects", -1}},
       R"([{"host":"aeft","ts":2},{"host":"ppro","ts":1}])"},
      {"any case, any suffix",
       {{"COM.ADOBE.PREMIEREPRO.CC2025", 7}},
       R"([{"host":"ppro","ts":7}])"},
      {"process names",
       {{"Adobe Premiere Pro 2025", 7}, {"AfterFX", 8}},
       R"([{"host":"aeft","ts":8},{"host":"ppro","ts":7}])"},
      {"lower-case bundle id", {{"com.adobe.aftereffects", 9}}, R"([{"host":"aeft","ts":9}])"},
      {"not a host", {{"com.adobe.Photoshop", 1}, {"", 2}, {"x.com.adobe.PremierePro", 3}}, "[]"},
      {"no observation", {}, "[]"},
  };
  for (const MruCase& row : cases) {
    std::int64_t clock_ms = 0;
    State state([&clock_ms] { return base::time::from_unix_millis(clock_ms); });
    for (const Seen& seen : row.seen) {
      clock_ms = seen.clock_ms;
      state.observe_identifier(seen.identifier);
    }
    EXPECT_EQ(state.serialized(), row.expected) << row.name;
  }
}

namespace desktop = native::desktop;

// A desktop whose front application and activations the test sets; notices arrive on the
// test's thread. Only the workspace calls answer.
class FakeDesktop final : public desktop::Desktop {
 public:
  explicit FakeDesktop(std::string front) : front_(std::move(front)) {}

  void refuse_observers(std::string error) { refusal_ = std::move(error); }

  // Brings an application to the front and announces it; an empty identifier: none in front.
  void activate(std::string identifier) {
    std::vector<std::function<void(const desktop::RunningApplication&)>> observers;
    {
      std::lock_guard lock(mutex_);
      front_ = std::move(identifier);
      for (auto& [id, observer] : observers_) observers.push_back(observer);
    }
    for (auto& observer : observers) observer(desktop::RunningApplication{1, "x"});
  }

  std::size_t observers() {
    std::lock_guard lock(mutex_);
    return observers_.size();
  }

  Result<std::optional<desktop::RunningApplication>> frontmost_application() override {
    std::lock_guard lock(mutex_);
    if (front_.empty()) return std::optional<desktop::RunningApplication>();
    return desktop::RunningApplication{42, front_};
  }

  Result<std::unique_ptr<desktop::ActivationObserver>> observe_activations(
      std::function<void(const desktop::RunningApplication&)> observer) override {
    std::lock_guard lock(mutex_);
    if (!refusal_.empty()) return fail(refusal_);
    int id = next_id_++;
    observers_.emplace_back(id, std::move(observer));
    return std::make_unique<Removal>(this, id);
  }

  bool is_process_trusted() override { return true; }
  Result<std::unique_ptr<desktop::EventTap>> create_event_tap(std::uint64_t,
                                                              desktop::TapCallback) override {
    return fail("no tap");
  }
  std::shared_ptr<desktop::RunLoop> current_run_loop() override { return nullptr; }
  Result<std::vector<desktop::WindowInfo>> window_list() override { return fail("no windows"); }
  desktop::CgError warp_cursor(double, double) override { return 1; }
  desktop::CgError associate_mouse_and_cursor(bool) override { return 1; }
  desktop::CgError hide_cursor() override { return 1; }
  desktop::CgError show_cursor() override { return 1; }
  desktop::CursorReading cursor_position() override { return {}; }
  Result<std::optional<desktop::RunningApplication>> running_application(std::int32_t) override {
    return fail("no applications");
  }
  Result<bool> activate_application(std::int32_t) override { return fail("no applications"); }

 private:
  struct Removal final : desktop::ActivationObserver {
    Removal(FakeDesktop* owner, int observer_id) : desktop(owner), id(observer_id) {}
    ~Removal() override {
      std::lock_guard lock(desktop->mutex_);
      std::erase_if(desktop->observers_, [this](const auto& entry) { return entry.first == id; });
    }
    FakeDesktop* desktop;
    int id;
  };

  std::mutex mutex_;
  std::string front_;
  std::string refusal_;
  int next_id_ = 0;
  std::vector<std::pair<int, std::function<void(const desktop::RunningApplication&)>>> observers_;
};

TEST(FocusedHostList, IsEmptyBeforeTheTrackerEverStarted) {
  // A fresh process: another test of this program may have started the tracker already.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(std::exit(serialized() == "[]" ? 0 : 1), testing::ExitedWithCode(0), "");
}

TEST(FocusedHostTracker, RecordsTheHostInFrontAtStartAndEveryActivationUntilReleased) {
  auto desktop = std::make_shared<FakeDesktop>("com.adobe.PremierePro");
  {
    auto runtime = Runtime::start(desktop);
    ASSERT_TRUE(runtime) << runtime.error();
    // Recorded before the start returned.
    EXPECT_NE(serialized().find(R"("host":"ppro")"), std::string::npos) << serialized();
    desktop->activate("com.apple.finder");
    desktop->activate("com.adobe.AfterEffects");
    EXPECT_TRUE(serialized().starts_with(R"([{"host":"aeft")")) << serialized();
  }
  // The released tracker removes its observer by itself; the list keeps its entries.
  EXPECT_TRUE(eventually([&] { return desktop->observers() == 0; }));
  std::string kept = serialized();
  desktop->activate("com.adobe.PremierePro");
  EXPECT_EQ(serialized(), kept);
  EXPECT_TRUE(kept.starts_with(R"([{"host":"aeft")")) << kept;
}

TEST(FocusedHostTracker, NoApplicationInFrontRecordsNothing) {
  auto desktop = std::make_shared<FakeDesktop>("");
  auto state = std::make_shared<State>();
  auto watcher = macos::Watcher::start(state, desktop);
  ASSERT_TRUE(watcher) << watcher.error();
  EXPECT_EQ(state->serialized(), "[]");
  desktop->activate("");
  EXPECT_EQ(state->serialized(), "[]");
}

TEST(FocusedHostTracker, AStartRefusedByTheDesktopIsAnsweredAndLeavesNoObserver) {
  auto desktop = std::make_shared<FakeDesktop>("com.adobe.PremierePro");
  desktop->refuse_observers("notices unavailable");
  auto state = std::make_shared<State>();
  auto watcher = macos::Watcher::start(state, desktop);
  ASSERT_FALSE(watcher);
  EXPECT_EQ(watcher.error(), "macOS focused-host watcher did not start: notices unavailable");
  EXPECT_EQ(state->serialized(), "[]");
  EXPECT_EQ(desktop.use_count(), 1);  // the thread has ended and let go of the desktop
}

}  // namespace
}  // namespace vessa::focused_host_mru
