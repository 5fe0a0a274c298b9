// A shell of two real launches for the update test: the update framework's start-up hooks, the
// start-up cycle against the test's Core API and the start-up install of a ready update. Each
// launch appends one JSON line to $PROBE_REPORT: its arguments, the updater's info before and
// after the cycle, the cycle's outcome or error and whether the install was handed off.
#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/env.hpp"
#include "net/net.hpp"
#include "observability/event_log.hpp"
#include "update_framework/startup.hpp"
#include "updater/cycle.hpp"
#include "updater/hooks.hpp"

using namespace vessa;

int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  auto env = [](const char* name) { return base::env::get(name).value_or(""); };
  update_framework::Locator locator{env("PROBE_EXECUTABLE"), std::nullopt};
  update_framework::set_default_locator(locator);
  (void)observability::set_log_path(env("PROBE_LOG"));
  net::set_settings(net::Settings{std::filesystem::path(env("PROBE_CA")), {}});

  auto updater = updater::UpdaterRuntime::from_restart_args(args);
  update_framework::run_startup(updater::velopack_hooks(updater));

  updater::cycle::CycleSettings settings;
  settings.core_api_origin = env("PROBE_ORIGIN");
  nlohmann::json report{{"args", std::vector<std::string>(args.begin() + 1, args.end())}};
  // What a status query of the page answers before the start-up check begins.
  if (auto info = updater->info())
    report["startInfo"] = nlohmann::json::parse(to_json(*info).dump());
  auto outcome =
      updater::cycle::check_and_download_at_startup_with_state_observer(*updater, {}, settings);
  const char* names[] = {"Skipped", "UpToDate", "Ready", "Deferred"};
  if (!outcome) {
    report["error"] = outcome.error();
  } else {
    report["outcome"] = names[static_cast<int>(*outcome)];
    if (*outcome == updater::cycle::UpdateCycleOutcome::Ready) {
      bool quit = false;
      auto applied = updater::cycle::apply_startup_update_with_state_observer(*updater, {},
                                                                              [&] { quit = true; });
      report["applied"] =
          applied ? nlohmann::json(*applied && quit) : nlohmann::json(applied.error());
    }
  }
  // What the page's next status query (updater_get_infos) answers once the start-up check ended.
  if (auto info = updater->info()) report["info"] = nlohmann::json::parse(to_json(*info).dump());
  std::string line = report.dump() + "\n";
  int fd = ::open(env("PROBE_REPORT").c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0 || ::write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size()))
    return 1;
  ::close(fd);
  return 0;
}
