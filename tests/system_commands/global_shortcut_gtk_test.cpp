// The global shortcuts on the real desktop backend, keys pressed through XTest on a virtual
// display: the default shortcut opens the ring, the kill switch releases it, a held key is one
// press.
#include <gtest/gtest.h>

#include <atomic>

// Xlib first, its macros taken away before the project's headers (the harness puts back what its
// own extension headers need).
// clang-format off
#include <X11/XKBlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <gdk/gdkx.h>
// clang-format on
#undef Status
#undef Bool
#undef None

#include "app_lifecycle/doubles.hpp"
#include "app_lifecycle/log_reader.hpp"
#include "base/executor.hpp"
#include "framework/conformance/gtk_harness.hpp"
#include "observability/event_log.hpp"
#include "support/temp_dir.hpp"
#include "system_commands/accelerator.hpp"
#include "system_commands/global_shortcut.hpp"

namespace vessa::system_commands {
namespace {

using test::conformance::AppRun;
using test::conformance::GtkHarness;
using test::conformance::kWait;

struct Presses {
  unsigned keycode = 0;
  std::atomic<int> count{0};
};

// Counts what the X server sends for one key, before the grab's own filter takes it.
GdkFilterReturn count_presses(GdkXEvent* raw, GdkEvent*, gpointer data) {
  auto* presses = static_cast<Presses*>(data);
  auto* event = static_cast<XEvent*>(raw);
  if (event->type == KeyPress && event->xkey.keycode == presses->keycode) ++presses->count;
  return GDK_FILTER_CONTINUE;
}

void key(Display* display, KeySym sym, bool down) {
  XTestFakeKeyEvent(display, XKeysymToKeycode(display, sym), down ? True : False, CurrentTime);
  XFlush(display);
}

void press(Display* display, std::initializer_list<KeySym> keys) {
  for (KeySym k : keys) key(display, k, true);
  for (auto it = std::rbegin(keys); it != std::rend(keys); ++it) key(display, *it, false);
}

TEST(GtkGlobalShortcut, TheDefaultOpensTheRingTheKillSwitchReleasesItAHeldKeyIsOnePress) {
  test::TempDir dir;
  ASSERT_TRUE(observability::set_log_path(dir / "events.log"));
  auto ring = std::make_shared<test::RingDouble>();
  ring->gate_open = true;
  std::atomic<framework::App*> running{nullptr};
  GtkHarness harness;
  AppRun run;
  test::conformance::run_app(
      harness,
      [&](framework::Builder& builder) {
        builder.manage<app_lifecycle::ChoiceRingController>(ring);
        framework::Plugins plugins;
        plugins.global_shortcut_handler = [&running](const framework::Shortcut& shortcut,
                                                     framework::GlobalShortcuts::State state) {
          if (framework::App* app = running.load()) global_shortcut_handler(*app, shortcut, state);
        };
        builder.plugins(std::move(plugins));
      },
      [&](framework::App& app) {
        running = &app;
        // Counted before the grabs exist, so this filter sees the key events before theirs.
        Presses presses;
        ASSERT_TRUE(app.on_loop([&] {
          presses.keycode = XKeysymToKeycode(GDK_DISPLAY_XDISPLAY(gdk_display_get_default()), XK_k);
          gdk_window_add_filter(gdk_get_default_root_window(), count_presses, &presses);
        }));
        ASSERT_TRUE(try_register_global_shortcut(app, kDefaultShortcut));
        ASSERT_TRUE(try_register_global_shortcut(app, kKillSwitch));
        Display* display = XOpenDisplay(nullptr);
        ASSERT_NE(display, nullptr);
        press(display, {XK_Control_L, XK_k});
        EXPECT_TRUE(test::eventually([&] { return ring->from_cursor().size() == 1; }, kWait));
        press(display, {XK_Control_L, XK_Alt_L, XK_Shift_L, XK_k});
        EXPECT_TRUE(test::eventually([&] { return ring->releases().size() == 1; }, kWait));
        EXPECT_EQ(ring->releases(), std::vector<std::string>{"kill-switch"});

        // Held until the server has repeated it.
        XAutoRepeatOn(display);
        XkbSetAutoRepeatRate(display, XkbUseCoreKbd, 30, 10);
        const int before = presses.count.load();
        key(display, XK_Control_L, true);
        key(display, XK_k, true);
        EXPECT_TRUE(test::eventually([&] { return presses.count.load() >= before + 4; }, kWait))
            << "no auto-repeat";
        key(display, XK_k, false);
        key(display, XK_Control_L, false);
        // The kill switch again, heard after every event before it.
        press(display, {XK_Control_L, XK_Alt_L, XK_Shift_L, XK_k});
        EXPECT_TRUE(test::eventually([&] { return ring->releases().size() == 2; }, kWait));
        EXPECT_EQ(ring->from_cursor(),
                  (std::vector<std::string>{"global-shortcut", "global-shortcut"}));
        ASSERT_TRUE(app.on_loop([&] {
          gdk_window_remove_filter(gdk_get_default_root_window(), count_presses, &presses);
        }));
        XCloseDisplay(display);
      },
      run);
}

// X11 grabs Command as Control: a stored shortcut written with Control on the kill switch's keys
// is refused at start-up, and those keys go on releasing the ring instead of opening it.
TEST(GtkGlobalShortcut, AStoredShortcutOnTheKillSwitchsKeysCannotTakeItsGrab) {
  test::TempDir dir;
  ASSERT_TRUE(observability::set_log_path(dir / "events.log"));
  auto ring = std::make_shared<test::RingDouble>();
  ring->gate_open = true;
  // The retry pauses wait for a clock nobody moves: the test sees the first attempts only.
  auto executor = std::make_shared<base::Executor>([] {
    base::ExecutorOptions options;
    options.clock = std::make_shared<base::ManualClock>();
    return options;
  }());
  std::atomic<framework::App*> running{nullptr};
  GtkHarness harness;
  AppRun run;
  test::conformance::run_app(
      harness,
      [&](framework::Builder& builder) {
        builder.manage<app_lifecycle::ChoiceRingController>(ring);
        builder.executor(executor);
        framework::Plugins plugins;
        plugins.global_shortcut_handler = [&running](const framework::Shortcut& shortcut,
                                                     framework::GlobalShortcuts::State state) {
          if (framework::App* app = running.load()) global_shortcut_handler(*app, shortcut, state);
        };
        builder.plugins(std::move(plugins));
      },
      [&](framework::App& app) {
        running = &app;
        register_startup_shortcuts(app, "Control+Alt+Shift+K");
        auto logged = [&] {
          return test::events_with_prefix(dir / "events.log", "global_shortcut.");
        };
        ASSERT_TRUE(test::eventually([&] { return logged().size() == 2; }, kWait));
        EXPECT_EQ(logged()[0].first, "global_shortcut.registered");
        EXPECT_EQ(logged()[0].second["accelerator"], std::string(kKillSwitch));
        EXPECT_EQ(logged()[1].first, "global_shortcut.retry_scheduled");
        EXPECT_EQ(logged()[1].second["error"],
                  "failed to register Control+Alt+Shift+K: this shortcut is reserved for emergency "
                  "Ring recovery");
        Display* display = XOpenDisplay(nullptr);
        ASSERT_NE(display, nullptr);
        press(display, {XK_Control_L, XK_Alt_L, XK_Shift_L, XK_k});
        EXPECT_TRUE(test::eventually([&] { return ring->releases().size() == 1; }, kWait));
        EXPECT_EQ(ring->releases(), std::vector<std::string>{"kill-switch"});
        EXPECT_TRUE(ring->from_cursor().empty());
        XCloseDisplay(display);
      },
      run);
  executor->shutdown();
}

}  // namespace
}  // namespace vessa::system_commands
