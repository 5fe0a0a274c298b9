#pragma once

// Closing, relaunching and reopening the Adobe hosts. A running host is asked to quit normally
// (osascript "tell application … to quit", so the user is offered to save), the sequence waits
// until it is no longer listed, runs the caller's step while it is closed, and launches it again.
// When a sequence cannot bring the host back by itself it answers a text beginning with
// "MANUAL_ADOBE_RESTART_REQUIRED:", which the manager bootstrap recognises.
//
// The quit request names the host's bundle inside the AppleScript text between double quotes,
// so only a bundle below the applications folder whose path holds no double quote, backslash or
// line break is ever named; any other is "Adobe installation has no safe application bundle" and
// no osascript runs. Everything here blocks and runs on the blocking pool.

#include <functional>
#include <string>
#include <string_view>

#include "adobe/installations.hpp"
#include "adobe/paths.hpp"
#include "base/result.hpp"
#include "host_process/results.hpp"

namespace vessa::host_process::restart {

enum class HostRestartStage { closing, waiting_for_save, starting };
// "closing", "waitingForSave", "starting".
std::string_view stage_name(HostRestartStage stage);

using ProgressCallback = std::function<Status(HostRestartStage stage)>;
using PreparationStep = std::function<Status(std::string_view host_word)>;
using BeforeLaunchStep = std::function<Status()>;

inline constexpr std::string_view kManualRestartPrefix = "MANUAL_ADOBE_RESTART_REQUIRED:";

std::string manual_restart_error(adobe::AdobeHost host, std::string_view detail);

Status request_graceful_close(adobe::AdobeHost host,
                              const adobe::installations::AdobeHostInstallation& installation);

// Closes the host when it runs, runs `prepare` with the host word, launches it and waits until it
// is listed again.
Result<RestartAdobeHostResult> restart_for_setup_after(std::string_view host_word,
                                                       const PreparationStep& prepare,
                                                       const ProgressCallback& progress);
// Premiere Pro only: closes it when it runs, runs `before_launch`, launches it and answers at
// once (the manager's handshake takes over).
Result<RestartAdobeHostResult> launch_premiere_for_manager_bootstrap_after(
    const BeforeLaunchStep& before_launch, const ProgressCallback& progress);
// Launches a host the user has closed; refuses one that still runs.
Result<RestartAdobeHostResult> reopen_closed_host(adobe::AdobeHost host);

}  // namespace vessa::host_process::restart
