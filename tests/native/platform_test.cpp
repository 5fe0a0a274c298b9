// The macOS platform as a whole: a construction that fails at any step leaves no thread and no
// window; release discards undelivered events and ends delivery even with a poisoned queue; an
// installed sink hears the tap's triggers.
#include "native/macos_platform.hpp"

#include <future>
#include <map>

#include <gtest/gtest.h>

#include "app_config/context.hpp"
#include "framework/builder.hpp"
#include "framework/sim/sim.hpp"
#include "native/desktop/sim.hpp"
#include "native/rig.hpp"
#include "support/eventually.hpp"

namespace vessa::native::test {
namespace {

namespace et = desktop::event_type;
using vessa::test::eventually;

// Records what the platform asks of its docked surface.
class SurfaceDouble final : public DockedSurface {
 public:
  // The list of calls is shared with the rig, so a test can still read it after the platform has
  // destroyed the surface.
  explicit SurfaceDouble(std::shared_ptr<std::vector<std::string>> calls)
      : calls_(std::move(calls)) {}
  Status start_docked_icon(const IconBounds&) override { return note("start"); }
  Status restore_docked_icon() override { return note("restore"); }
  Status start_docked_nest(const IconBounds&, const IconBounds&) override { return note("nest"); }
  Status start_docked_restore(const IconBounds&, const IconBounds&) override {
    return note("restore-animation");
  }
  void cancel_animation() override { (void)note("cancel"); }
  Status move_during_drag(double, double) override { return note("move"); }
  Status finish_drag(double, double) override { return note("finish"); }
  Status hide() override { return note("hide"); }
  void discard() override { (void)note("discard"); }

 private:
  // Reports success for every call; a test that wants a surface error gets it from the factory in
  // PlatformRig::create, before a double exists.
  Status note(const char* call) {
    calls_->push_back(call);
    return ok();
  }
  std::shared_ptr<std::vector<std::string>> calls_;
};

// Counts the threads it started that are still running, by name; fails the named one.
struct Threads {
  // The returned function keeps a pointer to this object, so the object has to outlive the threads
  // it starts. With the default empty name no named thread is refused.
  macos::Spawner spawner(std::string failing = "") {
    return [this, failing](const base::ThreadOptions& options,
                           std::function<void()> body) -> Result<base::JoinHandle<void>> {
      // Refuses before counting, so a thread that never started does not show up in live().
      if (options.name == failing) return fail("Resource temporarily unavailable");
      {
        base::MutexLock lock(mutex);
        // Counted before the thread starts, so live() includes it even if its body has not begun
        // to run.
        ++running[options.name];
      }
      return base::spawn_thread(options, [this, name = options.name, body = std::move(body)] {
        // Runs without the lock, since a body can last as long as the platform and would block
        // live() and further starts. The count drops only once it has returned.
        body();
        base::MutexLock lock(mutex);
        --running[name];
      });
    };
  }
  int live() {
    base::MutexLock lock(mutex);
    int n = 0;
    for (const auto& [name, count] : running) n += count;
    return n;
  }
  base::Mutex mutex;
  std::map<std::string, int> running;
};

// Holds what the platform needs from outside and hands it to create. The tests declare the
// platform after the rig, so it is released first, while the thread counter its threads report to
// still exists.
struct PlatformRig {
  PlatformRig() {
    auto pair = framework::sim::make();
    framework::Builder builder(std::move(pair.backend));
    auto context = app_config::make_context();
    // The fatal assertions of GoogleTest return from the function and cannot be used in a
    // constructor, so these checks are not fatal.
    EXPECT_TRUE(context) << context.error();
    auto built = builder.build(std::move(*context));
    EXPECT_TRUE(built) << built.error();
    app = std::move(*built);
    sim->set_trusted(true);
    sim->launch(kPremiere, "com.adobe.PremierePro");
    sim->add_window("premiere", kPremiere, {0, 0, 800, 600});
  }
  Result<std::shared_ptr<macos::MacNativePlatform>> create(
      const std::string& failing_thread = "", std::optional<std::string> surface_error = {}) {
    macos::PlatformOptions options;
    options.ring.desktop = sim;
    options.ring.spawn = threads.spawner(failing_thread);
    // Stands in for the real docked window: it either fails with the given text or hands out a
    // double that writes into this rig's list.
    options.docked_surface = [this, surface_error](
                                 framework::App&,
                                 NativeEventDispatcher) -> Result<std::unique_ptr<DockedSurface>> {
      if (surface_error) return fail(*surface_error);
      return std::unique_ptr<DockedSurface>(std::make_unique<SurfaceDouble>(calls));
    };
    return macos::MacNativePlatform::create(*app, std::move(options));
  }

  std::unique_ptr<framework::App> app;
  std::shared_ptr<desktop::SimDesktop> sim = std::make_shared<desktop::SimDesktop>();
  std::shared_ptr<std::vector<std::string>> calls = std::make_shared<std::vector<std::string>>();
  Threads threads;
};

// Each row breaks a later step than the one before. A failed cache thread means no surface was
// made yet, a failed surface leaves a cache thread to be ended, and a failed dispatcher also
// leaves a surface, which must be discarded. The count of live threads has to be 0 when create
// returns.
TEST(MacNativePlatform, AFailedConstructionLeavesNoThreadAndNoWindow) {
  struct Case {
    const char* name;
    std::string failing_thread;
    std::optional<std::string> surface_error;
    std::string error;
    // A surface built before the failure is dropped with "discard" alone, not with the "cancel"
    // and "hide" of a normal release.
    std::vector<std::string> surface_calls;
  };
  const std::vector<Case> cases = {
      {"foreground cache",
       "kestro-frontmost-app-macos",
       std::nullopt,
       "failed to start macOS foreground cache: Resource temporarily unavailable",
       {}},
      {"docked surface",
       "",
       "failed to configure docked icon presentation: no window",
       "failed to configure docked icon presentation: no window",
       {}},
      {"dispatcher",
       "kestro-native-events",
       std::nullopt,
       "failed to start native event dispatcher: Resource temporarily unavailable",
       {"discard"}},
  };
  for (const auto& c : cases) {
    PlatformRig rig;
    auto made = rig.create(c.failing_thread, c.surface_error);
    ASSERT_FALSE(made) << c.name;
    EXPECT_EQ(made.error(), c.error) << c.name;
    EXPECT_EQ(rig.threads.live(), 0) << c.name;
    EXPECT_EQ(*rig.calls, c.surface_calls) << c.name;
  }
}

TEST(MacNativePlatform, TheSinkHearsTriggersAndReleaseStopsEveryThread) {
  PlatformRig rig;
  auto made = rig.create();
  ASSERT_TRUE(made) << made.error();
  // This copy is a second owner, so the platform is released only when both pointers have been
  // reset, as is done below.
  auto platform = *made;
  base::Mutex mutex;
  std::vector<std::string> got;
  platform->set_event_sink([&](NativeEvent e) {
    base::MutexLock lock(mutex);
    got.push_back(describe(e));
  });
  ASSERT_TRUE(platform->rearm_ring_hook());
  EXPECT_TRUE(platform->ring_hook_running());
  platform->set_ring_trigger_gate(true);
  EXPECT_EQ(rig.sim->inject(et::kOtherMouseDown, {100, 100, 0, 0, 2, 0}).answer.kind,
            desktop::TapAnswer::Kind::swallow);
  // The sink runs on the dispatcher's thread, so the test has to poll, and reads the list under
  // the same lock the sink writes it with.
  ASSERT_TRUE(eventually([&] {
    base::MutexLock lock(mutex);
    return got == std::vector<std::string>{"Activate(100, 100)"};
  }));
  ASSERT_TRUE(platform->activate_ring(100, 100));
  EXPECT_EQ(rig.threads.live(), 3);
  // The ring is still active at this point, so the release itself has to end the capture and show
  // the cursor.
  platform.reset();
  made->reset();
  EXPECT_EQ(rig.threads.live(), 0);
  EXPECT_TRUE(rig.sim->cursor().visible()) << "release ends the capture";
  EXPECT_EQ(*rig.calls, (std::vector<std::string>{"cancel", "hide"}));
}

// The sink is held inside Confirm while Back and a move wait in the queue. The platform is then
// released, and since the queue is stopped before the sink may return, the two waiting events must
// never arrive.
TEST(MacNativePlatform, ReleaseDiscardsUndeliveredEvents) {
  PlatformRig rig;
  auto made = rig.create();
  ASSERT_TRUE(made) << made.error();
  // Keeps the queue alive on its own, so its state can be watched while the platform is being torn
  // down on another thread.
  auto queue = (*made)->dispatcher().queue();
  std::atomic<bool> busy{false};
  std::atomic<bool> release{false};
  base::Mutex mutex;
  std::vector<std::string> got;
  (*made)->set_event_sink([&](NativeEvent e) {
    {
      base::MutexLock lock(mutex);
      got.push_back(describe(e));
    }
    busy = true;
    while (!release) std::this_thread::yield();
  });
  auto dispatcher = (*made)->dispatcher();
  dispatcher.send(events::Confirm{});
  ASSERT_TRUE(eventually([&] { return busy.load(); }));
  dispatcher.send(events::Back{});
  dispatcher.send(events::MouseMove{1, 1});
  // The release waits for the dispatcher thread, which is stuck in the sink until this thread sets
  // the flag. Doing it here would therefore deadlock.
  auto dropped =
      std::async(std::launch::async, [platform = std::move(*made)]() mutable { platform.reset(); });
  ASSERT_TRUE(eventually([&] { return queue->stopped(); }));
  // Set only after the stop has been seen; any earlier and the dispatcher could go on to take
  // Back.
  release = true;
  dropped.get();
  base::MutexLock lock(mutex);
  EXPECT_EQ(got, std::vector<std::string>{"Confirm"});
}

TEST(MacNativePlatform, ReleaseEndsDeliveryEvenWithAPoisonedQueue) {
  PlatformRig rig;
  auto made = rig.create();
  ASSERT_TRUE(made) << made.error();
  auto queue = (*made)->dispatcher().queue();
  // Waits until the dispatcher has nothing to do, so the poisoning meets a thread that is waiting
  // for events. The release still has to wake and join it.
  ASSERT_TRUE(eventually([&] { return queue->idle(); }));
  queue->poison();
  made->reset();
  EXPECT_EQ(rig.threads.live(), 0);
}

}  // namespace
}  // namespace vessa::native::test
