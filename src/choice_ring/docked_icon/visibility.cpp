/*
 * Reconciles the docked icon on screen with whether it may currently show. A periodic task runs a
 * pass that reads the controller's state and bounds, asks the platform for the frontmost
 * application and acts only when the verdict differs from the desktop flag docked_icon_active. The
 * controller and desktop locks each end with their own scope, so no platform call runs under
 * either. The flag changes only after the platform call succeeded, so a failed change is tried
 * again on a later pass.
 */
#include <unistd.h>

#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "choice_ring/docked_icon/operations.hpp"
#include "desktop_runtime/desktop_runtime.hpp"

namespace vessa::choice_ring::docked_icon {
namespace {

constexpr std::string_view kAdobePrefix = "com.adobe.";

void print_visibility_failure(std::string_view error) {
  fmt::print(stderr, "[native] failed to update docked icon visibility: {}\n", error);
}

}  // namespace

bool icon_may_show(bool packaged, const native::FrontmostApplication& frontmost,
                   std::int32_t own_pid) {
  if (!packaged) return true;
  if (frontmost.pid >= 1 && frontmost.pid == own_pid) return true;
  // The trailing dot is part of the match: "com.adobe.x" passes, while "com.adobe", nine
  // characters against the prefix's ten, does not.
  return frontmost.bundle_identifier.size() >= kAdobePrefix.size() &&
         std::string_view(frontmost.bundle_identifier).substr(0, kAdobePrefix.size()) ==
             kAdobePrefix;
}

void docked_icon_visibility_pass(const DockedIconParts& parts) {
  std::optional<native::IconBounds> bounds;
  {
    auto controller = parts.controller.lock();
    if (!controller) {
      fmt::print(stderr, "[native] docked icon state poisoned in visibility watcher\n");
      return;
    }
    // A window nested, or travelling either way, is not the watcher's to show or hide.
    if ((*controller)->state() != IconState::Docked) return;
    bounds = (*controller)->bounds();
  }
  auto frontmost = parts.platform.frontmost_app();
  if (!frontmost) {
    fmt::print(stderr, "[native] failed to query frontmost app: {}\n", frontmost.error());
    return;
  }
  const bool may_show = icon_may_show(desktop_runtime::packaged_runtime(), *frontmost,
                                      static_cast<std::int32_t>(::getpid()));
  bool shown = false;
  {
    auto flags = parts.desktop.lock();
    if (!flags) return;
    shown = (*flags)->docked_icon_active;
  }
  if (may_show == shown) return;
  Status changed;
  if (may_show) {
    // Missing bounds become a failed status, so they take the same path as a platform failure:
    // reported below, with the flag left as it was.
    changed = bounds ? parts.platform.start_docked_icon(*bounds)
                     : Status(fail("docked icon bounds are unavailable"));
  } else {
    changed = parts.platform.restore_docked_icon();
  }
  if (!changed) {
    print_visibility_failure(changed.error());
    return;
  }
  if (auto flags = parts.desktop.lock()) (*flags)->docked_icon_active = may_show;
}

base::PeriodicTask start_docked_icon_visibility_watcher(
    framework::App& app, std::shared_ptr<SharedDockedIconController> controller,
    std::shared_ptr<native::NativePlatform> platform,
    std::shared_ptr<app_lifecycle::DesktopState> desktop) {
  // The task keeps only a plain pointer to the application, which must therefore outlive it; the
  // three shared pointers are kept alive by the capture itself.
  framework::App* running = &app;
  return app.executor().every(
      kVisibilityPeriod,
      [running, controller = std::move(controller), platform = std::move(platform),
       desktop = std::move(desktop)] {
        // The watcher never writes the store.
        const docked_geometry::PreloadDispatch no_store;
        docked_icon_visibility_pass({*running, *controller, *platform, *desktop, no_store});
      },
      kVisibilityPeriod);
}

}  // namespace vessa::choice_ring::docked_icon
