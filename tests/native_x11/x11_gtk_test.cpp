// The native platform as the shell runs it on Linux: the X11 desktop's tap beside a GTK
// application whose docked icon is a real window. Triggers over the host reach nothing but the
// ring, the capture keeps every click, and the docked icon, shown and clicked, never takes the
// focus from the window that has it.
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "framework/conformance/gtk_harness.hpp"
#include "native/desktop/x11_desktop.hpp"
#include "native/docked_surface/surface.hpp"
#include "native/macos_platform.hpp"
#include "native_docked_surface/docked_icon_gtk.hpp"
#include "native_x11/screen.hpp"

namespace vessa::test::conformance {
namespace {

using native::test::kFinderPid;
using native::test::kPremierePid;
using native::test::Screen;

// What the platform's sink was handed, in order.
class Delivered {
 public:
  native::NativeEventSink sink() {
    return [this](native::NativeEvent event) {
      std::lock_guard lock(mutex_);
      seen_.push_back(native::describe(event));
    };
  }
  // Waits until `last` was delivered; answers everything delivered since the previous call.
  std::vector<std::string> until(const std::string& last) {
    std::vector<std::string> got;
    EXPECT_TRUE(eventually([&] {
      std::lock_guard lock(mutex_);
      return !seen_.empty() && seen_.back() == last;
    })) << "waiting for "
        << last;
    std::lock_guard lock(mutex_);
    return std::exchange(seen_, {});
  }
  std::vector<std::string> take() {
    std::lock_guard lock(mutex_);
    return std::exchange(seen_, {});
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> seen_;
};

TEST(GtkShellOnX11, TriggersAndCaptureReachOnlyTheRingAndTheDockedIconNeverTakesTheFocus) {
  GtkHarness harness;
  AppRun run;
  run_app(
      harness, nullptr,
      [&](App& app) {
        auto focus_stayed = [&](const char* when) {
          EXPECT_TRUE(harness.has_focus("main")) << when;
          EXPECT_FALSE(harness.has_focus("Kestro")) << when;
        };
        auto main = open_focused_main(app, harness);

        Screen screen;
        ASSERT_TRUE(screen.open());
        const ::Window premiere =
            screen.open_window("com.adobe.PremierePro", kPremierePid, 400, 0, 500, 800);
        const ::Window finder =
            screen.open_window("com.apple.finder", kFinderPid, 900, 0, 380, 800);

        auto x11 = native::desktop::make_x11_desktop();
        ASSERT_TRUE(x11) << x11.error();
        native::macos::PlatformOptions options;
        options.ring.desktop = *x11;
        options.docked_surface = native::docked_surface::make_factory();
        auto made = native::macos::MacNativePlatform::create(app, std::move(options));
        ASSERT_TRUE(made) << made.error();
        auto platform = *made;
        Delivered delivered;
        platform->set_event_sink(delivered.sink());

        // The docked icon on the left, clear of the host's window.
        ASSERT_TRUE(platform->start_docked_icon({200, 200, 76, 76}));
        expect_unfocusable_docked_icon(harness);
        focus_stayed("the docked icon shown");

        platform->set_ring_trigger_gate(true);
        auto armed = platform->rearm_ring_hook();
        ASSERT_TRUE(armed) << armed.error();

        struct Row {
          const char* name;
          KeySym modifier;
          unsigned button;
          bool over_host;
        };
        const Row rows[] = {
            {"middle over the host", NoSymbol, Button2, true},
            {"Control+right over the host", XK_Control_L, Button3, true},
            {"middle over Finder", NoSymbol, Button2, false},
            {"Control+right over Finder", XK_Control_L, Button3, false},
        };
        for (const Row& row : rows) {
          const int x = row.over_host ? 600 : 1000;
          screen.move_to(x, 300);
          screen.click(row.button, row.modifier);
          std::vector<std::string> expected;
          if (!row.over_host) {
            expected = {fmt::format("press {}", row.button), fmt::format("release {}", row.button)};
          }
          EXPECT_EQ(screen.buttons_before_a_left_click(row.over_host ? premiere : finder), expected)
              << row.name;
          std::vector<std::string> activation;
          if (row.over_host) activation = {fmt::format("Activate({}, 300)", x)};
          // A trigger is delivered before the left click that follows it is even read back.
          EXPECT_EQ(row.over_host ? delivered.until(activation.back()) : delivered.take(),
                    activation)
              << row.name;
          focus_stayed(row.name);
        }

        screen.move_to(600, 300);
        auto activated = platform->activate_ring(600, 300);
        ASSERT_TRUE(activated) << activated.error();
        screen.move_by(10, 5);
        EXPECT_EQ(delivered.until("MouseMove(610, 305)").back(), "MouseMove(610, 305)");
        screen.click(Button1);
        EXPECT_EQ(delivered.until("Confirm"), std::vector<std::string>{"Confirm"});
        focus_stayed("in capture");
        platform->deactivate_ring();
        EXPECT_EQ(screen.buttons_before_a_left_click(premiere), std::vector<std::string>{})
            << "the capture's click reached the host";

        // Clicked, the docked icon takes the click and leaves the focus where it was.
        click_docked_icon(
            harness, [&](int x, int y) { screen.move_to(x, y); }, [&] { screen.click(Button1); });
        focus_stayed("the docked icon clicked");
        platform.reset();
      },
      run, {}, /*built_in_pages=*/true);
}

}  // namespace
}  // namespace vessa::test::conformance
