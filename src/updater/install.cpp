/*
 * Carries out the install of a reserved update and unwinds it when a step fails.
 * quit_and_install_pending takes the reservation out of the UpdaterRuntime, builds the restart
 * arguments, stops the services through a HeldSupervisor, and hands the package to the update
 * manager before asking the app to quit. The supervisor lock is taken once for the stop and again
 * for a recovery, and is not held during the hand-over. Ran carries what was running from the stop
 * to that recovery.
 */
#include "updater/install.hpp"

#include <fmt/format.h>

#include "updater/relaunch.hpp"

namespace vessa::updater {
namespace {

using services::ServiceKind;

// Owns the guard, so the supervisor stays locked until this object is destroyed.
class SharedHeld final : public HeldSupervisor {
 public:
  explicit SharedHeld(services::SharedSupervisor::Guard guard) : guard_(std::move(guard)) {}
  Result<bool> is_running(ServiceKind kind) override { return guard_->is_running(kind); }
  Status stop_all() override { return guard_->stop_all(); }
  Result<bool> start_once(ServiceKind kind) override { return guard_->start_once(kind); }
  void record_explicit_start(ServiceKind kind, bool succeeded) override {
    guard_->record_explicit_start(kind, succeeded);
  }

 private:
  services::SharedSupervisor::Guard guard_;
};

struct Ran {
  bool host_server = false;
  bool compute_router = false;
};

// Notes which services run, then stops both; a failed stop restarts the ones that ran.
Result<Ran> stop_services(HeldSupervisor& held) {
  Ran ran;
  // Both services are queried before the stop, since afterwards nothing would tell which ones to
  // bring back. A failed query returns with nothing stopped yet, so it needs no recovery.
  auto host = held.is_running(ServiceKind::HostServer);
  if (!host) return fail(host.error());
  ran.host_server = *host;
  auto compute = held.is_running(ServiceKind::ComputeRouter);
  if (!compute) return fail(compute.error());
  ran.compute_router = *compute;
  if (auto stopped = held.stop_all(); !stopped) {
    // Recovery runs under the lock the caller already holds, because the stop may have taken down
    // one service before it failed.
    auto recovered =
        runtime::restore_previously_running_services(ran.host_server, ran.compute_router, held);
    if (recovered) return fail(stopped.error());
    return fail(
        fmt::format("{}; service recovery also failed: {}", stopped.error(), recovered.error()));
  }
  return ran;
}

}  // namespace

LockSupervisor lock_shared_supervisor(std::shared_ptr<services::SharedSupervisor> shared) {
  // The closure shares ownership of the supervisor and locks it anew on each call.
  return [shared = std::move(shared)]() -> Result<std::unique_ptr<HeldSupervisor>> {
    auto guard = shared->lock();
    if (!guard) return fail(guard.error());
    return std::unique_ptr<HeldSupervisor>(std::make_unique<SharedHeld>(std::move(*guard)));
  };
}

namespace runtime {

Status restore_previously_running_services(bool host_server, bool compute_router,
                                           HeldSupervisor& held) {
  std::string failures;
  for (auto [kind, ran] : {std::pair{ServiceKind::HostServer, host_server},
                           std::pair{ServiceKind::ComputeRouter, compute_router}}) {
    if (!ran) continue;
    // One failed start does not keep the other service from being tried. Success here means the
    // absence of an error; the bool inside the result is not looked at.
    auto started = held.start_once(kind);
    held.record_explicit_start(kind, started.has_value());
    if (started) continue;
    if (!failures.empty()) failures += "; ";
    failures += fmt::format("{}: {}", services::display_name(kind), started.error());
  }
  if (failures.empty()) return ok();
  return fail(std::move(failures));
}

}  // namespace runtime

namespace commands {

Status quit_and_install_pending(UpdaterRuntime& updater, const LockSupervisor& lock_supervisor,
                                bool rollback, const cycle::RequestQuit& request_quit) {
  auto taken = updater.take_pending_for_install();
  if (!taken) return fail(taken.error());
  if (!*taken) return fail("no verified Velopack update is ready to install");
  PendingUpdate pending = std::move(**taken);
  // Taking the reservation marked the runtime busy, so this refusal must give it back too, or
  // later checks would be turned away. No service has been touched yet.
  if (rollback && !pending.electron_handover) {
    if (auto s = updater.restore_pending_after_error(
            std::move(pending), UpdateErrorPhase::Install,
            "Electron migration recovery requires a verified Electron handover update");
        !s)
      return s;
    return fail("Electron migration recovery has no verified Electron update");
  }
  // Every failure below puts the update back, then records its event.
  auto put_back = [&](std::string_view event, std::string text) -> Status {
    // This moves the reservation away, so put_back can run only once per install; its callers
    // return straight after it. The text is copied here because the log and the result still need
    // it.
    if (auto s = updater.restore_pending_after_error(std::move(pending), UpdateErrorPhase::Install,
                                                     text);
        !s)
      return s;
    runtime::log_update_state(UpdateState::FailedOpenInstalled);
    runtime::log_failure(event, UpdateErrorPhase::Install, text);
    return fail(std::move(text));
  };

  runtime::log_update_state(UpdateState::Installing);
  // Built before the services stop, so an unusable target version costs no interruption.
  auto args = relaunch::restart_args_for_update(pending.update, rollback);
  if (!args)
    return put_back("updater.restart_evidence_failed",
                    fmt::format("failed to prepare Velopack restart evidence: {}", args.error()));
  if (auto s = updater.mark_relaunching(); !s) return s;
  runtime::log_update_state(UpdateState::Relaunching);

  Ran ran;
  {
    // The lambda's scope releases the supervisor lock on return, before the hand-over and before a
    // recovery asks for it again.
    auto stopped = [&]() -> Result<Ran> {
      auto held = lock_supervisor();
      if (!held) return fail(held.error());
      return stop_services(**held);
    }();
    if (!stopped)
      return put_back(
          "updater.service_shutdown_failed",
          fmt::format("failed to stop services before Velopack update: {}", stopped.error()));
    ran = *stopped;
  }

  auto handed = pending.manager->wait_exit_then_apply_updates(pending.update, true, *args);
  // On success the services stay stopped and the runtime stays busy in Relaunching while the app
  // quits.
  if (handed) {
    if (request_quit) request_quit();
    return ok();
  }
  // A failure to get the lock counts as a failed recovery and joins the suffix, so the launch
  // error still comes first in the text.
  Status recovered = [&]() -> Status {
    auto held = lock_supervisor();
    if (!held) return fail(held.error());
    return runtime::restore_previously_running_services(ran.host_server, ran.compute_router,
                                                        **held);
  }();
  std::string suffix;
  if (!recovered) suffix = fmt::format("; service recovery also failed: {}", recovered.error());
  return put_back(
      "updater.install_launch_failed",
      fmt::format("failed to launch Velopack updater: {}{}", handed.error().display(), suffix));
}

}  // namespace commands
}  // namespace vessa::updater
