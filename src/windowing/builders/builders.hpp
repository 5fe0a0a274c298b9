#pragma once

// The shell's two front windows: "main", which shows the maker's web front, and "choice-ring",
// which draws the Choice Ring. Each is built once, hidden, and found again by label afterwards;
// the handlers installed at creation keep the rest of the shell in step with them.
//
// Main window ("main"): title "Kestro", 800 × 600 (at least 320 × 320), placed in the middle of
// the primary monitor's work area (computed here from the monitor's figures; the window manager
// centres it only when no monitor can be read), transparent on the colour (9, 9, 11, 0), without
// decorations, user agent "Kestro/2.4.0 - MacOS - full", the preload bridge of mode "full" in its
// top frame, no background throttling (a hidden page keeps its timers and animations running);
// its content view rounded to 16 points. Left to the toolkit, which has no way to say them: the
// window effect (the "menu" vibrancy behind the window: GTK 3 draws no blur behind a window), the
// shadow (GTK draws one only around a frame it decorates itself, and this window has none),
// first-mouse clicks (whether a click that activates a window reaches it is the X11 window
// manager's choice) and the HTTPS form of the framework's schemes (WebKitGTK serves the
// framework's pages on their own scheme and cannot take over "https" for them).
//   - Every page load start: "[renderer] main page load started", a new item-cache document
//     lease, the main-ready flag of the navigation hand-off cleared. Every finished load:
//     "[renderer] main page load finished", then "electron:window-shown" {"source": "vessa"}
//     ("[Launch] failed to emit window-shown event: {}" when that fails).
//   - A close request is always held back; the first one while the shell runs (quit state 0 → 1)
//     hides every window for the quit and exits with status 0. Destroyed: the lease is revoked.
//   - Focus: "electron:onViewActivate" / "electron:onViewDesactivate" (null) to every page
//     ("[window] failed to emit focus event: {}"); a loss of focus applies the blur rule unless
//     the window shows the built-in offline page.
//
// Choice Ring window ("choice-ring"): title "Kestro Choice Ring", 800 × 800, transparent, without
// decorations, always on top, neither resizable, minimisable nor maximisable, user agent
// "Kestro/2.4.0 - MacOS - choice-ring", the preload bridge of mode "ring"; visible on every
// workspace. A navigation of its page releases the ring ("renderer-navigation") and forgets the
// renderer's readiness; a close request is held back and releases the ring
// ("window-close-requested"); its end releases it ("window-destroyed"); a focus loss releases it
// ("focus-lost") 2 s later unless the same session is no longer open or the window has the focus
// again by then.
//
// Error texts:
//   "invalid FRONT_URL: {}"                         ensure_main_window, the URL parser's text
//   "failed to create main window: {}"              the framework's text
//   "ring renderer state poisoned"                  ensure_choice_ring_window
//   "invalid Choice Ring URL: {}"                   the URL parser's text
//   "failed to create Choice Ring window: {}"       the framework's text
//   "failed to show Choice Ring on every Space: {}" the window stays, without its event handler
// and the framework's own texts of a failed show, hide or focus.
//
// Standard error (never the event log):
//   "[window] failed to apply main-window corner styling: {}"  (with "failed to schedule macOS
//                                                              main-window styling: {}")
//   "[window] failed to round the macOS main window: {}"
//   "[window] desktop state poisoned on blur"
//   "[window] failed to hide main window on blur: {}"
//   "[native] failed to nest main window on blur: {}"

#include <cstdint>
#include <string>
#include <string_view>

#include "app_lifecycle/seams.hpp"
#include "base/result.hpp"
#include "framework/app.hpp"

namespace vessa::windowing::builders {

// What the window builders need of the Choice Ring session and its renderer state; the session
// implements it and the application registers it (`App::manage`). Each call takes one lock and
// never calls into the framework.
class RingWindowSession {
 public:
  enum class Phase { idle, active, deactivating };
  struct Session {
    Phase phase = Phase::idle;
    std::uint64_t generation = 0;
  };

  virtual ~RingWindowSession() = default;
  // The renderer state: ready flag cleared, buffered "ring:show" payload dropped; "ring renderer
  // state poisoned" and nothing changed when its lock is poisoned.
  virtual Status reset_renderer() = 0;
  // The session: `renderer_ready` cleared, and `healthy` too while Active; nothing when its lock
  // is poisoned.
  virtual void forget_renderer_ready() = 0;
  // The session's phase and generation; the poisoned text when its lock is poisoned.
  virtual Result<Session> session() = 0;
};

// Nests the main window into the docked icon (docked mode's road, with the registered docked icon
// controller and native platform); registered by docked mode.
class MainWindowNest {
 public:
  virtual ~MainWindowNest() = default;
  virtual Status nest_main_window(framework::App& app) = 0;
};

// The "main" window at `FRONT_URL` (when set and valid Unicode, used as it is), else at the
// compiled default front.
Result<framework::Window> ensure_main_window(framework::App& app, bool show);

// The "main" window, built at `page` when missing (hidden). Then: `show` shows it and gives it
// the focus unless it shows the offline page; an existing one is hidden when not `show`.
// The item-cache runtime and the navigation hand-off state must be registered before (their
// absence stops the process).
Result<framework::Window> ensure_main_window_at(framework::App& app, const framework::PageUrl& page,
                                                bool show);

// The blur rule: nothing while quitting, while a ring session is open (or its lock poisoned) or
// while pinned; docked mode nests the window, otherwise it is hidden.
void handle_main_window_blur(framework::App& app, const framework::Window& main);

// The window shows the built-in offline page: a trusted local renderer URL whose path ends in
// "/offline.html". An unreadable URL counts as not.
bool window_is_local_offline(const framework::Window& window);

// The "choice-ring" window at "{front without its trailing slashes}/local-zerka/choice-ring";
// an existing one is returned untouched. Requires a registered `RingWindowSession` (its absence
// stops the process); releases go through the lifecycle's `ChoiceRingController`.
Result<framework::Window> ensure_choice_ring_window(framework::App& app, std::string_view front);

// The builders as the launch lifecycle calls them.
class WindowBuilders final : public app_lifecycle::MainWindowBuilders {
 public:
  Result<framework::Window> ensure_main_window(framework::App& app, bool show) override;
  Result<framework::Window> ensure_choice_ring_window(framework::App& app,
                                                      const std::string& front_url) override;
  Result<framework::Window> ensure_main_window_at(framework::App& app, bool show,
                                                  const std::string& page) override;
};

}  // namespace vessa::windowing::builders
