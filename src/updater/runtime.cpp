/*
 * Keeps the updater's state behind one lock and moves it from check through download and
 * reservation to install and relaunch. begin_check and take_pending_for_install set the busy flag;
 * the finishing and restoring methods clear it, except that a ready update may keep it. The
 * reservation and the page's info change together under that lock, so a reader sees a matching
 * pair. The relaunch evidence has a lock of its own. The functions in the runtime namespace log
 * transitions and mirror them on the splash screen.
 */
#include "updater/runtime.hpp"

#include <algorithm>

#include "base/strings.hpp"
#include "observability/event_log.hpp"
#include "splash/splash.hpp"

namespace vessa::updater {
namespace uf = update_framework;
namespace {

// Blank notes become an absent value, which makes to_json leave out the key.
std::optional<std::string> notes_of(const uf::UpdateDescription& update) {
  const std::string& notes = update.target_full_release.notes_markdown;
  if (base::strings::is_blank(notes)) return std::nullopt;
  return notes;
}

// With a reservation, info is rebuilt from it, so the status reads "ready" beside a failed state
// and the update can still be installed. Without one, the other fields stay: a download that fails
// at 40 percent keeps its release name and 40 under the status "error".
void set_error(UpdateInfo& info, const std::optional<PendingUpdate>& pending,
               UpdateErrorPhase phase, std::string error) {
  if (pending) {
    info = ready_info(pending->update);
  } else {
    info.status = "error";
  }
  info.state = UpdateState::FailedOpenInstalled;
  info.error_phase = phase;
  info.error = std::move(error);
}

}  // namespace

std::string_view to_wire(UpdateState state) {
  switch (state) {
    case UpdateState::Checking:
      return "checking";
    case UpdateState::NoUpdate:
      return "no-update";
    case UpdateState::Downloading:
      return "downloading";
    case UpdateState::ReadyToInstall:
      return "ready-to-install";
    case UpdateState::Installing:
      return "installing";
    case UpdateState::Relaunching:
      return "relaunching";
    case UpdateState::FailedOpenInstalled:
      return "failed-open-installed";
  }
  // Reached only by a value outside the enumerators.
  return "failed-open-installed";
}

std::string_view to_wire(UpdateErrorPhase phase) {
  switch (phase) {
    case UpdateErrorPhase::Check:
      return "check";
    case UpdateErrorPhase::Download:
      return "download";
    case UpdateErrorPhase::Install:
      return "install";
  }
  return "check";
}

nlohmann::ordered_json to_json(const UpdateInfo& info) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  // Absent optionals are omitted rather than written as null, and the ordered type keeps the keys
  // in this sequence.
  if (info.release_name) out["releaseName"] = *info.release_name;
  if (info.release_notes) out["releaseNotes"] = *info.release_notes;
  out["status"] = info.status;
  out["state"] = to_wire(info.state);
  if (info.error) out["error"] = *info.error;
  if (info.error_phase) out["errorPhase"] = to_wire(*info.error_phase);
  if (info.download_progress) out["downloadProgress"] = *info.download_progress;
  return out;
}

UpdateInfo idle_info() {
  UpdateInfo info;
  info.status = "up-to-date";
  info.state = UpdateState::NoUpdate;
  return info;
}

UpdateInfo ready_info(const uf::UpdateDescription& update) {
  UpdateInfo info;
  info.release_name = update.target_full_release.version;
  info.release_notes = notes_of(update);
  info.status = "ready";
  info.state = UpdateState::ReadyToInstall;
  info.download_progress = 100;
  return info;
}

UpdaterRuntime::UpdaterRuntime(RelaunchEvidence evidence)
    : inner_(Inner{idle_info(), std::nullopt, false, std::nullopt}),
      evidence_(std::move(evidence)) {}

std::shared_ptr<UpdaterRuntime> UpdaterRuntime::from_restart_args(
    const std::vector<std::string>& args) {
  return std::shared_ptr<UpdaterRuntime>(new UpdaterRuntime(RelaunchEvidence::from_args(args)));
}

// A false result means another operation holds the busy flag, and nothing was changed. A
// reservation and a recorded install failure both survive the start of a check; finish_error and
// finish_deferred rely on the first, finish_deferred also on the second.
Result<bool> UpdaterRuntime::begin_check() {
  return inner_.with(kStatePoisoned, [](Inner& in) {
    if (in.busy) return false;
    in.busy = true;
    in.info = UpdateInfo{};
    in.info.status = "checking";
    in.info.state = UpdateState::Checking;
    return true;
  });
}

Status UpdaterRuntime::set_downloading(const uf::UpdateDescription& update) {
  UpdateInfo next;
  next.release_name = update.target_full_release.version;
  next.release_notes = notes_of(update);
  next.status = "downloading";
  next.state = UpdateState::Downloading;
  next.download_progress = 0;
  return inner_.with(kStatePoisoned, [&](Inner& in) {
    in.info = std::move(next);
    // A new download supersedes the earlier install failure, so finish_deferred will no longer
    // report it.
    in.install_failure.reset();
  });
}

Status UpdaterRuntime::set_download_progress(std::int16_t percent) {
  // Values outside the range are pinned: -5 becomes 0 and 130 becomes 100.
  auto clamped = static_cast<std::uint8_t>(std::clamp<std::int16_t>(percent, 0, 100));
  return inner_.with(kStatePoisoned, [&](Inner& in) {
    // Progress that arrives after the download state has ended is dropped, so it cannot overwrite
    // a ready or failed info.
    if (in.info.status == "downloading") in.info.download_progress = clamped;
  });
}

Status UpdaterRuntime::finish_without_update() {
  return inner_.with(kStatePoisoned, [](Inner& in) {
    in.busy = false;
    // An older reservation is dropped as well, so nothing is left to install.
    in.pending.reset();
    in.info = idle_info();
    in.install_failure.reset();
  });
}

Status UpdaterRuntime::finish_ready_with_reservation(uf::UpdateDescription update,
                                                     std::shared_ptr<uf::UpdateManager> manager,
                                                     bool electron_handover, bool keep_busy) {
  // The info must be built first, because the next line moves the update away.
  UpdateInfo ready = ready_info(update);
  PendingUpdate pending{std::move(update), std::move(manager), electron_handover};
  return inner_.with(kStatePoisoned, [&](Inner& in) {
    // With keep_busy set, new checks and channel changes are refused, while
    // take_pending_for_install still accepts the reservation.
    in.busy = keep_busy;
    in.info = std::move(ready);
    in.pending = std::move(pending);
    in.install_failure.reset();
  });
}

void UpdaterRuntime::finish_error(UpdateErrorPhase phase, std::string error) {
  // A poisoned lock leaves nothing to record the failure in.
  (void)inner_.with(kStatePoisoned, [&](Inner& in) {
    in.busy = false;
    set_error(in.info, in.pending, phase, std::move(error));
    in.install_failure.reset();
  });
}

void UpdaterRuntime::record_install_failure(std::string error) {
  (void)inner_.with(kStatePoisoned, [&](Inner& in) {
    in.busy = false;
    // The error is copied here and moved on the next line, so info and install_failure hold the
    // same text.
    set_error(in.info, in.pending, UpdateErrorPhase::Install, error);
    in.install_failure = std::move(error);
  });
}

// A recorded install failure takes precedence over the deferral message, and it is kept, so a
// later deferral reports it again.
void UpdaterRuntime::finish_deferred(std::string message) {
  (void)inner_.with(kStatePoisoned, [&](Inner& in) {
    in.busy = false;
    set_error(in.info, in.pending, UpdateErrorPhase::Install,
              in.install_failure ? *in.install_failure : std::move(message));
  });
}

Result<bool> UpdaterRuntime::has_pending() {
  return inner_.with(kStatePoisoned, [](Inner& in) { return in.pending.has_value(); });
}

Result<bool> UpdaterRuntime::has_pending_dev_electron_handover() {
  // The state test leaves out a reservation that is hidden behind a newer check, when the state is
  // Checking.
  return inner_.with(kStatePoisoned, [](Inner& in) {
    return in.pending && in.pending->electron_handover &&
           (in.info.state == UpdateState::ReadyToInstall ||
            in.info.state == UpdateState::FailedOpenInstalled);
  });
}

// Moves the reservation to the caller, who must give it back through restore_pending_after_error
// if the install fails. An empty optional means nothing was reserved, and the state is then
// unchanged.
Result<std::optional<PendingUpdate>> UpdaterRuntime::take_pending_for_install() {
  auto guard = inner_.lock(kStatePoisoned);
  if (!guard) return fail(guard.error());
  Inner& in = **guard;
  // Busy alone does not refuse an install: a reservation finished with keep_busy is both busy and
  // ready. A running check or download is in another state and is refused.
  if (in.busy && !(in.info.state == UpdateState::ReadyToInstall && in.pending))
    return fail("an updater check or download is still in progress");
  if (!in.pending) return std::optional<PendingUpdate>();
  std::optional<PendingUpdate> taken = std::move(in.pending);
  // Moving from an optional leaves it engaged, so without the reset has_pending would still answer
  // true.
  in.pending.reset();
  in.busy = true;
  in.info.status = "installing";
  in.info.state = UpdateState::Installing;
  in.info.error.reset();
  in.info.error_phase.reset();
  in.install_failure.reset();
  return taken;
}

// Valid only after take_pending_for_install. Only the state advances; the status text stays
// "installing".
Status UpdaterRuntime::mark_relaunching() {
  auto guard = inner_.lock(kStatePoisoned);
  if (!guard) return fail(guard.error());
  Inner& in = **guard;
  if (!in.busy || in.info.state != UpdateState::Installing)
    return fail("no Velopack update is currently being installed");
  in.info.state = UpdateState::Relaunching;
  return ok();
}

Status UpdaterRuntime::restore_pending_after_error(PendingUpdate pending, UpdateErrorPhase phase,
                                                   std::string error) {
  // Built before the reservation is moved back under the lock. The page sees status "ready" with
  // the error beside it, and another install can take the update because busy is cleared.
  UpdateInfo info = ready_info(pending.update);
  info.state = UpdateState::FailedOpenInstalled;
  info.error = std::move(error);
  info.error_phase = phase;
  return inner_.with(kStatePoisoned, [&](Inner& in) {
    in.busy = false;
    in.info = std::move(info);
    in.pending = std::move(pending);
    in.install_failure.reset();
  });
}

Result<UpdateInfo> UpdaterRuntime::info() {
  return inner_.with(kStatePoisoned, [](Inner& in) { return in.info; });
}

// Supplies the version that deferred_update_after_restart compares with; until this is called,
// that method returns no message.
Status UpdaterRuntime::record_velopack_restart(semver::Version version) {
  return evidence_.with(kEvidencePoisoned,
                        [&](RelaunchEvidence& e) { e.restarted_version = std::move(version); });
}

Result<std::optional<std::string>> UpdaterRuntime::deferred_update_after_restart(
    std::string_view found_version) {
  return evidence_.with(kEvidencePoisoned, [&](RelaunchEvidence& e) {
    return e.deferred_update_message(found_version);
  });
}

Status UpdaterRuntime::persist_release_channel_if_idle(
    release_channels::UserChannels channels,
    const std::function<Status(release_channels::UserChannels)>& persist) {
  auto guard = inner_.lock(kStatePoisoned);
  if (!guard) return fail(guard.error());
  Inner& in = **guard;
  if (in.busy)
    return fail("cannot change release channel while an updater operation is in progress");
  // The lock is held while persist runs, so no check can begin between the busy test and the
  // reset. If writing fails, the reservation and info stay as they were.
  if (auto written = persist(channels); !written) return written;
  in.pending.reset();
  in.info = idle_info();
  in.install_failure.reset();
  return ok();
}

namespace runtime {

// An unreadable state and a state without an error both give an empty result.
std::optional<UpdateErrorPhase> last_error_phase(UpdaterRuntime& updater) {
  auto info = updater.info();
  if (!info) return std::nullopt;
  return info->error_phase;
}

void log_update_state(UpdateState state) {
  observability::log_event("INFO", "vessa", "updater.state_transition",
                           nlohmann::json{{"state", to_wire(state)}});
}

// The transition is logged even when the observer is empty.
void observe_update_state(const Observer& observer, UpdateState state) {
  log_update_state(state);
  if (observer) observer(state);
}

void log_failure(std::string_view event, UpdateErrorPhase phase, std::string_view error) {
  observability::log_event(
      "ERROR", "vessa", event,
      nlohmann::json{
          {"error", error}, {"phase", to_wire(phase)}, {"state", "failed-open-installed"}});
}

// The observer holds a reference to app, so app must outlive it. NoUpdate and the two install
// states leave the splash text as it is.
Observer startup_check_observer(framework::App& app) {
  return [&app](UpdateState state) {
    using splash::SplashStatus;
    switch (state) {
      case UpdateState::Checking:
        splash::update(app, "Checking the app version and updates…", SplashStatus::Loading);
        break;
      case UpdateState::Downloading:
        splash::update(app, "Downloading the app update…", SplashStatus::Loading);
        break;
      case UpdateState::ReadyToInstall:
        splash::update(app, "Preparing the app update…", SplashStatus::Loading);
        break;
      case UpdateState::FailedOpenInstalled:
        splash::update(app, "The app update could not continue…", SplashStatus::Error);
        break;
      default:
        break;
    }
  };
}

// Covers the states the check observer passes over, and words the shared failure state as a failed
// install. The same lifetime rule for app applies.
Observer startup_install_observer(framework::App& app) {
  return [&app](UpdateState state) {
    using splash::SplashStatus;
    switch (state) {
      case UpdateState::Installing:
        splash::update(app, "Installing the app update…", SplashStatus::Loading);
        break;
      case UpdateState::Relaunching:
        splash::update(app, "Restarting Kestro…", SplashStatus::Loading);
        break;
      case UpdateState::FailedOpenInstalled:
        splash::update(app, "The app update could not be installed…", SplashStatus::Error);
        break;
      default:
        break;
    }
  };
}

}  // namespace runtime
}  // namespace vessa::updater
