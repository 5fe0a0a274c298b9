// A Choice Ring session on the real desktop: a middle click over a host window opens the ring
// centred on the host's monitor and the ring page hears "ring:show"; the page's health report
// starts the capture, which hides the cursor over the ring and turns the next left click into
// "ring:confirm" that never reaches the host; the page's `ring_deactivate` gives the cursor back.
// A click on the docked icon brings the main window out of the icon and opens the ring when the
// main window shows the front page, else shows the main window. On a screen GTK scales by 2 the
// monitor, the trigger, the parked cursor, the moves and the ring window all speak points.
#include <stdlib.h>

#include "choice_ring/gtk/ring_rig.hpp"

// After the harness (through the rig): Xlib's macros are gone by then.
#include "base/env.hpp"
#include "native_docked_surface/docked_icon_gtk.hpp"
#include "native_x11/screen.hpp"
#include "ring_window/ring_window.hpp"
#include "windowing/commands/commands.hpp"

namespace vessa::test::conformance {
namespace {

using native::test::kPremierePid;
using native::test::Screen;
using RingOnX11 = X11RingRig;

std::size_t count(const json& page, const char* list) {
  return page.is_object() && page[list].is_array() ? page[list].size() : 0;
}

TEST_F(RingOnX11, AMiddleClickOverTheHostOpensTheRingWhoseCaptureKeepsTheClicks) {
  run([&](App& app) {
    Screen screen;
    ASSERT_TRUE(screen.open());
    const ::Window premiere =
        screen.open_window("com.adobe.PremierePro", kPremierePid, 400, 0, 500, 800);
    auto monitors = harness_.system_monitors();
    ASSERT_EQ(monitors.size(), 1u);
    const auto area = framework::logical_bounds(monitors[0]);
    const double centre_x = area.x + area.width / 2;
    const double centre_y = area.y + area.height / 2;

    screen.move_to(600, 300);
    screen.click(Button2);
    ASSERT_TRUE(ring_page_until([](const json& page) { return count(page, "shows") == 1; }))
        << "the trigger over the host never opened the ring";
    const json show = ring_page()["shows"][0];
    EXPECT_EQ(show["screenCenterX"], centre_x);
    EXPECT_EQ(show["screenCenterY"], centre_y);
    EXPECT_EQ(show["assignMode"], false);
    auto ring = app.get_window("choice-ring");
    ASSERT_TRUE(ring);
    auto at = ring->outer_position();
    auto size = ring->outer_size();
    ASSERT_TRUE(at && size);
    EXPECT_NEAR(at->x + size->width / 2.0, centre_x * framework::logical_scale(monitors[0]), 1)
        << "ring window x";
    EXPECT_NEAR(at->y + size->height / 2.0, centre_y * framework::logical_scale(monitors[0]), 1)
        << "ring window y";

    // The page's health report for the show starts the capture.
    EXPECT_TRUE(eventually([&] { return cursor_hidden() == std::optional<bool>(true); }, kWait))
        << "the cursor stayed visible over the ring";
    // The capture is confirmed after the cursor is hidden and the pointer taken.
    ASSERT_TRUE(eventually([&] { return session(app).native_capture_started; }, kWait));

    screen.click(Button1);
    EXPECT_TRUE(ring_page_until([](const json& page) {
      return page.is_object() && page["confirms"] == 1;
    })) << "the left click never reached the ring page";

    auto closed = harness_.page_value("choice-ring", "__VESSA__.core.invoke('ring_deactivate')");
    ASSERT_TRUE(closed) << "ring_deactivate was refused";
    EXPECT_EQ((*closed)["state"], "Idle");
    EXPECT_TRUE(eventually([&] { return cursor_hidden() == std::optional<bool>(false); }, kWait))
        << "the cursor was not given back";
    EXPECT_EQ(ring_page()["hides"], json::array({nullptr}));
    EXPECT_FALSE(ring->is_visible().value_or(true));
    // Neither the trigger nor the captured click reached the host; the next click does.
    EXPECT_EQ(screen.buttons_before_a_left_click(premiere), std::vector<std::string>{});
    EXPECT_EQ(ring_page()["confirms"], 1) << "a click after the session reached the ring";
  });
}

TEST_F(RingOnX11, AClickOnTheDockedIconRestoresTheMainWindowAndOpensTheRingOrTheMainWindow) {
  run([&](App& app) {
    Screen screen;
    ASSERT_TRUE(screen.open());
    framework::WindowOptions options = window_options("main", "index.html");
    options.url = framework::PageUrl::remote(front());
    options.visible = false;
    auto main = app.create_window(options);
    ASSERT_TRUE(main) << main.error();
    ASSERT_TRUE(harness_.wait_page("main", front()));

    struct Row {
      const char* name;
      std::string main_page;
      bool opens_ring;
    };
    const Row rows[] = {
        {"the main window on the front page", front(), true},
        {"the main window on another page", origin() + "/io.kestro/elsewhere", false},
    };
    std::size_t shows = 0;
    for (const Row& row : rows) {
      SCOPED_TRACE(row.name);
      if (row.main_page != front()) {
        ASSERT_TRUE(main->navigate(row.main_page));
        ASSERT_TRUE(harness_.wait_page("main", row.main_page));
      }
      // Nested: the main window hidden into the icon on the left.
      ASSERT_TRUE(main->hide());
      const native::IconBounds icon{200, 200, 76, 76};
      ASSERT_TRUE(platform_->start_docked_icon(icon));
      expect_unfocusable_docked_icon(harness_);
      {
        auto controller =
            *app.state<choice_ring::docked_icon::SharedDockedIconController>()->lock();
        auto generation = controller->begin_nest(icon);
        ASSERT_TRUE(generation) << generation.error();
        ASSERT_TRUE(controller->finish_nest(*generation));
      }
      (*app.state<app_lifecycle::DesktopState>()->lock())->docked_icon_active = true;

      // A new press must be seen: the page's mark of the previous row is cleared.
      ASSERT_TRUE(harness_.page_value("docked-icon", "(window.__clicked = false, true)"));
      click_docked_icon(
          harness_, [&](int x, int y) { screen.move_to(x, y); }, [&] { screen.click(Button1); });

      EXPECT_TRUE(eventually(
          [&] {
            auto controller =
                app.state<choice_ring::docked_icon::SharedDockedIconController>()->lock();
            return controller &&
                   (*controller)->state() == choice_ring::docked_icon::IconState::MainWindow;
          },
          kWait))
          << "the icon was not restored";
      auto docked_icon = app.get_window("docked-icon");
      ASSERT_TRUE(docked_icon);
      EXPECT_FALSE(docked_icon->is_visible().value_or(true)) << "the icon stayed on the screen";
      EXPECT_TRUE(eventually(
          [&] { return !(*app.state<app_lifecycle::DesktopState>()->lock())->docked_icon_active; },
          kWait));
      if (row.opens_ring) {
        ++shows;
        EXPECT_TRUE(ring_page_until([&](const json& page) {
          return count(page, "shows") == shows;
        })) << "the ring did not open";
        EXPECT_FALSE(main->is_visible().value_or(true));
        auto closed =
            harness_.page_value("choice-ring", "__VESSA__.core.invoke('ring_deactivate')");
        ASSERT_TRUE(closed) << "ring_deactivate was refused";
      } else {
        EXPECT_TRUE(eventually([&] { return main->is_visible().value_or(false); }, kWait))
            << "the main window was not shown";
        EXPECT_EQ(count(ring_page(), "shows"), shows) << "the ring opened";
      }
    }
  });
}

// The unscaled screen's 1280 × 1024 points at twice the pixels: the virtual display of these
// cases is 2560 × 2048 (tests/choice_ring/gtk/CMakeLists.txt) and GTK and the X11 desktop both
// read GDK_SCALE when they start. Xvfb gives GDK one monitor, so the monitor is chosen among one.
class RingOnScaledGtk : public X11RingRig {
 protected:
  void SetUp() override {
    // GTK reads the process's own environment when it opens the display, the X11 desktop the
    // shell's view of it. No other thread runs yet; the value stays for the case's process.
    ::setenv("GDK_SCALE", "2", 1);  // NOLINT(concurrency-mt-unsafe)
    scale_.set("GDK_SCALE", "2");
    X11RingRig::SetUp();
  }

 private:
  base::env::ScopedOverride scale_;
};

TEST_F(RingOnScaledGtk, TheMonitorTheWarpTheMovesAndTheRingWindowAreInPoints) {
  run([&](App& app) {
    Screen screen;
    ASSERT_TRUE(screen.open());
    auto monitors = app.available_monitors();
    ASSERT_TRUE(monitors) << monitors.error();
    ASSERT_EQ(monitors->size(), 1u);
    const framework::Monitor monitor = monitors->front();
    ASSERT_EQ(framework::logical_scale(monitor), 2)
        << "GTK started before GDK_SCALE was set: each case needs a process of its own";
    ASSERT_EQ(framework::logical_bounds(monitor), (framework::LogicalRect{0, 0, 1280, 1024}))
        << "the case's virtual display is not 2560 x 2048";
    // The host on the right half, in device pixels.
    const ::Window premiere =
        screen.open_window("com.adobe.PremierePro", kPremierePid, 800, 0, 1000, 1600);

    // The monitor under the cursor: the toolkit answers the device pixel the server has, which
    // lies inside the monitor's physical rectangle and outside its logical one; the native
    // platform answers the same point in points.
    screen.move_to(1800, 1400);
    EXPECT_TRUE(eventually([&] {
      auto at = app.cursor_position();
      return at && *at == framework::PhysicalPoint{1800, 1400};
    }));
    auto active = windowing::commands::active_monitor(app);
    ASSERT_TRUE(active) << active.error();
    EXPECT_EQ(*active, monitor);
    auto cursor = platform_->current_cursor_position();
    ASSERT_TRUE(cursor) << cursor.error();
    EXPECT_EQ(*cursor, std::pair(900.0, 700.0));
    auto nearest = ring_window::monitor_nearest_native_point(app, cursor->first, cursor->second);
    ASSERT_TRUE(nearest) << nearest.error();
    EXPECT_EQ(*nearest, monitor);

    // The trigger over the host opens the ring at the monitor's centre in points, and its window
    // is 800 points square around it: (240, 112) points, twice that on the server.
    screen.move_to(1200, 600);
    screen.click(Button2);
    ASSERT_TRUE(ring_page_until([](const json& page) { return count(page, "shows") == 1; }))
        << "the trigger over the host never opened the ring";
    const json show = ring_page()["shows"][0];
    EXPECT_EQ(show["screenCenterX"], 640);
    EXPECT_EQ(show["screenCenterY"], 512);
    EXPECT_TRUE(eventually([&] {
      return screen.window_titled(kRingTitle) == std::vector<int>{480, 224, 1600, 1600};
    })) << fmt::format("{}", fmt::join(screen.window_titled(kRingTitle), ", "));
    auto ring = app.get_window("choice-ring");
    ASSERT_TRUE(ring);
    auto at = ring->outer_position();
    auto size = ring->outer_size();
    ASSERT_TRUE(at && size);
    EXPECT_EQ(*at, (framework::PhysicalPoint{480, 224}));
    EXPECT_EQ(size->width, 1600);
    EXPECT_EQ(size->height, 1600);

    // The capture parks the hidden cursor on the centre's device pixel.
    EXPECT_TRUE(eventually([&] { return cursor_hidden() == std::optional<bool>(true); }, kWait))
        << "the cursor stayed visible over the ring";
    ASSERT_TRUE(eventually([&] { return session(app).native_capture_started; }, kWait));
    EXPECT_TRUE(eventually([&] { return screen.pointer() == std::pair(1280, 1024); }))
        << screen.pointer().first << ", " << screen.pointer().second;

    // Device deltas reach the page halved, and the virtual cursor stops 320 points out.
    struct Move {
      int dx;    // device pixels
      double x;  // the virtual cursor the page hears, points
    };
    const Move moves[] = {{20, 650}, {600, 950}, {40, 960}};
    for (const Move& move : moves) {
      screen.move_by(move.dx, 0);
      const json heard{{"screenX", move.x}, {"screenY", 512}};
      EXPECT_TRUE(ring_page_until([&](const json& page) {
        return count(page, "moves") > 0 && page["moves"].back() == heard;
      })) << move.dx
          << ": " << ring_page()["moves"].dump();
    }

    screen.click(Button1);
    EXPECT_TRUE(ring_page_until([](const json& page) {
      return page.is_object() && page["confirms"] == 1;
    })) << "the left click never reached the ring page";
    auto closed = harness_.page_value("choice-ring", "__VESSA__.core.invoke('ring_deactivate')");
    ASSERT_TRUE(closed) << "ring_deactivate was refused";
    EXPECT_TRUE(eventually([&] { return cursor_hidden() == std::optional<bool>(false); }, kWait));
    EXPECT_EQ(screen.buttons_before_a_left_click(premiere), std::vector<std::string>{});
  });
}

}  // namespace
}  // namespace vessa::test::conformance
