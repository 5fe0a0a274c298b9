/*
 * Turns the launcher's choice and the connectivity result into a window, using the builders kept
 * in the app state, the launcher and the splash. The two shorter overloads only fill in the front
 * URL or wrap a fixed kind, so the last one holds the whole sequence: ring window, choice, ring
 * gate, then one branch per kind. A failed step returns its error at once and does not undo the
 * steps before it.
 */
#include "app_lifecycle/startup_windows.hpp"

#include <algorithm>

#include "app_lifecycle/seams.hpp"
#include "launch_flags/launch_flags.hpp"
#include "splash/splash.hpp"

namespace vessa::app_lifecycle {

bool show_startup_windows(const std::vector<std::string>& process_args) {
  return std::find(process_args.begin(), process_args.end(), "--autostart") == process_args.end();
}

Result<bool> open_startup_windows(framework::App& app, launcher::LauncherKind kind,
                                  bool front_online, bool show) {
  return open_startup_windows(app, kind, front_online, show, launcher::front_url());
}

Result<bool> open_startup_windows(framework::App& app, launcher::LauncherKind kind,
                                  bool front_online, bool show, const std::string& front) {
  return open_startup_windows(
      app, [kind] { return kind; }, front_online, show, front);
}

Result<bool> open_startup_windows(framework::App& app,
                                  const std::function<launcher::LauncherKind()>& choose_kind,
                                  bool front_online, bool show, const std::string& front) {
  using launcher::LauncherKind;
  auto builders = app.state<MainWindowBuilders>();
  if (!builders) return fail("main window builder is not available");
  if (front_online) {
    if (auto ring = builders->ensure_choice_ring_window(app, front); !ring)
      return fail(ring.error());
  }
  const LauncherKind kind = choose_kind();
  // The gate is closed in every case but one: main while offline, which leaves it as it was. A
  // missing controller is not an error, unlike missing builders.
  if (!(kind == LauncherKind::Main && !front_online)) {
    if (auto ring = app.state<ChoiceRingController>()) ring->set_ring_activation_ready(app, false);
  }
  // Shared by the main and migration branches when the front is offline. False here means only
  // that the online main path was not taken; the window did open.
  auto offline_main = [&]() -> Result<bool> {
    if (auto main = builders->ensure_main_window_at(app, show, "offline.html"); !main) {
      return fail(main.error());
    }
    return false;
  };
  switch (kind) {
    case LauncherKind::Main: {
      if (!front_online) return offline_main();
      // The main window is built hidden below, so the caller's `show` would be lost without this
      // flag. It is set before the splash and the window exist.
      launch_flags::set_flag(launch_flags::REVEAL_MAIN_AFTER_RESOURCES, show);
      if (auto resource = splash::create_resource(app, front, show); !resource) {
        return fail(resource.error());
      }
      if (auto main = builders->ensure_main_window(app, false); !main) return fail(main.error());
      // Closed only once the main window exists; if building it fails, the function has already
      // returned and the splash is not closed here.
      splash::close(app);
      return true;
    }
    case LauncherKind::MigrationSetup: {
      if (!front_online) return offline_main();
      auto url = launcher::route_url(front, "/migration-setup");
      if (!url) return fail(url.error());
      auto window = launcher::build_window(app, "migration-setup", "Kestro Migration Setup",
                                           framework::PageUrl::remote(*url), "migration-setup",
                                           launcher::LauncherWindowStyle::Frameless);
      if (!window) return fail(window.error());
      return false;
    }
    case LauncherKind::Onboarding: {
      // The page is built into the app, so this branch does not depend on `front_online`.
      auto window = launcher::build_window(app, "onboarding", "Kestro Onboarding",
                                           framework::PageUrl::app("offline.onboarding.html"),
                                           "onboarding", launcher::LauncherWindowStyle::Frameless);
      if (!window) return fail(window.error());
      return false;
    }
    case LauncherKind::Announcement: {
      if (!front_online) {
        if (auto window = launcher::show_offline_announcement(app); !window) {
          return fail(window.error());
        }
        return false;
      }
      if (auto window = launcher::show_announcement(app, front, "/announcement/new", false);
          !window) {
        return fail(window.error());
      }
      // Recorded only after the window has opened, so a failed opening does not use up the
      // announcement. The offline branch returns before this step. If recording fails, the result
      // is an error although the window is open.
      if (auto seen = launcher::mark_startup_announcement_seen(); !seen) return fail(seen.error());
      return false;
    }
  }
  return false;
}

}  // namespace vessa::app_lifecycle
