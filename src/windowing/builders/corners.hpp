#pragma once

// The main window's rounded corners: its content view gets a backing layer rounded to 16 points
// that clips what it holds.

#include "base/result.hpp"
#include "framework/app.hpp"

namespace vessa::windowing::corners {

inline constexpr double kMainWindowCornerRadius = 16.0;

// Queues `round_macos_window` on the window's native object (run later on the loop thread; its
// failure is written "[window] failed to round the macOS main window: {}"). Fails with "failed
// to schedule macOS main-window styling: {}" when it cannot be queued.
Status apply_main_window_corner_style(const framework::Window& window);

// Errors: "Vessa returned a null NSWindow", "the macOS main window has no content view", "the
// macOS main-window content view has no layer"; nothing is changed after the step that failed.
Status round_macos_window(framework::NativeWindow* window);

}  // namespace vessa::windowing::corners
