// A Choice Ring session on the real desktop: a middle click over a host window opens the ring
// centred on the host's monitor and the ring page hears "ring:show"; the page's health report
// starts the capture, which hides the cursor over the ring and turns the next left click into
// "ring:confirm" that never reaches the host; the page's `ring_deactivate` gives the cursor back.
// A click on the docked icon brings the main window out of the icon and opens the ring when the
// main window shows the front page, else shows the main window.
#include "choice_ring/gtk/ring_rig.hpp"

// After the harness (through the rig): Xlib's macros are gone by then.
#include "native_docked_surface/docked_icon_gtk.hpp"
#include "native_x11/screen.hpp"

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

}  // namespace
}  // namespace vessa::test::conformance
