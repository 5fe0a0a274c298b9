#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.hpp"
#include "base/sync.hpp"
#include "framework/app.hpp"
#include "release_channels/release_channels.hpp"
#include "semver/semver.hpp"
#include "update_framework/types.hpp"
#include "updater/relaunch.hpp"

// The updater's one shared state: what the page reads, the busy flag that keeps checks,
// downloads and installs from overlapping, the one verified update that waits for its install,
// and the relaunch evidence of this launch under a lock of its own.
namespace vessa::updater {

enum class UpdateState {
  Checking,
  NoUpdate,
  Downloading,
  ReadyToInstall,
  Installing,
  Relaunching,
  FailedOpenInstalled,
};
// "checking", "no-update", "downloading", "ready-to-install", "installing", "relaunching",
// "failed-open-installed".
std::string_view to_wire(UpdateState state);

enum class UpdateErrorPhase { Check, Download, Install };
// "check", "download", "install".
std::string_view to_wire(UpdateErrorPhase phase);

struct UpdateInfo {
  std::optional<std::string> release_name;
  std::optional<std::string> release_notes;
  std::string status;
  UpdateState state = UpdateState::NoUpdate;
  std::optional<std::string> error;
  std::optional<UpdateErrorPhase> error_phase;
  std::optional<std::uint8_t> download_progress;
  bool operator==(const UpdateInfo&) const = default;
};

// Keys in the order releaseName, releaseNotes, status, state, error, errorPhase,
// downloadProgress; absent members are left out.
nlohmann::ordered_json to_json(const UpdateInfo& info);

struct PendingUpdate {
  update_framework::UpdateDescription update;
  std::shared_ptr<update_framework::UpdateManager> manager;
  bool electron_handover = false;
};

inline constexpr std::string_view kStatePoisoned = "updater state poisoned";
inline constexpr std::string_view kEvidencePoisoned = "Velopack relaunch evidence poisoned";

class UpdaterRuntime {
 public:
  static std::shared_ptr<UpdaterRuntime> from_restart_args(const std::vector<std::string>& args);

  Result<bool> begin_check();
  Status set_downloading(const update_framework::UpdateDescription& update);
  Status set_download_progress(std::int16_t percent);
  Status finish_without_update();
  Status finish_ready_with_reservation(update_framework::UpdateDescription update,
                                       std::shared_ptr<update_framework::UpdateManager> manager,
                                       bool electron_handover, bool keep_busy);
  void finish_error(UpdateErrorPhase phase, std::string error);
  // The failed install the update framework reported at this start: an error of phase "install"
  // that stays what the page reads until this launch's updater moves on. A deferral does not move
  // it on: the launch the helper restarted after the failure defers whatever it is offered, so the
  // deferral says less than the failure that led to it. Every other end of a check, a download,
  // an install and a release channel change do.
  void record_install_failure(std::string error);
  // The end of a check whose update is deferred after a restart: as `finish_error` with phase
  // "install" and the message, except that a recorded install failure stays the error.
  void finish_deferred(std::string message);
  Result<bool> has_pending();
  Result<bool> has_pending_dev_electron_handover();
  Result<std::optional<PendingUpdate>> take_pending_for_install();
  Status mark_relaunching();
  Status restore_pending_after_error(PendingUpdate pending, UpdateErrorPhase phase,
                                     std::string error);
  Result<UpdateInfo> info();

  Status record_velopack_restart(semver::Version version);
  Result<std::optional<std::string>> deferred_update_after_restart(std::string_view found_version);

  // Refused while busy ("cannot change release channel while an updater operation is in
  // progress"); writes the channels under the lock, then drops the reservation and resets the
  // info. `persist` is release_channels::persist_user_channels unless a caller says otherwise.
  Status persist_release_channel_if_idle(
      release_channels::UserChannels channels,
      const std::function<Status(release_channels::UserChannels)>& persist =
          release_channels::persist_user_channels);

 private:
  struct Inner {
    UpdateInfo info;
    std::optional<PendingUpdate> pending;
    bool busy = false;
    std::optional<std::string> install_failure;
  };
  explicit UpdaterRuntime(RelaunchEvidence evidence);

  base::Poisonable<Inner> inner_;
  base::Poisonable<RelaunchEvidence> evidence_;
};

// The info of the idle runtime: {"status":"up-to-date","state":"no-update"}.
UpdateInfo idle_info();
// The info of a reserved update: its version and notes, "ready", "ready-to-install", 100.
UpdateInfo ready_info(const update_framework::UpdateDescription& update);

namespace runtime {

using Observer = std::function<void(UpdateState)>;

std::optional<UpdateErrorPhase> last_error_phase(UpdaterRuntime& updater);
// INFO "updater.state_transition" {state}.
void log_update_state(UpdateState state);
// Logs, then tells the observer.
void observe_update_state(const Observer& observer, UpdateState state);
// ERROR <event> {error, phase, state: "failed-open-installed"}.
void log_failure(std::string_view event, UpdateErrorPhase phase, std::string_view error);

// The splash texts of the start-up check and of the start-up install.
Observer startup_check_observer(framework::App& app);
Observer startup_install_observer(framework::App& app);

}  // namespace runtime
}  // namespace vessa::updater
