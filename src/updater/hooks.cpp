/*
 * Builds the callbacks through which the update framework reports a first run, a failed install or
 * a restart, writing each to standard error and passing the last two on to the updater. The
 * callbacks share ownership of the updater, so it lives at least as long as they do.
 */
#include "updater/hooks.hpp"

#include <cstdio>
#include <string>

#include <fmt/format.h>

namespace vessa::updater {

update_framework::StartupHooks velopack_hooks(std::shared_ptr<UpdaterRuntime> updater) {
  update_framework::StartupHooks hooks;
  hooks.first_run = [](const semver::Version& version) {
    std::fputs(fmt::format("[velopack] first run: {}\n", version.to_string()).c_str(), stderr);
  };
  // The page learns it from the update info; a deferral of the same update in this launch keeps
  // it there.
  hooks.install_failed = [updater](const std::string& reason) {
    // One text serves the console, the log and the updater; it is moved only in the last use.
    std::string text = fmt::format("update install failed: {}", reason);
    std::fputs(fmt::format("[velopack] {}\n", text).c_str(), stderr);
    runtime::log_failure("updater.install_failed", UpdateErrorPhase::Install, text);
    updater->record_install_failure(std::move(text));
  };
  // This capture moves the pointer, so it must stay after the install_failed hook, which copies
  // it.
  hooks.restarted = [updater = std::move(updater)](const semver::Version& version) {
    std::fputs(
        fmt::format("[velopack] restarted installed version: {}\n", version.to_string()).c_str(),
        stderr);
    // A failure to record is only printed; the start-up goes on.
    if (auto recorded = updater->record_velopack_restart(version); !recorded)
      std::fputs(fmt::format("[velopack] failed to record restart evidence: {}\n", recorded.error())
                     .c_str(),
                 stderr);
  };
  return hooks;
}

}  // namespace vessa::updater
