// The ring capture on a real X server: windows of their own classes and processes, XTest as the
// user's mouse and keyboard.
#include "native/desktop/x11_desktop.hpp"

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/env.hpp"
#include "native/macos_ring.hpp"
#include "native/queue.hpp"
#include "native/rig.hpp"
#include "native_x11/screen.hpp"
#include "support/eventually.hpp"

namespace vessa::native {
namespace {

using test::kFinderPid;
using test::kPremierePid;
using test::Screen;
using vessa::test::eventually;

// Everything the recorder has delivered, up to and including `last`.
std::vector<std::string> delivered_until(test::Recorder& recorder, const std::string& last) {
  std::vector<std::string> seen;
  // Each take may bring only some of the events, so they are gathered over the polls. The wait
  // ends only when `last` is the newest event seen; if something else follows it in the same
  // batch, the wait goes on. A timeout fails the expectation but still returns what came.
  EXPECT_TRUE(eventually([&] {
    auto got = recorder.take();
    seen.insert(seen.end(), got.begin(), got.end());
    return !seen.empty() && seen.back() == last;
  })) << "last delivered: "
      << (seen.empty() ? "nothing" : seen.back());
  return seen;
}

// Two windows side by side, 640 device pixels wide each: the host on the left and Finder on the
// right. An x of 200 is therefore over the host and 900 over Finder.
class RingOnX11 : public ::testing::Test {
 protected:
  // The windows are mapped before the desktop connects, and the ring comes last because it works
  // through that desktop. The tests can trigger it only once the gate is open and the hook armed.
  void SetUp() override {
    ASSERT_TRUE(screen.open());
    premiere = screen.open_window("com.adobe.PremierePro", kPremierePid, 0, 0, 640, 800);
    finder = screen.open_window("com.apple.finder", kFinderPid, 640, 0, 640, 800);
    auto made = desktop::make_x11_desktop();
    ASSERT_TRUE(made) << made.error();
    x11 = *made;
    macos::RingOptions options;
    options.desktop = x11;
    auto created = macos::PlatformChoiceRing::create(NativeEventDispatcher(queue), options);
    ASSERT_TRUE(created) << created.error();
    ring = std::move(*created);
    ring->set_trigger_gate(true);
    auto armed = ring->rearm_hook();
    ASSERT_TRUE(armed) << armed.error();
  }
  // The ring goes first, while the desktop, the queue and the recorder it works with still exist.
  void TearDown() override { ring.reset(); }

  Screen screen;
  ::Window premiere = 0;
  ::Window finder = 0;
  std::shared_ptr<desktop::Desktop> x11;
  std::shared_ptr<NativeEventQueue> queue = std::make_shared<NativeEventQueue>();
  // Built from `queue`, so it has to stay declared after it: members are initialized in the order
  // of declaration.
  test::Recorder recorder{queue};
  std::unique_ptr<macos::PlatformChoiceRing> ring;
};

// A trigger is the middle button, or the right one with Control or Super, and only over the host.
// Each row sends one click and then looks at both sides: what the window received and what the
// ring reported.
TEST_F(RingOnX11, TriggersOverTheHostActivateAndNeverReachItOtherClicksArrive) {
  struct Row {
    const char* name;
    // Held down around the click; NoSymbol means that no key is pressed.
    KeySym modifier;
    unsigned button;
    bool over_host;
    bool activates;
  };
  const Row rows[] = {
      {"middle over the host", NoSymbol, Button2, true, true},
      {"Control+right over the host", XK_Control_L, Button3, true, true},
      {"Super+right over the host", XK_Super_L, Button3, true, true},
      {"plain right over the host", NoSymbol, Button3, true, false},
      {"Shift+right over the host", XK_Shift_L, Button3, true, false},
      {"middle over Finder", NoSymbol, Button2, false, false},
      {"Control+right over Finder", XK_Control_L, Button3, false, false},
  };
  for (const Row& row : rows) {
    int x = row.over_host ? 200 : 900;
    screen.move_to(x, 300);
    screen.click(row.button, row.modifier);
    // The helper's left click serves as a marker: X keeps the order, so whatever the window got
    // from the tested click comes before it. This also shows that an Activate event alone captures
    // nothing, as the left click still gets through.
    std::vector<std::string> reached =
        screen.buttons_before_a_left_click(row.over_host ? premiere : finder);
    std::vector<std::string> expected;
    // A click that is no trigger must arrive complete and once, press and release, as if the ring
    // were not there.
    if (!row.activates) {
      expected = {fmt::format("press {}", row.button), fmt::format("release {}", row.button)};
    }
    EXPECT_EQ(reached, expected) << row.name;
    // Taken after the marker click, so the comparison also shows that this left click produced no
    // event of its own.
    std::vector<std::string> events = recorder.take();
    std::vector<std::string> activation;
    if (row.activates) activation = {fmt::format("Activate({}, 300)", x)};
    EXPECT_EQ(events, activation) << row.name;
  }
}

TEST_F(RingOnX11, CaptureTurnsMotionIntoMovesAndALeftClickIntoConfirmReachingNoWindow) {
  screen.move_to(200, 300);
  // The capture begins with this call; the Activate event of a trigger only asks for it.
  auto activated = ring->activate(200, 300);
  ASSERT_TRUE(activated) << activated.error();
  // The reported position is a virtual one that adds up the motions, 200 + 10 + 20 = 230 and 300 +
  // 5 − 10 = 295, although the real cursor is put back at the start.
  screen.move_by(10, 5);
  delivered_until(recorder, "MouseMove(210, 305)");
  screen.move_by(20, -10);
  delivered_until(recorder, "MouseMove(230, 295)");
  // The cursor stays parked where the ring opened.
  EXPECT_TRUE(eventually([&] {
    auto at = x11->cursor_position();
    return at.x == 200 && at.y == 300;
  }));
  screen.click(Button1);
  delivered_until(recorder, "Confirm");
  // Must come before the marker click below: while the capture lasts a left click becomes a
  // Confirm, and the helper would wait in vain for it to reach the window.
  ring->deactivate();
  EXPECT_EQ(screen.buttons_before_a_left_click(premiere), std::vector<std::string>{});
}

// The same screen under GTK's doubled scale: 1280 × 1024 device pixels, 640 × 512 points.
class RingOnScaledX11 : public RingOnX11 {
 protected:
  // The scale is set before the base builds the desktop, so that the desktop is made under it.
  void SetUp() override {
    scale_.set("GDK_SCALE", "2");
    RingOnX11::SetUp();
  }

 private:
  // A member and not a local of SetUp, so the override lasts as long as the fixture.
  base::env::ScopedOverride scale_;
};

// Screen works in device pixels and the desktop in points, half as many here: (400, 600) reads as
// (200, 300), and a window of 640 × 800 as 320 × 400.
TEST_F(RingOnScaledX11, TheTriggerTheCursorAndTheWindowsAreInPoints) {
  screen.move_to(400, 600);
  auto at = x11->cursor_position();
  EXPECT_EQ(std::pair(at.x, at.y), std::pair(200.0, 300.0));
  auto list = x11->window_list();
  ASSERT_TRUE(list) << list.error();
  std::vector<std::string> seen;
  for (const auto& window : *list) {
    ASSERT_TRUE(window.bounds);
    seen.push_back(fmt::format("{} ({}, {}, {}, {})", window.owner_pid, window.bounds->x,
                               window.bounds->y, window.bounds->width, window.bounds->height));
  }
  // Finder was mapped last and raised, so it is listed first.
  EXPECT_EQ(seen, (std::vector<std::string>{"4102 (320, 0, 320, 400)", "4101 (0, 0, 320, 400)"}));
  screen.click(Button2);
  EXPECT_EQ(screen.buttons_before_a_left_click(premiere), std::vector<std::string>{});
  EXPECT_EQ(recorder.take(), std::vector<std::string>{"Activate(200, 300)"});
}

TEST_F(RingOnScaledX11, TheCaptureParksOnDevicePixelsAndMovesInPointsClampedInPoints) {
  // Away from where the ring will open, so that the parking of the pointer can be seen.
  screen.move_to(100, 100);
  auto activated = ring->activate(200, 300);
  ASSERT_TRUE(activated) << activated.error();
  EXPECT_TRUE(eventually([&] { return screen.pointer() == std::pair(400, 600); }))
      << screen.pointer().first << ", " << screen.pointer().second;
  struct Move {
    int dx;            // device pixels
    const char* move;  // the virtual cursor, points
  };
  // The motions add up in points: 20 pixels make 10, 600 make 300, and the last 40 would reach 530
  // if the limit were not 200 + 320 = 520. Were the 320 taken as device pixels, or 160 points, the
  // second move would already stop at 360.
  const Move moves[] = {
      {20, "MouseMove(210, 300)"},
      {600, "MouseMove(510, 300)"},  // 310 points from the centre
      {40, "MouseMove(520, 300)"},   // 330, clamped to 320
  };
  for (const Move& move : moves) {
    screen.move_by(move.dx, 0);
    delivered_until(recorder, move.move);
  }
  screen.click(Button1);
  delivered_until(recorder, "Confirm");
  ring->deactivate();
}

TEST(X11Desktop, ListsWindowsFrontToBackWithTheirApplications) {
  Screen screen;
  ASSERT_TRUE(screen.open());
  screen.open_window("com.adobe.PremierePro", kPremierePid, 0, 0, 640, 800);
  screen.open_window("com.apple.finder", kFinderPid, 640, 0, 640, 800);
  // Opened last and over the lower 40 pixels of the other two, so it must head the list. The flag
  // gives it the dock window type.
  screen.open_window("com.apple.dock", 4103, 0, 760, 1280, 40, true);
  auto x11 = desktop::make_x11_desktop().value();
  auto list = x11->window_list();
  ASSERT_TRUE(list) << list.error();
  std::vector<std::string> seen;
  for (const auto& window : *list) {
    ASSERT_TRUE(window.bounds);
    seen.push_back(fmt::format("{} {} {} ({}, {}, {}, {})", window.owner_name.value_or("-"),
                               window.owner_pid, window.bundle_identifier.value_or("-"),
                               window.bounds->x, window.bounds->y, window.bounds->width,
                               window.bounds->height));
  }
  // The test names the instance "dock", yet the desktop answers "Dock" for it; the other two keep
  // the names their windows carry.
  EXPECT_EQ(seen, (std::vector<std::string>{
                      "Dock 4103 com.apple.dock (0, 760, 1280, 40)",
                      "finder 4102 com.apple.finder (640, 0, 640, 800)",
                      "PremierePro 4101 com.adobe.PremierePro (0, 0, 640, 800)",
                  }));
  // These process ids are made up by the test and set as a property of the windows, so the answer
  // has to come from the windows and not from the system's processes.
  auto app = x11->running_application(kFinderPid);
  ASSERT_TRUE(app);
  EXPECT_EQ(*app, (desktop::RunningApplication{kFinderPid, "com.apple.finder"}));
  // An unknown process is an empty value and not an error.
  EXPECT_EQ(x11->running_application(9999).value(), std::nullopt);
}

TEST(X11Desktop, TheFocusedApplicationIsFrontmostAndEveryChangeIsAnnounced) {
  Screen screen;
  ASSERT_TRUE(screen.open());
  ::Window premiere = screen.open_window("com.adobe.PremierePro", kPremierePid, 0, 0, 640, 800);
  screen.open_window("com.apple.finder", kFinderPid, 640, 0, 640, 800);
  auto x11 = desktop::make_x11_desktop().value();
  // Guards `announced`, which the observer's callback may fill while the test reads it. Both are
  // declared before the observer, which refers to them, and so outlive it.
  std::mutex mutex;
  std::vector<std::string> announced;
  auto observer = x11->observe_activations([&](const desktop::RunningApplication& app) {
    std::lock_guard lock(mutex);
    announced.push_back(app.bundle_identifier);
  });
  ASSERT_TRUE(observer) << observer.error();
  auto announced_so_far = [&] {
    std::lock_guard lock(mutex);
    return announced;
  };

  // The first change comes from another connection and the second from the desktop itself; both
  // have to be announced.
  screen.focus(premiere);
  EXPECT_EQ(x11->frontmost_application().value(),
            (desktop::RunningApplication{kPremierePid, "com.adobe.PremierePro"}));
  EXPECT_TRUE(x11->activate_application(kFinderPid).value());
  EXPECT_EQ(x11->frontmost_application().value(),
            (desktop::RunningApplication{kFinderPid, "com.apple.finder"}));
  // Announcements may come late, so they are awaited, but the list must match exactly: in order,
  // each change once, and nothing for windows opened before the observer.
  EXPECT_TRUE(eventually([&] {
    return announced_so_far() ==
           std::vector<std::string>{"com.adobe.PremierePro", "com.apple.finder"};
  })) << fmt::format("{}", fmt::join(announced_so_far(), ", "));
  EXPECT_FALSE(x11->activate_application(9999).value());
}

TEST(X11Desktop, CursorCallsAnswerTheServersVerdict) {
  auto x11 = desktop::make_x11_desktop().value();
  EXPECT_TRUE(x11->is_process_trusted());
  EXPECT_EQ(x11->warp_cursor(300, 200), 0);
  auto at = x11->cursor_position();
  EXPECT_EQ(at.status, desktop::CursorReading::Status::ok);
  EXPECT_EQ(std::pair(at.x, at.y), std::pair(300.0, 200.0));
  // Hides and shows go in pairs: the show that follows uses up this hide and leaves none for the
  // one after it.
  EXPECT_EQ(x11->hide_cursor(), 0);
  EXPECT_EQ(x11->show_cursor(), 0);
  // The server refuses a show without its hide: the X error is answered as a failure instead of
  // ending the process.
  EXPECT_NE(x11->show_cursor(), 0);
  // Without a tap nobody would take the captured pointer.
  EXPECT_NE(x11->associate_mouse_and_cursor(false), 0);
  EXPECT_EQ(x11->associate_mouse_and_cursor(true), 0);
}

// Each row makes its own desktop, because the scale has to be in place before the desktop is made.
TEST(X11Desktop, TheScaleIsGdkScaleElseTheSettingsManagersAndWarpsAreInPoints) {
  Screen screen;
  ASSERT_TRUE(screen.open());
  struct Row {
    const char* name;
    std::optional<std::string> gdk_scale;
    std::optional<std::uint32_t> manager_scale;  // announced from this row on
    int device_per_point;
  };
  // The order matters: the settings manager announced in the third row stays for the fourth, which
  // shows GDK_SCALE winning over it, while the first two rows need a screen without one.
  const Row rows[] = {
      {"GDK_SCALE alone", "3", std::nullopt, 3},
      {"GDK_SCALE not a positive number", "0", std::nullopt, 1},
      {"the settings manager", std::nullopt, 2, 2},
      {"GDK_SCALE over the settings manager", "1", std::nullopt, 1},
  };
  for (const Row& row : rows) {
    // An empty value has to leave the variable unset, or the settings manager's row would not get
    // to the manager's scale.
    base::env::ScopedOverride scale("GDK_SCALE", row.gdk_scale);
    if (row.manager_scale) screen.announce_window_scale(*row.manager_scale);
    auto x11 = desktop::make_x11_desktop().value();
    EXPECT_EQ(x11->warp_cursor(100, 150), 0) << row.name;
    const int k = row.device_per_point;
    // Read through the test's own connection, so it checks the device position independently: at
    // scale 3, (100, 150) lands on (300, 450).
    EXPECT_EQ(screen.pointer(), std::pair(100 * k, 150 * k)) << row.name;
    auto at = x11->cursor_position();
    EXPECT_EQ(std::pair(at.x, at.y), std::pair(100.0, 150.0)) << row.name;
  }
}

// Global because an Xlib error handler is a plain function pointer, so the lambda given below
// cannot capture a counter.
std::atomic<int> toolkit_errors{0};

// Xlib has one error handler for the whole process, so the desktops must answer for errors of
// their own connections and pass the others on.
TEST(X11Desktop, ErrorsOfOtherConnectionsReachTheHandlerInstalledForThem) {
  auto first = desktop::make_x11_desktop().value();
  // A toolkit installs its own handler once the desktop exists.
  XSetErrorHandler([](Display*, XErrorEvent*) {
    // Returns to the caller, where Xlib's default handler would end the process.
    ++toolkit_errors;
    return 0;
  });
  // Made after the toolkit's handler, as `first` was made before it: neither order may cut that
  // handler off.
  auto second = desktop::make_x11_desktop().value();
  Screen toolkit;
  ASSERT_TRUE(toolkit.open());
  toolkit.refused_request();
  EXPECT_EQ(toolkit_errors.load(), 1);
  // The desktops' own errors are still theirs.
  EXPECT_NE(second->show_cursor(), 0);
  EXPECT_NE(first->show_cursor(), 0);
  // Still 1: the two refused shows were answered to their callers and did not leak into the
  // toolkit's handler.
  EXPECT_EQ(toolkit_errors.load(), 1);
}

}  // namespace
}  // namespace vessa::native
