/*
 * Closes, relaunches and reopens an Adobe host, using the process listing to tell whether it runs.
 * The two restart sequences look up the installation, go through close_phase if the host is
 * running, run the caller's step and then launch; reopen_closed_host closes nothing and refuses a
 * running host. The installation found at the start serves both the quit request and the launch.
 * Steps the user may have to finish by hand report through manual_restart_error, and the time
 * limits come from the process-wide timing().
 */
#include "host_process/restart.hpp"

#include <thread>

#include <fmt/format.h>

#include "base/utf8.hpp"
#include "host_application/launch.hpp"
#include "host_process/query.hpp"
#include "host_process/settings.hpp"
#include "system_tools/system_tools.hpp"

namespace vessa::host_process::restart {
namespace {

namespace fs = std::filesystem;
using adobe::AdobeHost;
using adobe::installations::AdobeHostInstallation;

constexpr std::string_view kNoSafeBundle = "Adobe installation has no safe application bundle";

// Lies below the applications folder, by whole components, with no "." or ".." on the way.
bool below_applications(const fs::path& bundle) {
  // Comparing components rather than characters keeps a sibling out: with a root of /Applications,
  // the path /ApplicationsOld/X.app differs at the second component.
  const auto root = adobe::applications_root();
  auto at = bundle.begin();
  for (const auto& component : root) {
    if (at == bundle.end() || *at != component) return false;
    ++at;
  }
  // The root itself is refused; at least one component has to follow it.
  if (at == bundle.end()) return false;
  // The path is compared as written, so /Applications/../tmp/X.app would match the root's
  // components and still lead outside it.
  for (; at != bundle.end(); ++at) {
    if (*at == "." || *at == "..") return false;
  }
  return true;
}

// Walks up from the executable to the nearest path ending in .app, so
// /Applications/X.app/Contents/MacOS/X yields /Applications/X.app. The path is judged as text;
// nothing here looks at the disk.
Result<std::string> safe_bundle(std::string_view executable_path) {
  std::optional<fs::path> bundle;
  for (fs::path walk(executable_path); !walk.empty(); walk = walk.parent_path()) {
    if (walk.extension() == ".app") {
      bundle = walk;
      break;
    }
    // The parent of "/" is "/" again, so without this an absolute path with no .app in it would
    // loop forever; a relative one ends by becoming empty.
    if (walk == walk.parent_path()) break;
  }
  if (!bundle) return fail(std::string(kNoSafeBundle));
  const std::string& text = bundle->native();
  if (!base::utf8::is_valid(text) || text.find_first_of("\n\r\"\\") != std::string::npos ||
      !below_applications(*bundle)) {
    return fail(std::string(kNoSafeBundle));
  }
  return text;
}

// Turns a missing installation into an error, so callers hold a complete record from here on.
Result<AdobeHostInstallation> installed(AdobeHost host) {
  auto status = adobe::installations::host_installation_status(adobe::host_word(host));
  if (!status) return fail(status.error());
  if (!status->installation)
    return fail(fmt::format("{} is not installed", adobe::display_name(host)));
  return *status->installation;
}

// Asks a running host to quit and waits until it has gone.
Status close_phase(AdobeHost host, const AdobeHostInstallation& installation,
                   const ProgressCallback& progress) {
  // A progress callback that fails here stops the sequence before the quit request, and its error
  // is returned as it is, without the manual restart text.
  if (auto s = progress(HostRestartStage::closing); !s) return s;
  if (auto s = request_graceful_close(host, installation); !s) {
    return fail(manual_restart_error(host, s.error()));
  }
  if (auto s = progress(HostRestartStage::waiting_for_save); !s) return s;
  // A successful quit request does not mean the host has gone: it may still be asking about
  // unsaved work. The listing decides, for up to 60 seconds by default, and an error of the
  // listing itself is passed on unwrapped.
  auto closed = wait_for_running_state(host, false, timing().close_wait);
  if (!closed) return fail(closed.error());
  if (!*closed) {
    return fail(
        manual_restart_error(host, "Adobe did not finish closing after the normal quit request"));
  }
  return ok();
}

Status launch_installation(AdobeHost host, const AdobeHostInstallation& installation) {
  return host == AdobeHost::premiere_pro
             ? host_application::launch_detected_premiere_with_recent_project(installation)
             : host_application::launch_detected_installation(installation);
}

// The values are positional and must follow the field order version, was_running, year.
RestartAdobeHostResult result_of(const AdobeHostInstallation& installation, bool was_running) {
  return {installation.version, was_running, installation.year};
}

}  // namespace

// The switch has no default label, so compiler warnings can point out a stage added later; the
// last return covers a value outside the enumerators.
std::string_view stage_name(HostRestartStage stage) {
  switch (stage) {
    case HostRestartStage::closing:
      return "closing";
    case HostRestartStage::waiting_for_save:
      return "waitingForSave";
    case HostRestartStage::starting:
      return "starting";
  }
  return "starting";
}

// The opening words repeat kManualRestartPrefix from the header literally, so the two have to
// change together.
std::string manual_restart_error(AdobeHost host, std::string_view detail) {
  return fmt::format(
      "MANUAL_ADOBE_RESTART_REQUIRED: Kestro could not restart {} automatically. Save your work, "
      "quit and reopen it manually, then return to Kestro and verify the connection. ({})",
      adobe::display_name(host), detail);
}

// Success means that osascript exited with zero, not that the host has quit; close_phase waits for
// that separately. The script tests whether the application is running first, because telling a
// closed one to quit could start it.
Status request_graceful_close(AdobeHost host, const AdobeHostInstallation& installation) {
  auto bundle = safe_bundle(installation.executable_path);
  if (!bundle) return fail(bundle.error());
  // The path stands unescaped between double quotes; safe_bundle keeps it inside them.
  auto script = fmt::format(
      R"(if application "{0}" is running then tell application "{0}" to quit)", *bundle);
  auto command = system_tools::command(system_tools::Tool::osascript, {"-e", std::move(script)});
  command.input = process::Redirect::null();
  command.output = process::Redirect::null();
  command.error = process::Redirect::null();
  auto child = system_tools::spawn(std::move(command));
  if (!child) return fail(fmt::format("failed to request Adobe quit: {}", child.error()));
  // One copy of the settings serves the whole loop, so a set_timing call meanwhile changes neither
  // the limit nor the clock.
  const auto limits = timing();
  const auto started = now(limits);
  for (;;) {
    // The outer result reports a failed wait; the inner value stays empty while osascript runs.
    // The exit is tested before the limit, so a child that ends just in time still counts.
    auto ended = child->try_wait();
    if (!ended) {
      (void)child->kill();
      return fail(fmt::format("Adobe quit request failed: {}", ended.error()));
    }
    if (*ended) {
      if ((*ended)->success()) return ok();
      return fail(fmt::format("could not request {} {} to quit normally", adobe::display_name(host),
                              installation.year));
    }
    // With the defaults of 10000 ms and 50 ms this allows about 200 polls. The kill is aimed at
    // osascript, not at the Adobe host.
    if (now(limits) - started >= limits.quit_limit) {
      (void)child->kill();
      return fail(std::string("Adobe did not acknowledge the normal quit request"));
    }
    std::this_thread::sleep_for(limits.quit_poll);
  }
}

Result<RestartAdobeHostResult> restart_for_setup_after(std::string_view host_word,
                                                       const PreparationStep& prepare,
                                                       const ProgressCallback& progress) {
  auto host = adobe::parse_host_word(host_word);
  if (!host) return fail(std::string("Adobe host must be ppro or aeft"));
  auto installation = installed(*host);
  if (!installation) return fail(installation.error());
  auto was_running = host_is_running(*host);
  if (!was_running) return fail(was_running.error());
  if (*was_running) {
    if (auto s = close_phase(*host, *installation, progress); !s) return fail(s.error());
  }
  if (auto s = progress(HostRestartStage::starting); !s) return fail(s.error());
  // The step runs once the host is down, whether close_phase closed it or it was not running to
  // begin with. If it fails, nothing is launched and the user is asked to reopen the host by hand.
  if (auto s = prepare(adobe::host_word(*host)); !s) {
    return fail(manual_restart_error(*host, s.error()));
  }
  if (auto s = launch_installation(*host, *installation); !s) {
    return fail(manual_restart_error(*host, s.error()));
  }
  auto started = wait_for_running_state(*host, true, timing().start_wait);
  if (!started) return fail(started.error());
  if (!*started) {
    return fail(manual_restart_error(*host, "Adobe did not become ready after it was launched"));
  }
  return result_of(*installation, *was_running);
}

// Follows the order of restart_for_setup_after, but an ok result shows that the launch call
// succeeded, not that Premiere is listed yet.
Result<RestartAdobeHostResult> launch_premiere_for_manager_bootstrap_after(
    const BeforeLaunchStep& before_launch, const ProgressCallback& progress) {
  constexpr AdobeHost host = AdobeHost::premiere_pro;
  auto installation = installed(host);
  if (!installation) return fail(installation.error());
  auto was_running = host_is_running(host);
  if (!was_running) return fail(was_running.error());
  if (*was_running) {
    if (auto s = close_phase(host, *installation, progress); !s) return fail(s.error());
  }
  if (auto s = progress(HostRestartStage::starting); !s) return fail(s.error());
  if (auto s = before_launch(); !s) return fail(manual_restart_error(host, s.error()));
  if (auto s = host_application::launch_detected_premiere_with_recent_project(*installation); !s) {
    return fail(manual_restart_error(host, s.error()));
  }
  return result_of(*installation, *was_running);
}

// This path closes nothing, and its errors go out without the manual restart prefix.
Result<RestartAdobeHostResult> reopen_closed_host(AdobeHost host) {
  auto installation = installed(host);
  if (!installation) return fail(installation.error());
  auto running = host_is_running(host);
  if (!running) return fail(running.error());
  if (*running) {
    return fail(
        fmt::format("{} is still open. Save your work, close it normally, then click Reopen.",
                    adobe::display_name(host)));
  }
  if (host == AdobeHost::premiere_pro) {
    if (auto s = host_application::launch_detected_premiere_with_recent_project(*installation);
        !s) {
      return fail(s.error());
    }
  } else {
    auto target = host_application::detected_launch_target(installation->executable_path);
    if (!target) return fail(target.error());
    if (auto s = host_application::launch(*target); !s) return fail(s.error());
  }
  // Read once so that the wait and the error text use the same limit; the default 30000 ms is
  // reported as 30 seconds.
  const auto limit = timing().start_wait;
  auto started = wait_for_running_state(host, true, limit);
  if (!started) return fail(started.error());
  if (!*started) {
    return fail(fmt::format("{} did not start within {} seconds", adobe::display_name(host),
                            whole_seconds(limit)));
  }
  return result_of(*installation, false);
}

}  // namespace vessa::host_process::restart
