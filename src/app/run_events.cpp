/*
 * Forwards loop events to the tray and filters this process's arguments for a restart, keeping the
 * remaining ones in their original order.
 */
#include "app/run_events.hpp"

#include <algorithm>
#include <array>
#include <string_view>

#include "app_lifecycle/second_instance.hpp"
#include "migration/migration.hpp"
#include "tray/tray.hpp"
#include "updater/relaunch.hpp"

namespace vessa::app {

void handle_run_event(framework::App& app, const framework::RunEvent& event) {
  tray::handle_run_event(app, event);
}

std::vector<std::string> relaunch_arguments(const std::vector<std::string>& process_args) {
  constexpr std::string_view kAutostart = "--autostart";
  constexpr std::array<std::string_view, 5> kDroppedPrefixes = {
      app_lifecycle::kDisplayZerkaEventPrefix, app_lifecycle::kOpenZerkaPanelRequestPrefix,
      updater::kTargetVersionArg, migration::kUserDataDirOption, migration::kTokenOption};
  std::vector<std::string> kept;
  // Without this return, `begin() + 1` below would step past the end of an empty vector.
  if (process_args.empty()) return kept;
  for (auto it = process_args.begin() + 1; it != process_args.end(); ++it) {
    std::string_view argument = *it;
    if (argument == kAutostart) continue;
    // The program path, "--autostart", "--kestro-user-data-dir=/x" and "notes" leave just "notes".
    // A prefix match drops the argument whatever value follows the prefix.
    if (std::any_of(kDroppedPrefixes.begin(), kDroppedPrefixes.end(),
                    [&](std::string_view prefix) { return argument.starts_with(prefix); }))
      continue;
    kept.push_back(*it);
  }
  return kept;
}

}  // namespace vessa::app
