// The docked icon on the real desktop backend: shown and clicked, it never takes the focus from
// the window that has it.
#include <gtest/gtest.h>

#include "framework/conformance/gtk_harness.hpp"
#include "native/docked_surface/surface.hpp"
#include "native/queue.hpp"
#include "native_docked_surface/docked_icon_gtk.hpp"

// The harness took Xlib's type macros away for the project's own names; XTest needs them back.
// clang-format off
#define Bool int
#define Status int
#include <X11/extensions/XTest.h>
#undef Status
#undef Bool
// clang-format on

namespace vessa::test::conformance {
namespace {

// Pointer moves and clicks as the user makes them, through the X server.
class Pointer {
 public:
  Pointer() : display_(XOpenDisplay(nullptr)) {}
  ~Pointer() {
    if (display_) XCloseDisplay(display_);
  }
  bool ok() const { return display_ != nullptr; }
  void move(int x, int y) {
    XTestFakeMotionEvent(display_, -1, x, y, CurrentTime);
    XSync(display_, False);
  }
  void click() {
    XTestFakeButtonEvent(display_, 1, True, CurrentTime);
    XTestFakeButtonEvent(display_, 1, False, CurrentTime);
    XSync(display_, False);
  }

 private:
  Display* display_;
};

TEST(GtkDockedIcon, NeverTakesTheFocus) {
  GtkHarness harness;
  AppRun run;
  run_app(
      harness, nullptr,
      [&](App& app) {
        auto main = open_focused_main(app, harness);
        auto queue = std::make_shared<native::NativeEventQueue>();
        auto made =
            native::docked_surface::make_factory()(app, native::NativeEventDispatcher(queue));
        ASSERT_TRUE(made) << made.error();
        auto& surface = **made;
        ASSERT_TRUE(surface.start_docked_icon({200, 200, 76, 76}));
        expect_unfocusable_docked_icon(harness);
        Pointer pointer;
        ASSERT_TRUE(pointer.ok());
        click_docked_icon(
            harness, [&](int x, int y) { pointer.move(x, y); }, [&] { pointer.click(); });
        EXPECT_TRUE(harness.has_focus("main"));
        EXPECT_FALSE(harness.has_focus("Kestro"));
        surface.cancel_animation();
        made->reset();
      },
      run, {}, /*built_in_pages=*/true);
}

}  // namespace
}  // namespace vessa::test::conformance
