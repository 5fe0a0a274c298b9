#pragma once

// Opening Premiere Pro or After Effects: which bundle under the applications folder, with which
// recent project, and the one run of "open -a <bundle> [project]" that opens it. Every argument
// is its own argument of the tool; no shell sees a path. Success means the launch request was
// accepted (the tool exited with 0); the host may still be starting.
//
// Texts: "No installed {} version found ({}+)", "Detected Adobe executable is unavailable",
// "Detected Adobe executable is not inside an application bundle", "failed to open Adobe
// application {}", the tool's trimmed standard error, or the system's text when it cannot be
// started.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "adobe/installations.hpp"
#include "adobe/paths.hpp"
#include "base/result.hpp"

namespace vessa::host_application {

struct LaunchTarget {
  std::filesystem::path app_bundle;
  std::optional<std::filesystem::path> project_file;

  bool operator==(const LaunchTarget&) const = default;
};

// The lowest major version served: 24 for Premiere Pro (2024), 25 for After Effects (2025).
std::uint32_t lowest_major(adobe::AdobeHost host);

// The installed bundle of a version text ("25.0": "Adobe Premiere Pro 2025.app" inside its folder
// of that name, else directly in the applications folder), or none.
std::optional<std::filesystem::path> installed_target(adobe::AdobeHost host,
                                                      std::string_view version);
// The installed bundle of the newest recent project whose version is installed, with that
// project; else the highest installed version from 99 down, without a project.
Result<LaunchTarget> find_target(adobe::AdobeHost host);
// The nearest ".app" directory around an existing executable, without a project.
Result<LaunchTarget> detected_launch_target(std::string_view executable_path);
Status launch(const LaunchTarget& target);
Status launch_detected_installation(const adobe::installations::AdobeHostInstallation& installed);
// Premiere Pro with the most recently modified recent project of the installation's version.
Status launch_detected_premiere_with_recent_project(
    const adobe::installations::AdobeHostInstallation& installed);

}  // namespace vessa::host_application
