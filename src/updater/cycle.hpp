#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/executor.hpp"
#include "base/result.hpp"
#include "update_framework/manager.hpp"
#include "updater/feed_runtime.hpp"
#include "updater/http_source.hpp"
#include "updater/runtime.hpp"

// One update check: the blocking feed check, and the cycle that runs it, downloads a verified
// full package with progress and reserves it.
namespace vessa::updater::cycle {

struct CheckedCoreVelopackFeed {
  update_framework::UpdateCheck check;
  std::string channel;
  std::string release_id;
  std::shared_ptr<update_framework::UpdateManager> manager;
};

// Test seams of the feed check: where the installed application is, and how the network wait
// sleeps. Production passes none.
struct FeedCheckSeams {
  std::optional<update_framework::Locator> locator;
  std::function<void(std::chrono::nanoseconds)> sleep;
};

// Blocking: validates its inputs, builds the Core feed source and the manager over it (explicit
// technical channel, no delta limit, downgrades allowed), lets the framework check and requires
// the release identifier the feed response established.
update_framework::FrameworkResult<CheckedCoreVelopackFeed> check_core_velopack_feed(
    std::string_view origin, std::string_view app_key, std::string_view feed, std::string channel,
    FeedRuntime runtime, std::optional<NetworkWaitSchedule> schedule,
    const FeedCheckSeams& seams = {});

enum class UpdateCheckMode { OnDemand, Startup, DevElectronHandover };
// Skipped: nothing was checked (a busy updater, an unpackaged process, or a process the update
// framework did not install, as every build it did not install runs).
enum class UpdateCycleOutcome { Skipped, UpToDate, Ready, Deferred };

// Runs one job on the blocking pool and waits for it; the error is the text of a job that threw
// or was cancelled.
using BlockingRunner = std::function<Status(std::function<void()>)>;
BlockingRunner blocking_runner(base::Executor& executor);

// What a cycle needs besides its mode: the compiled Core API origin and app key, the blocking
// pool, and the seams tests use.
struct CycleSettings {
  std::string core_api_origin;  // the compiled KESTRO_CORE_API_ORIGIN, untrimmed
  std::string app_key = "io.kestro";
  BlockingRunner run_blocking;
  FeedCheckSeams seams;
  // The progress worker calls it with each value before storing it (tests make it throw).
  std::function<void(std::int16_t)> on_progress;
};

// The one check-and-download routine: idle to no update, a verified and reserved full package,
// or a recorded failure. `observer` sees every state the cycle enters.
Result<UpdateCycleOutcome> check_and_download_for_feed_runtime(
    UpdaterRuntime& updater, UpdateCheckMode mode, FeedRuntime feed_runtime, bool packaged,
    const runtime::Observer& observer, const CycleSettings& settings);

// On demand (`updater_check`): this shell's feed, every state logged only.
Result<UpdateCycleOutcome> check_and_download(UpdaterRuntime& updater,
                                              const CycleSettings& settings);
// At start-up: this shell's feed with the network wait; every state logged and handed to
// `observer` (the splash).
Result<UpdateCycleOutcome> check_and_download_at_startup_with_state_observer(
    UpdaterRuntime& updater, const runtime::Observer& observer, const CycleSettings& settings);
// The previous Electron app's feed; nothing logged per state, the reservation keeps the updater
// busy.
Result<UpdateCycleOutcome> check_and_download_dev_electron_handover(UpdaterRuntime& updater,
                                                                    const CycleSettings& settings);

// How the shell quits once the update framework has been handed an update (the tray's quit
// path).
using RequestQuit = std::function<void()>;

// The start-up install of the reserved update: false when nothing is reserved; true once the
// update framework was started and the quit requested; else the failure text (the update is
// reserved again and `observer` sees "failed-open-installed").
Result<bool> apply_startup_update_with_state_observer(UpdaterRuntime& updater,
                                                      const runtime::Observer& observer,
                                                      const RequestQuit& request_quit);

// What the start-up phase leaves the desktop initialisation with.
enum class StartupPhaseEnd {
  Continue,    // go on; `confirmed` tells whether the version was confirmed current
  Installing,  // the update framework has the update and the quit was requested
  Paused,      // an automatic update was deferred: only the paused splash stays
};
struct StartupPhaseResult {
  StartupPhaseEnd end = StartupPhaseEnd::Continue;
  bool confirmed = false;
  // The check did not run (`Skipped`): the start takes its App Resources from the verified cache.
  bool skipped = false;
  std::optional<std::string> failure;  // the logged "updater.startup_failed" text
  // Paused: showing the paused splash ("failed to show startup splash: {}" when it failed).
  Status paused_splash;
};

// The updater phase of the desktop initialisation (packaged processes only): the splash steps,
// the start-up cycle, the start-up install of a ready update, the deferral pause and the
// "updater.startup_failed" record of every other end, a skipped check included.
StartupPhaseResult run_startup_update_phase(framework::App& app, UpdaterRuntime& updater,
                                            const CycleSettings& settings,
                                            const RequestQuit& request_quit);

}  // namespace vessa::updater::cycle
