/*
 * Turns a host or the path of a detected executable into a LaunchTarget and runs the system's open
 * tool on it. find_target chooses among recent projects and installed bundles, while the
 * launch_detected functions climb from a known executable to its bundle. Both routes end in
 * launch, the one place here that starts a process.
 */
#include "host_application/launch.hpp"

#include <cstdio>
#include <limits>
#include <system_error>

#include <fmt/format.h>

#include "base/strings.hpp"
#include "base/utf8.hpp"
#include "host_application/recent_projects.hpp"
#include "process/process.hpp"
#include "system_tools/system_tools.hpp"

namespace vessa::host_application {
namespace {

namespace fs = std::filesystem;
using adobe::AdobeHost;

// Follows links, so a linked bundle counts; a path that is missing or cannot be inspected is
// simply no folder.
bool is_folder(const fs::path& path) {
  std::error_code ec;
  return fs::is_directory(fs::status(path, ec)) && !ec;
}

}  // namespace

std::uint32_t lowest_major(AdobeHost host) {
  return host == AdobeHost::premiere_pro ? 24 : 25;
}

std::optional<fs::path> installed_target(AdobeHost host, std::string_view version) {
  // Only the part before the first dot counts: "25.3" gives 25 and the year 2025. Without a dot,
  // find returns npos and substr takes the whole text.
  auto major = version_number(version.substr(0, version.find('.')));
  // The bound keeps major + 2000 within 32 bits; a larger major would wrap around to a small year.
  if (!major || *major > std::numeric_limits<std::uint32_t>::max() - 2000) return std::nullopt;
  const auto folder = fmt::format("{} {}", adobe::display_name(host), *major + 2000);
  const auto bundle = fmt::format("{}.app", folder);
  const auto root = adobe::applications_root();
  for (const auto& candidate : {root / folder / bundle, root / bundle}) {
    if (is_folder(candidate)) return candidate;
  }
  return std::nullopt;
}

Result<LaunchTarget> find_target(AdobeHost host) {
  auto projects = recent_projects(host);
  if (!projects) {
    // A failed project search costs only the project: it is logged and the installed versions are
    // tried below.
    fmt::print(stderr, "[adobe] recent project discovery failed; using installed app: {}\n",
               projects.error());
  } else {
    for (const auto& project : *projects) {
      if (auto bundle = installed_target(host, project.version_folder)) {
        return LaunchTarget{std::move(*bundle), project.canonical_path};
      }
    }
  }
  // Counting down makes the highest year win: After Effects is tried from 2099 to 2025. The lowest
  // major is above zero, so the unsigned counter ends the loop before it could wrap.
  for (std::uint32_t major = 99; major >= lowest_major(host); --major) {
    if (auto bundle = installed_target(host, fmt::format("{}.0", major))) {
      return LaunchTarget{std::move(*bundle), std::nullopt};
    }
  }
  return fail(fmt::format("No installed {} version found ({}+)", adobe::display_name(host),
                          lowest_major(host) + 2000));
}

Result<LaunchTarget> detected_launch_target(std::string_view executable_path) {
  const fs::path executable(executable_path);
  std::error_code ec;
  if (base::holds_nul(executable_path) || !executable.is_absolute() ||
      !fs::is_regular_file(fs::status(executable, ec)) || ec) {
    return fail(std::string("Detected Adobe executable is unavailable"));
  }
  // "/Applications/X.app/Contents/MacOS/X" climbs past MacOS and Contents and stops at X.app. The
  // root is its own parent, which ends a climb that met no bundle.
  for (fs::path walk = executable;; walk = walk.parent_path()) {
    if (walk.extension() == ".app") {
      // The nearest ".app" name decides: if it is not a folder, the outer ones are not tried.
      if (is_folder(walk)) return LaunchTarget{walk, std::nullopt};
      break;
    }
    if (walk == walk.parent_path()) break;
  }
  return fail(std::string("Detected Adobe executable is not inside an application bundle"));
}

Status launch(const LaunchTarget& target) {
  std::vector<std::string> args{"-a", target.app_bundle.native()};
  if (target.project_file) args.push_back(target.project_file->native());
  auto command = system_tools::command(system_tools::Tool::open, std::move(args));
  command.input = process::Redirect::null();
  command.output = process::Redirect::null();
  // Standard error is the one stream kept, because its text becomes the message when the tool
  // fails.
  command.error = process::Redirect::pipe();
  auto child = system_tools::spawn(std::move(command));
  if (!child) return fail(child.error());
  process::CollectOptions options;  // no time limit: the launch request is answered when taken
  auto ended = process::collect(*child, options);
  if (!ended) return fail(ended.error());
  if (ended->status.success()) return ok();
  const auto error = base::utf8::to_valid(ended->error.bytes);
  if (auto text = base::strings::trim(error); !text.empty()) return fail(std::string(text));
  return fail(fmt::format("failed to open Adobe application {}",
                          base::utf8::to_valid(target.app_bundle.native())));
}

Status launch_detected_installation(const adobe::installations::AdobeHostInstallation& installed) {
  auto target = detected_launch_target(installed.executable_path);
  if (!target) return fail(target.error());
  return launch(*target);
}

Status launch_detected_premiere_with_recent_project(
    const adobe::installations::AdobeHostInstallation& installed) {
  auto target = detected_launch_target(installed.executable_path);
  if (!target) return fail(target.error());
  auto projects = recent_projects(AdobeHost::premiere_pro);
  if (!projects) {
    fmt::print(stderr, "[adobe] recent Premiere project discovery failed; using home screen: {}\n",
               projects.error());
  } else {
    // Points into *projects, which must stay unchanged until the chosen path is copied below.
    const Project* chosen = nullptr;
    for (const auto& project : *projects) {
      // Equal times: the one later in the list wins.
      if (project.version_folder == installed.version &&
          (chosen == nullptr || project.modified_ms >= chosen->modified_ms)) {
        chosen = &project;
      }
    }
    if (chosen != nullptr) target->project_file = chosen->canonical_path;
  }
  return launch(*target);
}

}  // namespace vessa::host_application
