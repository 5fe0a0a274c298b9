#pragma once

// The menu-bar tray and the one orderly road out of the process (quit) and back in (restart).
//
// Every way of leaving through the event loop (the tray's "Quit", the main window's close
// request, `app_quit`, `app_relaunch`, `onboarding_complete`, the updater's install path, an exit
// the system asks for) passes through the one quit state of `TrayRuntime`: windows are hidden
// once, the Choice Ring's captured input is released, the native services are stopped once on a
// blocking-pool job, and only then is the exit let through.
//
// The quit state only moves forward: 0 running, 1 quitting, 2 stopping, 3 ready. It leaves 0 and
// 1 only by compare-and-swap, so exactly one caller wins each move; only the stop job that won
// the move to 2 stores 3. A quit takes two exit requests (the first is held back while the
// services stop, the job's own lets the process end); a restart takes one.
//
// Diagnostics go to standard error only, one line each, tagged "[tray]" or "[dock]":
//   "[tray] failed to create tray icon: {}"          the tray could not be built; setup goes on
//   "[tray] action {} failed: {}"                    a menu or icon action failed
//   "[tray] failed to hide {} WebView before exit: {}"
//   "[tray] failed to hide the Dock companion before exit: {}"
//   "[tray] failed to stop services before exit: {}" / "... before restart: {}"
//   "[tray] service supervisor busy; waiting for it before exit"
//   "[tray] service supervisor busy; relying on parent lifetime for exit"
//   "[tray] recovering poisoned service supervisor during exit"
//   "[dock] failed to open Kestro: {}"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "framework/app.hpp"
#include "services/shared.hpp"

namespace vessa::tray {

enum class QuitState : std::uint8_t { running = 0, quitting = 1, stopping = 2, ready = 3 };

// How the stop jobs stop the native services: by default `stop_services_for_exit` on the
// `services::SharedSupervisor` registered in the application.
using StopServices = std::function<Status(framework::App&)>;

// The shell's quit state, registered once in the application's state registry.
class TrayRuntime {
 public:
  explicit TrayRuntime(StopServices stop = {});

  QuitState quit_state() const { return static_cast<QuitState>(state_.load()); }
  // One compare-and-swap: true when this caller moved the state from `from` to `to`.
  bool advance(QuitState from, QuitState to);
  // The stop job's plain store of 3.
  void mark_ready() { state_.store(static_cast<std::uint8_t>(QuitState::ready)); }
  Status stop_services(framework::App& app) const;

 private:
  std::atomic<std::uint8_t> state_{0};
  StopServices stop_;
};

inline constexpr std::string_view kTrayId = "kestro-main";
inline constexpr std::string_view kTooltip = "Kestro";
inline constexpr std::string_view kIconFile = "icon-tray.png";
inline constexpr std::string_view kDefaultShortcut = "CommandOrControl+K";

// "Show/Hide ({})" with the accelerator written for people: "CommandOrControl" as "Cmd/Ctrl",
// then "Command" as "Cmd", then "Control" as "Ctrl".
std::string toggle_label(std::string_view accelerator);

// Builds the tray: id "kestro-main", tooltip "Kestro", the menu "tray-toggle", "tray-settings",
// a separator, "tray-quit"; where the desktop's tray reports icon clicks (the sim does), a
// primary-button release on the icon toggles and the menu opens on the secondary click. The GTK
// backend's status-notifier indicator reports no icon clicks: its host opens the menu on a click,
// and showing or hiding goes through the menu's "tray-toggle". The icon is "icon-tray.png" beside
// the executable, else the default window icon. A tray the desktop cannot show (no status-notifier
// host) is written as "[tray] failed to create tray icon: {}" and setup goes on without it; the
// resource directory's error fails.
Status setup(framework::App& app, std::string_view accelerator);

// A menu item's or the icon's action by exact id; a failure is written "[tray] action {} failed:
// {}".
void handle_action(framework::App& app, std::string_view id);
Status focus_launcher_or_toggle_main(framework::App& app);

// 0→1, hide for the quit, exit with status 0; nothing when a quit or restart is under way.
void request_quit(framework::App& app);
// 0→2, hide for the quit, the restart job on the blocking pool; nothing in any other state.
void request_restart(framework::App& app);
// Closes the ring trigger, releases the ring ("application-exit"), hides every window, then
// cancels and hides the docked icon; failures are written and skipped.
void hide_windows_for_quit(framework::App& app);
// What every road into a quit or a restart does first, once it has advanced the quit state: the
// application stops taking launches (a launch from now on is a shell of its own, which waits for
// this one's runtime lock, instead of one handed to this ending process and lost with it), then
// `hide_windows_for_quit`.
void begin_quit(framework::App& app);
// The exit request and the Dock reopen; every other run event is left alone.
void handle_run_event(framework::App& app, const framework::RunEvent& event);

// How long a quit or restart waits for the supervisor's lock while another user holds it: longer
// than a start of both services takes without downloads (up to 5 s of connect polling and 2 s of
// termination per service), short enough that the exit never hangs behind a long download.
inline constexpr std::chrono::milliseconds kExitSupervisorWait{20000};

// Takes the supervisor's lock, waiting for it like any other user when it is held ("[tray]
// service supervisor busy; waiting for it before exit"), at most `wait`; a poisoned lock is taken
// over; then stop_all under it. When the lock stays busy past `wait`, "[tray] service supervisor
// busy; relying on parent lifetime for exit" is written and the result is success: the children
// end with the shell through their standard-input pipes.
Status stop_services_for_exit(services::SharedSupervisor& shared,
                              std::chrono::milliseconds wait = kExitSupervisorWait);

}  // namespace vessa::tray
