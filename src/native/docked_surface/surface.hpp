#pragma once

// The native driver of the "docked-icon" window (76 × 76 points, the built-in page
// "docked-icon.html"): it places, shows and hides the window, runs the travel between the main
// window's rectangle and the icon's place, follows a drag and settles the drop at the nearer edge
// of the monitor's work area, and tells the page how to draw itself ("docked-icon:state").
//
// Every operation runs on the application loop thread (a caller elsewhere waits for it there),
// and so does every travel frame: the animation guard is only ever taken on that thread.

#include <memory>

#include "base/result.hpp"
#include "native/docked_surface/state.hpp"
#include "native/platform.hpp"

namespace vessa::native::docked_surface {

inline constexpr int kTravelFrames = 14;
inline constexpr auto kFramePeriod = std::chrono::milliseconds(16);
inline constexpr auto kNestHold = std::chrono::milliseconds(900);
inline constexpr auto kDropHold = std::chrono::milliseconds(1200);

// One travel, frames 1 to 14 (the first at once, then 16 ms apart), each placing the window at
// start + e × (end − start), e = 1 − (1 − k / 14)³, under the guard and only while the generation
// is still `own`. At the end, still its own: a restore hides the window; a nest without an error
// enters the docked pose (0.9 s, reveal 1.0); then DockedIconAnimationFinished. A superseded
// travel ends silently.
void docked_icon_animation_task(Shared shared, std::uint64_t own, IconBounds start, IconBounds end,
                                DockedIconOperation operation);

class DockedIconSurface final : public DockedSurface {
 public:
  // Over an existing window; the state and guard are fresh. Nothing runs until an operation.
  // `made_window`: the window was made for the surface, and goes with a discarded one.
  DockedIconSurface(framework::App& app, framework::Window window, NativeEventDispatcher events,
                    std::shared_ptr<base::TimerClock> clock, bool made_window = false);
  ~DockedIconSurface() override;
  DockedIconSurface(const DockedIconSurface&) = delete;
  DockedIconSurface& operator=(const DockedIconSurface&) = delete;

  // Refused with "docked icon bounds must be finite and positive", "docked icon bounds lie
  // outside the desktop's coordinate range", "docked icon animation guard poisoned", or a window
  // error.
  Status start_docked_icon(const IconBounds& bounds) override;
  Status restore_docked_icon() override { return hide(); }
  Status start_docked_nest(const IconBounds& from, const IconBounds& to) override {
    return animate(DockedIconOperation::Nest, from, to);
  }
  Status start_docked_restore(const IconBounds& from, const IconBounds& to) override {
    return animate(DockedIconOperation::Restore, from, to);
  }
  void cancel_animation() override;
  // "docked icon pointer coordinates must be finite", "docked icon pointer coordinates lie
  // outside the desktop's coordinate range".
  Status move_during_drag(double x, double y) override;
  // "no monitor contains the docked icon" when neither the window nor the point has a monitor.
  Status finish_drag(double x, double y) override;
  Status hide() override;
  // Ends the loop and the travels (nothing more is scheduled) and closes a window it made.
  void discard() override;

  Status animate(DockedIconOperation operation, const IconBounds& from, const IconBounds& to);
  const Shared& shared() const { return shared_; }

 private:
  // Runs `body` on the loop thread and answers its status, or the loop's error.
  Status on_loop(const std::function<Status()>& body);
  Status hide_surface();

  Shared shared_;
  bool made_window_ = false;
};

// What the platform's construction needs for the surface: the clock of poses, frames and the
// proximity loop (the steady clock when null).
struct SurfaceOptions {
  std::shared_ptr<base::TimerClock> clock;
};

// Reuses the window "docked-icon" or creates it (76 × 76, hidden, transparent, undecorated, not
// resizable, minimisable, maximisable or closable, always on top, not focused, on
// "docked-icon.html"), makes it not focusable and click-through ("failed to configure docked icon
// presentation: {}") and visible on every workspace ("failed to show docked icon on every Space:
// {}"), builds the surface over it and starts its proximity loop.
DockedSurfaceFactory make_factory(SurfaceOptions options = {});

}  // namespace vessa::native::docked_surface
