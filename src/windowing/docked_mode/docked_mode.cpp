/*
 * Moves the main window into the docked icon and back. Both directions measure the window, begin a
 * step on the controller, which yields a generation, start the platform's animation and answer
 * with the controller's snapshot. The controller's lock is taken in short scopes and is free while
 * the platform works. The generation goes to cancel_unless with the matching cancel method, which
 * ties an undo to the step that was begun here.
 */
#include "windowing/docked_mode/docked_mode.hpp"

#include <string>

namespace vessa::windowing::docked_mode {
namespace {

using choice_ring::docked_icon::DockedIconController;

Result<nlohmann::json> snapshot(SharedDockedIconController& controller) {
  auto c = controller.lock();
  if (!c) return fail(c.error());
  return (*c)->snapshot();
}

}  // namespace

Result<WindowBounds> native_window_bounds(framework::App& app, const framework::Window& window,
                                          const ActiveMonitor& active) {
  auto position = window.outer_position();
  if (!position) return fail(position.error());
  auto size = window.outer_size();
  if (!size) return fail(size.error());
  auto current = window.current_monitor();
  if (!current) return fail(current.error());
  // Asked for even when the window's own monitor is known, so a failure here fails the whole
  // measurement.
  auto fallback = active(app);
  if (!fallback) return fail(fallback.error());
  // The window's own monitor wins; the fallback serves a window that is on none. The reference
  // points into one of the two locals and is copied into the result before they end.
  const framework::Monitor& monitor = *current ? **current : *fallback;
  const double scale = framework::logical_scale(monitor);
  // Physical pixels become logical units: at a scale of 2, a window at (400, 200) sized 1600 ×
  // 1200 gives (200, 100, 800, 600).
  return WindowBounds{
      {position->x / scale, position->y / scale, size->width / scale, size->height / scale},
      monitor};
}

Result<nlohmann::json> nest_main_window_runtime(framework::App& app,
                                                SharedDockedIconController& controller,
                                                native::NativePlatform& platform,
                                                const docked_geometry::PreloadDispatch& dispatch,
                                                const ActiveMonitor& active) {
  auto main = app.get_window("main");
  if (!main) return fail(std::string(kMainUnavailable));
  auto measured = native_window_bounds(app, *main, active);
  if (!measured) return fail(measured.error());
  // Worked out before the controller is locked, so the store is not queried under the lock.
  const native::IconBounds target = docked_geometry::docked_icon_target(
      choice_ring::docked_icon::monitor_area(measured->monitor), dispatch);
  // The lambda bounds the lock's life: it is released before cancel_unless receives the same
  // controller.
  Result<std::uint64_t> generation = [&]() -> Result<std::uint64_t> {
    auto c = controller.lock();
    if (!c) return fail(c.error());
    return (*c)->begin_nest(target);
  }();
  if (!generation) return fail(generation.error());
  if (auto started = choice_ring::docked_icon::cancel_unless(
          platform.start_docked_nest(measured->rect, target), controller,
          &DockedIconController::cancel_nest, *generation);
      !started)
    return fail(started.error());
  // Hidden only once the animation has started, so a failed start leaves the window on screen.
  if (auto hidden = main->hide(); !hidden) {
    // The window stays on screen: no icon may travel or stand in its place.
    platform.cancel_docked_animation();
    (void)choice_ring::docked_icon::cancel_unless(hidden, controller,
                                                  &DockedIconController::cancel_nest, *generation);
    return fail(hidden.error());
  }
  return snapshot(controller);
}

Result<nlohmann::json> restore_docked_runtime(framework::App& app,
                                              SharedDockedIconController& controller,
                                              native::NativePlatform& platform,
                                              app_lifecycle::DesktopState& desktop,
                                              const ActiveMonitor& active) {
  auto main = app.get_window("main");
  if (!main) return fail(std::string(kMainUnavailable));
  // The measured rectangle is the end of the travel here, where in nesting it was the start.
  auto measured = native_window_bounds(app, *main, active);
  if (!measured) return fail(measured.error());
  struct Began {
    native::IconBounds from;
    std::uint64_t generation;
  };
  // The icon's bounds and the new generation are taken under one lock, so no other holder can move
  // the icon between them. Missing bounds fail before begin_restore, leaving nothing to cancel.
  auto began = [&]() -> Result<Began> {
    auto c = controller.lock();
    if (!c) return fail(c.error());
    if (!(*c)->bounds()) return fail("docked icon restore bounds are unavailable");
    const native::IconBounds from = *(*c)->bounds();
    auto generation = (*c)->begin_restore();
    if (!generation) return fail(generation.error());
    return Began{from, *generation};
  }();
  if (!began) return fail(began.error());
  if (auto started = choice_ring::docked_icon::cancel_unless(
          platform.start_docked_restore(began->from, measured->rect), controller,
          &DockedIconController::cancel_restore, began->generation);
      !started)
    return fail(started.error());
  // Cleared only after the animation has started. A lock that cannot be taken is passed over,
  // because the restore is already under way.
  if (auto flags = desktop.lock()) (*flags)->docked_icon_active = false;
  return snapshot(controller);
}

}  // namespace vessa::windowing::docked_mode
