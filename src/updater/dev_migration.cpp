/*
 * Brings the Electron package in through the updater on request, either as a developer hand-over
 * or as a rollback from migration setup. Each entry point passes its own gates first, and a
 * refused gate returns before the updater is touched. Both then run the same check-and-download
 * cycle, which differs between them only in the log event and error texts. An unsupported platform
 * or a missing update comes back as a status code, while a failed, deferred or skipped cycle comes
 * back as an error.
 */
#include "updater/dev_migration.hpp"

#include "base/strings.hpp"
#include "updater/validation.hpp"

namespace vessa::updater::dev_migration {
namespace {

constexpr std::string_view kInvalidTarget = "Dev migration handover rejected: invalid target";

// The texts that differ between the two requests.
struct Wording {
  // Goes to the failure log as the event name; the other three texts are returned to the caller as
  // errors.
  std::string_view failure_event;
  std::string_view no_version;
  std::string_view deferred;
  std::string_view skipped;
};
constexpr Wording kHandover{
    "updater.dev_electron_handover_failed", "Electron migration update has no target version",
    "Dev migration handover was unexpectedly deferred", "Dev migration handover did not start"};
constexpr Wording kRollback{"migration.electron_rollback_download_failed",
                            "Electron recovery update has no target version",
                            "Electron migration recovery was unexpectedly deferred",
                            "Electron migration recovery did not start"};

Result<DevElectronHandoverStatus> run_electron_cycle(UpdaterRuntime& updater,
                                                     const cycle::CycleSettings& settings,
                                                     const Wording& wording) {
  // Only success or failure of the lookup matters here; the feed name it yields is dropped. A
  // refusal becomes a status code, not an error, and nothing is requested.
  if (!feed_for_native_target(FeedRuntime::Electron, kNativeTarget))
    return DevElectronHandoverStatus{"electron-update-unsupported-platform", std::nullopt};
  auto outcome = cycle::check_and_download_dev_electron_handover(updater, settings);
  if (!outcome) {
    // The phase is read from the updater after the failed cycle; when none was recorded the
    // failure is logged under Check.
    auto phase = runtime::last_error_phase(updater).value_or(UpdateErrorPhase::Check);
    runtime::log_failure(wording.failure_event, phase, outcome.error());
    return fail(outcome.error());
  }
  switch (*outcome) {
    case cycle::UpdateCycleOutcome::UpToDate:
      return DevElectronHandoverStatus{"electron-update-not-available", std::nullopt};
    case cycle::UpdateCycleOutcome::Ready: {
      // The version is not part of the outcome, so it is read back from the updater's info. A
      // ready update without a release name is an error, so an installing status always carries a
      // target version.
      auto info = updater.info();
      if (!info) return fail(info.error());
      if (!info->release_name) return fail(std::string(wording.no_version));
      return DevElectronHandoverStatus{"electron-update-installing", info->release_name};
    }
    case cycle::UpdateCycleOutcome::Deferred:
      return fail(std::string(wording.deferred));
    case cycle::UpdateCycleOutcome::Skipped:
      break;
  }
  // Reached by Skipped, which breaks out of the switch.
  return fail(std::string(wording.skipped));
}

}  // namespace

nlohmann::ordered_json to_json(const DevElectronHandoverStatus& status) {
  nlohmann::ordered_json out;
  // Derived from the code alone, so renaming that code in run_electron_cycle without changing it
  // here would report a ready update as unavailable.
  out["available"] = status.code == "electron-update-installing";
  out["code"] = status.code;
  out["currentEngine"] = "vessa";
  out["target"] = "electron";
  if (status.target_version) out["targetVersion"] = *status.target_version;
  return out;
}

Status require_dev_electron_handover(const app_authority::CallingWindow& window,
                                     const build_config::BuildSettings& build) {
  if (auto s = app_authority::require_trusted_main_front_window(window, build); !s) return s;
  // The environment is compared after trimming, and an unset one counts as not staging.
  if (!validation::packaged() ||
      base::strings::trim(build.current_env.value_or("")) != std::string_view("staging"))
    return fail("Dev migration handover rejected: installed staging application required");
  if (!app_authority::require_dev_migration_handover_dev_page(window, build))
    return fail("Dev migration handover rejected: exact Kestro DevPage required");
  return ok();
}

Status validate_dev_electron_handover_request(const nlohmann::json& request) {
  if (!request.is_object()) return fail(std::string(kInvalidTarget));
  std::string compact;
  try {
    // Dumping throws when a string holds invalid UTF-8; the catch turns that into an ordinary
    // refusal.
    compact = request.dump();
  } catch (const nlohmann::json::exception& e) {
    return fail(e.what());
  }
  // Measured on the compact form, so white space in the sender's text does not count. 1024 bytes
  // pass and 1025 do not; the accepted request takes 21.
  if (compact.size() > 1024) return fail("Dev migration handover rejected: request exceeds 1 KiB");
  // The order matters: indexing a const object with a key it lacks is undefined, so contains must
  // come before the comparison. One member plus that key rules out extra fields.
  if (request.size() != 1 || !request.contains("target") || request["target"] != "electron")
    return fail(std::string(kInvalidTarget));
  return ok();
}

Result<DevElectronHandoverStatus> trigger_dev_electron_handover_impl(
    const app_authority::CallingWindow& window, UpdaterRuntime& updater,
    const nlohmann::json& request, const cycle::CycleSettings& settings,
    const build_config::BuildSettings& build) {
  // The window and build are checked before the request, so a caller that may not ask learns
  // nothing about the request's shape.
  if (auto s = require_dev_electron_handover(window, build); !s) return fail(s.error());
  if (auto s = validate_dev_electron_handover_request(request); !s) return fail(s.error());
  return run_electron_cycle(updater, settings, kHandover);
}

Result<DevElectronHandoverStatus> request_migration_electron_rollback_impl(
    const app_authority::CallingWindow& window, UpdaterRuntime& updater,
    const RequireIncompleteSetup& require_incomplete_setup, const cycle::CycleSettings& settings,
    const build_config::BuildSettings& build) {
  if (auto s =
          app_authority::migration_setup::require_trusted_migration_setup_window(window, build);
      !s)
    return fail(s.error());
  // Supplied by the caller and run after the window check. It must hold a callable, since calling
  // an empty std::function throws.
  if (auto s = require_incomplete_setup(); !s) return fail(s.error());
  if (!validation::packaged())
    return fail("Electron migration recovery rejected: installed Velopack application required");
  return run_electron_cycle(updater, settings, kRollback);
}

}  // namespace vessa::updater::dev_migration
