/*
 * Takes an application update from the feed check to the hand-off to the installer. The check
 * entry points choose a mode, a feed and an observer and call one common routine, which claims the
 * updater and runs a BegunCycle. That object checks the feed, downloads the package and reserves
 * it in the runtime; its failures are recorded in one place, under the phase it had reached. The
 * install step later takes the reserved update back out of the runtime. The start-up phase joins
 * cycle and install, shows progress on the splash and logs what went wrong.
 */
#include "updater/cycle.hpp"

#include <algorithm>
#include <cstdio>

#include <fmt/format.h>

#include "base/strings.hpp"
#include "base/thread.hpp"
#include "observability/event_log.hpp"
#include "release_channels/release_channels.hpp"
#include "splash/splash.hpp"
#include "updater/validation.hpp"

namespace vessa::updater::cycle {
namespace uf = update_framework;
namespace {

// Accepts 1 to 120 characters from ASCII letters, digits, dot, underscore and hyphen: "io.kestro"
// passes with 9, while a slash or a space refuses the key. Spelling out the ranges keeps the test
// independent of the locale.
bool valid_app_key(std::string_view key) {
  return !key.empty() && key.size() <= 120 && std::all_of(key.begin(), key.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '_' || c == '-';
  });
}

}  // namespace

// Its own refusals are plain errors, but the manager's errors are passed on with their kind, which
// run() needs to tell not_installed from the rest.
uf::FrameworkResult<CheckedCoreVelopackFeed> check_core_velopack_feed(
    std::string_view origin, std::string_view app_key, std::string_view feed, std::string channel,
    FeedRuntime runtime, std::optional<NetworkWaitSchedule> schedule, const FeedCheckSeams& seams) {
  auto parsed = validation::validate_core_api_origin(origin, false);
  if (!parsed) return uf::failure(uf::Error::plain(parsed.error()));
  if (!valid_app_key(app_key))
    return uf::failure(uf::Error::plain("Kestro Core updater app ID is invalid"));
  if (auto name = validation::validate_velopack_feed_name(feed); !name)
    return uf::failure(uf::Error::plain(name.error()));
  // This is the user's release channel, compared exactly. The framework gets a different name, the
  // technical channel derived below from the runtime and the feed.
  if (channel != "stable" && channel != "beta")
    return uf::failure(
        uf::Error::plain(fmt::format("unsupported Vessa release channel: {}", channel)));
  auto source = CoreHttpSource::with_timeouts_for_runtime(std::move(*parsed), std::string(app_key),
                                                          std::string(feed), channel, runtime);
  if (!source) return uf::failure(uf::Error::plain(source.error()));
  // Both overrides must be in place before check_for_updates makes the source fetch the feed.
  // Without a schedule the source keeps its own behaviour.
  if (schedule) (*source)->set_network_wait_schedule(*schedule);
  if (seams.sleep) (*source)->set_sleep(seams.sleep);
  // The record is shared with the source, which fills it while the feed is fetched, so it can be
  // read only after the check.
  auto receipt = (*source)->receipt();
  auto technical = technical_channel(runtime, feed);
  if (!technical) return uf::failure(uf::Error::plain(technical.error()));
  uf::ManagerOptions options;
  options.explicit_channel = *technical;
  options.maximum_deltas_before_fallback = -1;
  // An older version can then be offered too, for instance after a change from beta to stable.
  options.allow_version_downgrade = true;
  auto manager = uf::UpdateManager::create(*source, options, seams.locator);
  if (!manager) return uf::failure(manager.error());
  auto check = (*manager)->check_for_updates();
  if (!check) return uf::failure(check.error());
  std::string release_id;
  {
    // The lock covers only the copying of the identifier and is released before the result is
    // built.
    std::lock_guard lock(receipt->mutex);
    if (receipt->poisoned)
      return uf::failure(uf::Error::plain("Velopack feed receipt state poisoned"));
    if (!receipt->receipt)
      return uf::failure(
          uf::Error::plain("Velopack feed response did not establish a release identifier"));
    release_id = receipt->receipt->release_id;
  }
  // The manager travels with the result because the download runs on it and the reservation keeps
  // it.
  return CheckedCoreVelopackFeed{std::move(*check), std::move(channel), std::move(release_id),
                                 std::move(*manager)};
}

// The runner holds only a reference, so the executor must outlive it. Waiting in get() is what
// lets a job capture its caller's locals by reference.
BlockingRunner blocking_runner(base::Executor& executor) {
  return [&executor](std::function<void()> job) -> Status {
    return executor.spawn_blocking(std::move(job)).get();
  };
}

namespace {

constexpr std::string_view kHandoverBusy = "Dev migration handover rejected: updater is busy";

// Adds no line break, so callers end their text with one. Using fputs means a percent sign in an
// error text is printed as it stands.
void print_line(const std::string& line) {
  std::fputs(line.c_str(), stderr);
}

// The status tells only whether the job ran to its end; results travel through what the job
// captures. Exceptions become a failed status here as well, so callers handle both ways of running
// alike.
Status run_job(const CycleSettings& settings, std::function<void()> job) {
  if (settings.run_blocking) return settings.run_blocking(std::move(job));
  // No pool given: the caller's own thread is the blocking one.
  try {
    job();
  } catch (...) {
    return fail(base::current_panic_text());
  }
  return ok();
}

// Steps 3 on, once the operation has begun: every error text is finished by the caller.
class BegunCycle {
 public:
  // Keeps references to the updater, the observer and the settings, so it must not outlive them.
  // The observer is called without a test and therefore must not be empty.
  BegunCycle(UpdaterRuntime& updater, UpdateCheckMode mode, FeedRuntime feed_runtime, bool packaged,
             const runtime::Observer& observer, const CycleSettings& settings)
      : updater_(updater),
        mode_(mode),
        feed_runtime_(feed_runtime),
        packaged_(packaged),
        observer_(observer),
        settings_(settings) {}

  // Read by the caller once run() has failed, to record the error under the right phase.
  UpdateErrorPhase phase = UpdateErrorPhase::Check;

  // A failure return leaves the begun operation open for the caller to close with finish_error.
  // The successful ends close it themselves, through no_update, finish_deferred or the
  // reservation. A new return path must keep to this, or the updater is left busy.
  Result<UpdateCycleOutcome> run() {
    bool handover = mode_ == UpdateCheckMode::DevElectronHandover;
    // Only a handover treats an unpackaged process as an error; the other modes end quietly as
    // Skipped.
    if (!packaged_) {
      if (handover)
        return fail("Dev migration handover rejected: installed Velopack application required");
      return no_update(UpdateCycleOutcome::Skipped);
    }
    std::string channel(
        release_channels::to_wire(release_channels::selected_or_default().release_channel));
    auto feed = feed_for_native_target(feed_runtime_, kNativeTarget);
    if (!feed) return fail(feed.error());
    // The setting arrives untrimmed, so an origin of blanks alone counts as not given.
    std::string origin(base::strings::trim(settings_.core_api_origin));
    if (origin.empty()) return fail("packaged Vessa was built without KESTRO_CORE_API_ORIGIN");
    if (auto parsed = validation::validate_core_api_origin(origin, true); !parsed)
      return fail(parsed.error());
    std::string app_key(base::strings::trim(settings_.app_key));
    // A key of blanks alone falls back to the same default that CycleSettings carries.
    if (app_key.empty()) app_key = "io.kestro";

    std::optional<NetworkWaitSchedule> schedule;
    if (mode_ == UpdateCheckMode::Startup) schedule = startup_network_wait_schedule();
    std::optional<update_framework::FrameworkResult<CheckedCoreVelopackFeed>> checked;
    auto job = run_job(settings_, [&] {
      checked = check_core_velopack_feed(origin, app_key, *feed, channel, feed_runtime_, schedule,
                                         settings_.seams);
    });
    // The job is tested first because `checked` may still be empty when it failed. After a
    // successful job it is filled, so it can be dereferenced below.
    if (!job) return fail(fmt::format("Velopack check worker failed: {}", job.error()));
    if (!*checked) {
      const auto& error = checked->error();
      // Failures of other kinds end the cycle here. What follows deals only with a process the
      // framework did not install.
      if (error.kind != update_framework::ErrorKind::not_installed) return fail(error.display());
      if (handover)
        return fail(fmt::format(
            "Dev migration handover rejected: installed Velopack application required: {}",
            error.message));
      // Running outside an installation is normally no fault and ends as Skipped. With an update
      // pending it is one, since that update came from an earlier check that did find the
      // installation.
      auto pending = updater_.has_pending();
      if (!pending) return fail(pending.error());
      if (*pending)
        return fail(fmt::format(
            "Velopack installation metadata became unavailable while a verified update is "
            "pending: {}",
            error.message));
      print_line(
          fmt::format("[velopack] updater disabled for non-Velopack bundle: {}\n", error.message));
      return no_update(UpdateCycleOutcome::Skipped);
    }
    // The first star opens the optional, the second the expected value.
    CheckedCoreVelopackFeed& result = **checked;
    if (std::holds_alternative<update_framework::RemoteIsEmpty>(result.check))
      return fail("Kestro Core Velopack feed did not contain its required Full asset");
    if (std::holds_alternative<update_framework::NoUpdateAvailable>(result.check)) {
      print_line(fmt::format("[velopack] installed binary matches release {} on channel {}\n",
                             result.release_id, result.channel));
      return no_update(UpdateCycleOutcome::UpToDate);
    }
    // std::get throws unless the check holds UpdateAvailable, so a further alternative in the
    // variant would need its own branch above.
    auto update = std::move(std::get<update_framework::UpdateAvailable>(result.check).update);
    return offered(std::move(update), std::move(result));
  }

 private:
  // The runtime is closed first. If it refuses, the observer is not told of NoUpdate and the
  // refusal becomes the cycle's failure.
  Result<UpdateCycleOutcome> no_update(UpdateCycleOutcome outcome) {
    if (auto s = updater_.finish_without_update(); !s) return fail(s.error());
    observer_(UpdateState::NoUpdate);
    return outcome;
  }

  // Takes a found update to a reserved one: validation, the question of deferral, the download
  // with a progress worker beside it, then the reservation.
  Result<UpdateCycleOutcome> offered(update_framework::UpdateDescription update,
                                     CheckedCoreVelopackFeed checked) {
    bool handover = mode_ == UpdateCheckMode::DevElectronHandover;
    if (auto v = validation::validate_velopack_update(update); !v) return fail(v.error().display());
    // The package is also held against the application id the manager reports, before a byte of it
    // is downloaded.
    if (auto v = validation::validate_velopack_update_identity(update.target_full_release,
                                                               checked.manager->app_id());
        !v)
      return fail(v.error().display());
    const std::string& version = update.target_full_release.version;
    if (!handover) {
      // A text here means this version must not be applied automatically again. The observer sees
      // a failure state, yet the return is a success, so the caller does not call finish_error and
      // finish_deferred has to close the operation. A handover skips the question.
      auto deferred = updater_.deferred_update_after_restart(version);
      if (!deferred) return fail(deferred.error());
      if (*deferred) {
        print_line(fmt::format("[velopack] {}\n", **deferred));
        runtime::log_failure("updater.automatic_reapply_deferred", UpdateErrorPhase::Install,
                             **deferred);
        updater_.finish_deferred(**deferred);
        observer_(UpdateState::FailedOpenInstalled);
        return UpdateCycleOutcome::Deferred;
      }
    }
    print_line(
        fmt::format("[velopack] downloading {} from channel {}\n", version, checked.channel));
    // Set before set_downloading, so that a refusal there already counts as a download failure.
    phase = UpdateErrorPhase::Download;
    if (auto s = updater_.set_downloading(update); !s) return fail(s.error());
    observer_(UpdateState::Downloading);

    // The download sends progress values from its job while the worker stores them on a thread of
    // its own.
    auto [sender, receiver] = update_framework::Channel<std::int16_t>::make();
    auto on_progress = settings_.on_progress;
    UpdaterRuntime* updater = &updater_;
    // The raw updater pointer is good because the worker is joined below before this function
    // returns.
    auto worker = base::spawn_thread(
        {"velopack-download-progress", std::nullopt},
        [receiver = std::move(receiver), updater, on_progress]() mutable -> Status {
          // recv gives nothing once the sender is gone, which ends the loop normally. If storing a
          // value fails, the worker stops early and its error waits for the join; the code here
          // does not stop the download for it.
          while (auto value = receiver.recv()) {
            if (on_progress) on_progress(*value);
            if (auto s = updater->set_download_progress(*value); !s) return s;
          }
          return ok();
        });
    if (!worker) {
      return fail(fmt::format("failed to start Velopack progress worker: {}", worker.error()));
    }
    // The job owns the only sender; it is released when the job has run (or was dropped), which
    // ends the worker.
    auto sending =
        std::make_shared<std::optional<update_framework::ProgressSender>>(std::move(sender));
    auto manager = checked.manager;
    // A default expected<void> means success, even if the job never ran. That is why `job` must be
    // tested before `downloaded` below.
    update_framework::FrameworkResult<void> downloaded;
    auto job = run_job(settings_, [&downloaded, sending, manager, copy = update] {
      auto progress = std::move(*sending);
      // A moved-from optional still counts as holding a value, so it is emptied explicitly.
      sending->reset();
      downloaded = manager->download_updates(copy, std::move(progress));
    });
    // Covers a job that was dropped before it ran. This frame shares the sender too, and while it
    // existed the worker would keep waiting and the join below would never return.
    sending->reset();
    // The join comes before the error tests, so no return leaves the worker running. The tests
    // then set the precedence: if both the download and the storing of progress failed, the
    // download's text is reported.
    auto worked = worker->join();
    if (!worked) return fail("Velopack progress worker panicked");
    if (!job) return fail(fmt::format("Velopack download worker failed: {}", job.error()));
    if (!downloaded) return fail(downloaded.error().display());
    if (!*worked) return fail(worked->error());
    // Both flags are true only for a handover. `version` refers into `update`, so it must not be
    // used after this move.
    if (auto s = updater_.finish_ready_with_reservation(std::move(update), std::move(manager),
                                                        handover, handover);
        !s)
      return fail(s.error());
    observer_(UpdateState::ReadyToInstall);
    return UpdateCycleOutcome::Ready;
  }

  UpdaterRuntime& updater_;
  UpdateCheckMode mode_;
  FeedRuntime feed_runtime_;
  bool packaged_;
  const runtime::Observer& observer_;
  const CycleSettings& settings_;
};

}  // namespace

Result<UpdateCycleOutcome> check_and_download_for_feed_runtime(
    UpdaterRuntime& updater, UpdateCheckMode mode, FeedRuntime feed_runtime, bool packaged,
    const runtime::Observer& observer, const CycleSettings& settings) {
  bool handover = mode == UpdateCheckMode::DevElectronHandover;
  if (handover) {
    // Asked first, so that repeating a handover that is already reserved answers Ready instead of
    // being refused as busy.
    auto electron = updater.has_pending_dev_electron_handover();
    if (!electron) return fail(electron.error());
    if (*electron) return UpdateCycleOutcome::Ready;
    auto pending = updater.has_pending();
    if (!pending) return fail(pending.error());
    if (*pending) return fail(std::string(kHandoverBusy));
  }
  // Claims the updater; false means it is occupied. Returns up to this point do not call
  // finish_error, because this call has no operation of its own to close yet.
  auto begun = updater.begin_check();
  if (!begun) return fail(begun.error());
  if (!*begun) {
    if (handover) return fail(std::string(kHandoverBusy));
    return UpdateCycleOutcome::Skipped;
  }
  // An empty observer is replaced, since the cycle calls it without testing.
  runtime::Observer see = observer ? observer : [](UpdateState) {};
  see(UpdateState::Checking);
  BegunCycle cycle(updater, mode, feed_runtime, packaged, see, settings);
  auto outcome = cycle.run();
  if (!outcome) {
    // The one place where a failed cycle closes its operation; `phase` still holds the step it had
    // reached.
    updater.finish_error(cycle.phase, outcome.error());
    see(UpdateState::FailedOpenInstalled);
  }
  return outcome;
}

Result<UpdateCycleOutcome> check_and_download(UpdaterRuntime& updater,
                                              const CycleSettings& settings) {
  bool packaged = validation::packaged();
  return check_and_download_for_feed_runtime(updater, UpdateCheckMode::OnDemand, FeedRuntime::Vessa,
                                             packaged, runtime::log_update_state, settings);
}

Result<UpdateCycleOutcome> check_and_download_at_startup_with_state_observer(
    UpdaterRuntime& updater, const runtime::Observer& observer, const CycleSettings& settings) {
  bool packaged = validation::packaged();
  // Capturing `observer` by reference is enough, because the cycle calls the wrapper only while
  // this call lasts.
  return check_and_download_for_feed_runtime(
      updater, UpdateCheckMode::Startup, FeedRuntime::Vessa, packaged,
      [&observer](UpdateState state) { runtime::observe_update_state(observer, state); }, settings);
}

Result<UpdateCycleOutcome> check_and_download_dev_electron_handover(UpdaterRuntime& updater,
                                                                    const CycleSettings& settings) {
  bool packaged = validation::packaged();
  return check_and_download_for_feed_runtime(
      updater, UpdateCheckMode::DevElectronHandover, FeedRuntime::Electron, packaged,
      [](UpdateState) {}, settings);
}

Result<bool> apply_startup_update_with_state_observer(UpdaterRuntime& updater,
                                                      const runtime::Observer& observer,
                                                      const RequestQuit& request_quit) {
  // Taking the update removes it from the runtime, so a failure below has to give it back.
  auto taken = updater.take_pending_for_install();
  if (!taken) return fail(taken.error());
  if (!*taken) return false;
  PendingUpdate pending = std::move(**taken);
  runtime::observe_update_state(observer, UpdateState::Installing);
  // Run on the spot, the lambda gathers its three ways to fail into one status, so the restoring
  // below is written once.
  auto handed = [&]() -> Status {
    auto args = relaunch::restart_args_for_update(pending.update, false);
    if (!args)
      return fail(fmt::format("failed to prepare Velopack restart evidence: {}", args.error()));
    // Marked before the launch, so that a refusal by the runtime stops the hand-off while no
    // installer process has been started.
    if (auto s = updater.mark_relaunching(); !s)
      return fail(fmt::format("failed to prepare startup Velopack hand-off: {}", s.error()));
    runtime::observe_update_state(observer, UpdateState::Relaunching);
    if (auto s = pending.manager->wait_exit_then_apply_updates(pending.update, true, *args); !s)
      return fail(fmt::format("failed to launch startup Velopack update: {}", s.error().display()));
    return ok();
  }();
  if (!handed) {
    // If giving the update back fails too, that error replaces the first one and the observer is
    // not told.
    if (auto s = updater.restore_pending_after_error(std::move(pending), UpdateErrorPhase::Install,
                                                     handed.error());
        !s)
      return fail(s.error());
    runtime::observe_update_state(observer, UpdateState::FailedOpenInstalled);
    return fail(handed.error());
  }
  // The started installer waits for this process to exit, so the quit comes last. Without a
  // callback the result is still true and the exit is left to the caller.
  if (request_quit) request_quit();
  return true;
}

StartupPhaseResult run_startup_update_phase(framework::App& app, UpdaterRuntime& updater,
                                            const CycleSettings& settings,
                                            const RequestQuit& request_quit) {
  using splash::SplashStatus;
  StartupPhaseResult result;
  // Chooses the splash text from result.failure at the moment of the call, so a failure must be
  // stored before this is called.
  auto go_on = [&]() {
    if (result.failure)
      splash::update(app, "App update unavailable; checking local startup state…",
                     SplashStatus::Error);
    else
      splash::update(app, "Checking verified native resources…", SplashStatus::Loading);
    return result;
  };
  // The result keeps its defaults here: go on, neither confirmed nor skipped.
  if (!validation::packaged()) return go_on();
  if (base::strings::trim(settings.core_api_origin).empty()) {
    std::string text = "packaged Vessa was built without the Core Velopack authority";
    print_line(fmt::format("[updater] startup update phase failed: {}\n", text));
    observability::log_event("ERROR", "vessa", "updater.startup_failed",
                             nlohmann::json{{"error", text}, {"phase", "check"}});
    return go_on();
  }
  splash::update(app, "Checking the app version and updates…", SplashStatus::Loading);
  auto outcome = check_and_download_at_startup_with_state_observer(
      updater, runtime::startup_check_observer(app), settings);
  // Gathers the failure text of the branches below, so that printing and logging happen once.
  std::optional<std::string> failure;
  if (!outcome) {
    failure = outcome.error();
  } else {
    switch (*outcome) {
      case UpdateCycleOutcome::UpToDate:
        result.confirmed = true;
        break;
      case UpdateCycleOutcome::Ready: {
        // Ready promises a reserved update. If none can be taken, that is a failure and the start
        // goes on with the installed version.
        auto applied = apply_startup_update_with_state_observer(
            updater, runtime::startup_install_observer(app), request_quit);
        if (!applied)
          failure = applied.error();
        else if (!*applied)
          failure = "Velopack reported an update but no installer was ready";
        else
          result.end = StartupPhaseEnd::Installing;
        break;
      }
      case UpdateCycleOutcome::Deferred:
        splash::update(app,
                       "Update paused to prevent a restart loop. Quit from the tray, then reopen "
                       "Kestro.",
                       SplashStatus::Error);
        result.paused_splash = splash::show(app);
        result.end = StartupPhaseEnd::Paused;
        break;
      case UpdateCycleOutcome::Skipped:
        // Sets the flag for the caller as well as a failure text for the log.
        result.skipped = true;
        failure = "Velopack startup check was skipped";
        break;
    }
  }
  if (failure) {
    print_line(fmt::format("[updater] startup update phase failed: {}\n", *failure));
    // The logged phase is null if the runtime has none recorded, which can happen after a skip, as
    // a skip does not pass through finish_error.
    auto phase = runtime::last_error_phase(updater);
    observability::log_event(
        "ERROR", "vessa", "updater.startup_failed",
        nlohmann::json{{"error", *failure},
                       {"phase", phase ? nlohmann::json(to_wire(*phase)) : nlohmann::json()}});
    result.failure = std::move(failure);
  }
  // Installing and Paused return without go_on, whose splash text would otherwise replace the
  // message that the update is paused.
  if (result.end != StartupPhaseEnd::Continue) return result;
  return go_on();
}

}  // namespace vessa::updater::cycle
