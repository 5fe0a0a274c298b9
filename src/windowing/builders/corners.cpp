/*
 * Rounds the main window by handing a callback to the toolkit and doing the layer work inside it.
 * The returned status covers only the hand-over: a failure of the rounding itself goes to standard
 * error, and the caller still gets success.
 */
#include "windowing/builders/corners.hpp"

#include <cstdio>
#include <string>

#include <fmt/format.h>

namespace vessa::windowing::corners {

Status apply_main_window_corner_style(const framework::Window& window) {
  auto scheduled = window.with_native_window([](framework::NativeWindow* native) {
    if (auto rounded = round_macos_window(native); !rounded) {
      const std::string line =
          fmt::format("[window] failed to round the macOS main window: {}\n", rounded.error());
      std::fputs(line.c_str(), stderr);
      std::fflush(stderr);
    }
  });
  if (!scheduled) {
    return fail(fmt::format("failed to schedule macOS main-window styling: {}", scheduled.error()));
  }
  return ok();
}

Status round_macos_window(framework::NativeWindow* window) {
  if (!window) return fail("Vessa returned a null NSWindow");
  framework::NativeView* view = window->content_view();
  if (!view) return fail("the macOS main window has no content view");
  // Asked for before layer() is read, since an AppKit view need not have a layer until it wants
  // one.
  view->set_wants_layer(true);
  framework::NativeLayer* layer = view->layer();
  if (!layer) return fail("the macOS main-window content view has no layer");
  layer->set_corner_radius(kMainWindowCornerRadius);
  // The radius alone does not cut off child content; masking does.
  layer->set_masks_to_bounds(true);
  return ok();
}

}  // namespace vessa::windowing::corners
