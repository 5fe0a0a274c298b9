#pragma once

// The first window a user gets and the launcher windows: "onboarding", "migration-setup",
// "announcement" and "quest-unlock". Each is built by `build_window` with the launcher's
// settings; a window is known by its label alone, so opening one first closes any window of that
// label.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/result.hpp"
#include "framework/app.hpp"
#include "launcher/state.hpp"

namespace vessa::launcher {

enum class LauncherKind : std::uint8_t {
  Main = 0,
  MigrationSetup = 1,
  Onboarding = 2,
  Announcement = 3
};
enum class LauncherWindowStyle : std::uint8_t { Floating = 0, Decorated = 1, Frameless = 2 };

// The primary monitor as the system reports it: the work area in physical pixels.
using Monitor = framework::Monitor;

// What window building needs from the windowing and preload subsystems. The application wires
// the real ones into the framework's state registry (`App::manage`); tests register doubles.
struct WindowServices {
  // The primary monitor, none when the system reports none, or the framework's error text.
  std::function<Result<std::optional<Monitor>>()> primary_monitor;
  // The page script installing the preload bridge for a preload mode.
  std::function<std::string(std::string_view mode)> preload_bridge_for_mode;
};

// The services on the framework: the primary monitor is the framework's (`App::primary_monitor`),
// the preload bridge script comes from `preload_bridge_for_mode`.
WindowServices framework_window_services(
    framework::App& app, std::function<std::string(std::string_view mode)> preload_bridge_for_mode);

// Whether the migration setup must come first (the migration subsystem's answer, or the text of
// its unreadable durable state).
using MigrationCheck = std::function<Result<bool>()>;

// FRONT_URL when set and valid UTF-8 (used unchanged), else the compiled default front URL.
std::string front_url();

// The launcher windows by label.
bool is_launcher_label(std::string_view label);

// The first window. A failing migration check prints "[migration-setup] cannot read durable
// state: {}\n" and answers MigrationSetup; an unreadable onboarding.json is a new user.
LauncherKind startup_launcher(const MigrationCheck& migration_setup_required);

// 80 % of the work area in logical pixels, capped at 1000 × 800, at least 320 × 320; 1000 × 800
// without a monitor.
std::pair<double, double> initial_inner_size(const std::optional<Monitor>& monitor);

// Closes any window of `label`, then builds the launcher window. Errors: the close's, the monitor
// query's, "launcher window services are not available", "failed to create {} window: {}".
Result<framework::Window> build_window(framework::App& app, const std::string& label,
                                       const std::string& title, const framework::PageUrl& content,
                                       std::string_view preload_mode, LauncherWindowStyle style);

// Asks the window of `label` to close; no such window is no failure.
Status close_launcher(framework::App& app, const std::string& label);

// The launcher's window-event handler, attached by `build_window` to each window it builds: when
// a launcher window is destroyed it prints "[launcher] {} window destroyed (main present: {})\n"
// and, with no "main" window, exits the application with status 0.
void handle_window_event(framework::App& app, const framework::WindowEvent& event);

Result<framework::Window> show_announcement(framework::App& app, std::string_view front_url,
                                            std::string_view route, bool quest);
Result<framework::Window> show_offline_announcement(framework::App& app);
Result<framework::Window> show_dev_setup_preview(framework::App& app, std::string_view front_url,
                                                 const std::optional<std::string>& onboarding_url,
                                                 std::string_view setup);

// The route below the front URL (leading slashes removed, resolved as a relative reference).
// Errors: "invalid launcher FRONT_URL: {}", "invalid launcher route: {}".
Result<std::string> route_url(std::string_view front_url, std::string_view route);

// "/announcement/quest-unlock/<identifier as one encoded segment>". Error: "questUnlock.show
// requires a bounded celebrationId" for an identifier that trims to nothing or to more than 256
// bytes.
Result<std::string> safe_celebration_route(std::string_view celebration_id);

// The onboarding page's probe: one GET with a 5 s total time-out, at most 3 redirects; reachable
// on a 2xx status, with a copy of `url`. Blocking; never fails.
struct PingResult {
  bool reachable = false;
  std::optional<std::string> echoed_url;
};
PingResult ping_front(const std::string& url);

}  // namespace vessa::launcher
