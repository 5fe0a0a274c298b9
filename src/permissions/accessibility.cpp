#include "permissions/accessibility.hpp"

#include <cstdio>
#include <limits>

#include <fmt/format.h>

#include "app_lifecycle/reveal.hpp"
#include "native/desktop/desktop.hpp"
#include "observability/event_log.hpp"

namespace vessa::permissions {
namespace {

// The task's handle lives with the application's state, so it ends with the application.
struct WatcherTask {
  base::PeriodicTask task;
};

}  // namespace

bool is_process_trusted() {
  auto desktop = native::desktop::process_desktop();
  return desktop && desktop->is_process_trusted();
}

AccessibilityWatcher::AccessibilityWatcher(framework::App& app,
                                           std::shared_ptr<app_lifecycle::NativePlatform> platform,
                                           std::function<bool()> trusted)
    : app_(app), platform_(std::move(platform)), trusted_(std::move(trusted)) {}

void AccessibilityWatcher::initialize() {
  last_ = trusted_();
  armed_ = false;
  failures_ = 0;
  observability::log_event("INFO", "vessa", "accessibility.initial_status", {{"granted", last_}});
}

void AccessibilityWatcher::poll() {
  const bool now = trusted_();
  if (!last_ && now) {
    app_.emit("electron:accessibility-changed", true);
  } else if (last_ && !now) {
    armed_ = false;
    failures_ = 0;
    app_lifecycle::release_ring(app_, "accessibility-revoked");
    app_.emit("electron:accessibility-changed", false);
  }
  if (now && platform_ && (!armed_ || !platform_->ring_hook_running())) {
    if (auto armed = platform_->rearm_ring_hook()) {
      armed_ = true;
      failures_ = 0;
      observability::log_event("INFO", "vessa", "choice_ring.native_hook_armed",
                               nlohmann::json::object());
    } else {
      if (failures_ < std::numeric_limits<std::uint32_t>::max()) ++failures_;
      if (failures_ == 1 || failures_ % 20 == 0) {
        std::fputs(
            fmt::format("[permissions] failed to re-arm choice ring: {}\n", armed.error()).c_str(),
            stderr);
        observability::log_event("WARN", "vessa", "choice_ring.native_hook_arm_failed",
                                 {{"attempt", failures_}, {"error", armed.error()}});
      }
    }
  }
  last_ = now;
}

void start_accessibility_watcher(framework::App& app,
                                 std::shared_ptr<app_lifecycle::NativePlatform> platform) {
  auto watcher = std::make_shared<AccessibilityWatcher>(app, std::move(platform));
  auto started = std::make_shared<bool>(false);
  auto task = app.executor().every(kPollInterval, [watcher, started] {
    if (!*started) {
      *started = true;
      watcher->initialize();
    }
    watcher->poll();
  });
  app.manage(std::make_shared<WatcherTask>(WatcherTask{std::move(task)}));
}

}  // namespace vessa::permissions
