#pragma once

// The Accessibility permission of the process and the watcher that follows it: on a grant the
// page hears "electron:accessibility-changed" true and the native ring trigger is armed; on a
// revocation the ring is released and the page hears false.
//
// The trust question is macOS's (AXIsProcessTrusted), asked of the desktop the process runs
// against: the simulated desktop's setting when headless, granted on X11, false while none is
// installed.

#include <cstdint>
#include <functional>
#include <memory>

#include "app_lifecycle/seams.hpp"
#include "framework/app.hpp"

namespace vessa::permissions {

// Whether the process is trusted for Accessibility.
bool is_process_trusted();

inline constexpr std::chrono::milliseconds kPollInterval{1500};

// One watcher's state and its steps; the task runs `initialize` once, then `poll` every 1.5 s.
class AccessibilityWatcher {
 public:
  AccessibilityWatcher(framework::App& app, std::shared_ptr<app_lifecycle::NativePlatform> platform,
                       std::function<bool()> trusted = is_process_trusted);

  // Reads and remembers the status; logs INFO "accessibility.initial_status" {"granted"}.
  void initialize();
  // Reads the status again, reports a change, re-arms the hook while trusted and not armed (or
  // armed but its tap thread has ended).
  void poll();

  bool hook_armed() const { return armed_; }
  std::uint32_t failed_attempts() const { return failures_; }

 private:
  framework::App& app_;
  std::shared_ptr<app_lifecycle::NativePlatform> platform_;
  std::function<bool()> trusted_;
  bool last_ = false;
  bool armed_ = false;
  std::uint32_t failures_ = 0;
};

// Starts the watcher on the application's async runtime; it runs until the application's
// executor stops.
void start_accessibility_watcher(framework::App& app,
                                 std::shared_ptr<app_lifecycle::NativePlatform> platform);

}  // namespace vessa::permissions
