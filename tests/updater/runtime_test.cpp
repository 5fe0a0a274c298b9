// The updater's shared state: the page's info through every operation, the single-flight rules,
// the relaunch evidence and its deferral messages, the restart arguments, the log records and the
// start-up observers' splash texts.
#include "updater/runtime.hpp"

#include <gtest/gtest.h>

#include "app_lifecycle/log_reader.hpp"
#include "launcher/sim_shell.hpp"
#include "observability/event_log.hpp"
#include "splash/splash.hpp"
#include "support/temp_dir.hpp"
#include "updater/relaunch.hpp"

namespace vessa::updater {
namespace {

namespace uf = update_framework;

// No size or digests are set: the runtime takes the description as it comes and leaves validation
// to others. Blank or empty notes matter to the tests, so they are a parameter.
uf::UpdateDescription update_of(const std::string& version, const std::string& notes = "notes") {
  uf::UpdateDescription u;
  u.target_full_release.package_id = "io.kestro.vessa";
  u.target_full_release.version = version;
  u.target_full_release.type = "Full";
  u.target_full_release.file_name = "Kestro-x-full.nupkg";
  u.target_full_release.notes_markdown = notes;
  return u;
}

// Comparing the whole serialized text pins which keys are absent as well as their values. An error
// comes back as plain text and so cannot match an expected object.
std::string info_json(UpdaterRuntime& r) {
  auto info = r.info();
  return info ? to_json(*info).dump() : info.error();
}

TEST(UpdaterRuntime, InfoThroughACheckADownloadAndAnInstall) {
  auto r = UpdaterRuntime::from_restart_args({"/app/kestro"});
  EXPECT_EQ(info_json(*r), R"({"status":"up-to-date","state":"no-update"})");
  // Taking from an idle runtime succeeds with an empty optional and must leave the state alone,
  // which the next line checks. Marking a relaunch is stricter and fails when no install is under
  // way.
  EXPECT_EQ(r->take_pending_for_install().value(), std::nullopt) << "idle, nothing reserved";
  EXPECT_EQ(info_json(*r), R"({"status":"up-to-date","state":"no-update"})");
  EXPECT_EQ(r->mark_relaunching().error(), "no Velopack update is currently being installed");

  // One row per step, with the info it leaves.
  struct Step {
    // The steps share one runtime, and each starts from the state the one before it left, so they
    // cannot be reordered or run alone.
    const char* what;
    std::function<void()> run;
    std::string info;
  };
  // A refused begin is a false value, not an error, and changes nothing. Blank notes are left out
  // of the info. Progress is clamped to the range 0 to 100, so -5 shows 0 and 250 shows 100, but
  // it may fall again, as 42 does. After the download has failed, a late 77 succeeds as a call and
  // has no effect. The next check clears the name, the error and the progress.
  const Step steps[] = {
      {"begin", [&] { EXPECT_TRUE(r->begin_check().value()); },
       R"({"status":"checking","state":"checking"})"},
      {"second begin refused", [&] { EXPECT_FALSE(r->begin_check().value()); },
       R"({"status":"checking","state":"checking"})"},
      {"install refused while checking",
       [&] {
         EXPECT_EQ(r->take_pending_for_install().error(),
                   "an updater check or download is still in progress");
       },
       R"({"status":"checking","state":"checking"})"},
      {"downloading", [&] { ASSERT_TRUE(r->set_downloading(update_of("2.5.0", " \n\t "))); },
       R"({"releaseName":"2.5.0","status":"downloading","state":"downloading","downloadProgress":0})"},
      {"-5", [&] { ASSERT_TRUE(r->set_download_progress(-5)); },
       R"({"releaseName":"2.5.0","status":"downloading","state":"downloading","downloadProgress":0})"},
      {"250", [&] { ASSERT_TRUE(r->set_download_progress(250)); },
       R"({"releaseName":"2.5.0","status":"downloading","state":"downloading","downloadProgress":100})"},
      {"42", [&] { ASSERT_TRUE(r->set_download_progress(42)); },
       R"({"releaseName":"2.5.0","status":"downloading","state":"downloading","downloadProgress":42})"},
      {"failed download", [&] { r->finish_error(UpdateErrorPhase::Download, "lost"); },
       R"({"releaseName":"2.5.0","status":"error","state":"failed-open-installed","error":"lost","errorPhase":"download","downloadProgress":42})"},
      {"late percentage ignored", [&] { ASSERT_TRUE(r->set_download_progress(77)); },
       R"({"releaseName":"2.5.0","status":"error","state":"failed-open-installed","error":"lost","errorPhase":"download","downloadProgress":42})"},
      {"next check", [&] { EXPECT_TRUE(r->begin_check().value()); },
       R"({"status":"checking","state":"checking"})"},
      {"reserved",
       [&] {
         // This goes straight from checking to ready with no download step between; the runtime
         // permits that and shows the progress as 100.
         ASSERT_TRUE(r->finish_ready_with_reservation(update_of("2.5.0"), nullptr, false, false));
       },
       R"({"releaseName":"2.5.0","releaseNotes":"notes","status":"ready","state":"ready-to-install","downloadProgress":100})"},
      {"a check keeps the reservation", [&] { EXPECT_TRUE(r->begin_check().value()); },
       R"({"status":"checking","state":"checking"})"},
      {"its failure shows the reservation",
       [&] {
         // With a reservation kept, a failed check reports status "ready" along with the error.
         // The failed download above had no reservation and reported status "error".
         r->finish_error(UpdateErrorPhase::Check, "offline");
         EXPECT_TRUE(r->has_pending().value());
       },
       R"({"releaseName":"2.5.0","releaseNotes":"notes","status":"ready","state":"failed-open-installed","error":"offline","errorPhase":"check","downloadProgress":100})"},
      {"taken for install",
       [&] {
         // The result wraps an optional: taken says the call worked, *taken that something was
         // reserved, and **taken is the reservation. It now belongs to the caller, so has_pending
         // is false until restore_pending_after_error gives it back. Restoring works after
         // mark_relaunching too, which covers a hand-off that fails late.
         auto taken = r->take_pending_for_install();
         ASSERT_TRUE(taken && *taken);
         ASSERT_TRUE(r->mark_relaunching());
         EXPECT_FALSE(r->has_pending().value());
         ASSERT_TRUE(r->restore_pending_after_error(std::move(**taken), UpdateErrorPhase::Install,
                                                    "hand-off failed"));
       },
       R"({"releaseName":"2.5.0","releaseNotes":"notes","status":"ready","state":"failed-open-installed","error":"hand-off failed","errorPhase":"install","downloadProgress":100})"},
      {"taken again",
       [&] {
         // This time the reservation is destroyed when the lambda ends, yet the info keeps the
         // release name and notes, so it does not depend on the reservation being held.
         auto taken = r->take_pending_for_install();
         ASSERT_TRUE(taken && *taken);
       },
       R"({"releaseName":"2.5.0","releaseNotes":"notes","status":"installing","state":"installing","downloadProgress":100})"},
      {"relaunching", [&] { ASSERT_TRUE(r->mark_relaunching()); },
       R"({"releaseName":"2.5.0","releaseNotes":"notes","status":"installing","state":"relaunching","downloadProgress":100})"},
  };
  // An ASSERT inside a step returns from its lambda only, so the loop goes on and later steps may
  // fail as a consequence. Read the first failing step.
  for (const auto& step : steps) {
    step.run();
    EXPECT_EQ(info_json(*r), step.info) << step.what;
  }
  // The failed hand-off had set the install phase; taking the update again must have cleared it.
  EXPECT_EQ(runtime::last_error_phase(*r), std::nullopt);
}

TEST(UpdaterRuntime, AnElectronReservationKeepsTheRuntimeBusy) {
  auto r = UpdaterRuntime::from_restart_args({});
  ASSERT_TRUE(r->begin_check().value());
  // An Electron hand-over reservation counts as an operation in progress: neither a check nor a
  // channel change may start, though both are allowed beside an ordinary reservation.
  ASSERT_TRUE(r->finish_ready_with_reservation(update_of("1.9.0"), nullptr, true, true));
  EXPECT_TRUE(r->has_pending_dev_electron_handover().value());
  EXPECT_FALSE(r->begin_check().value());
  EXPECT_EQ(r->persist_release_channel_if_idle({}, [](auto) { return ok(); }).error(),
            "cannot change release channel while an updater operation is in progress");
  auto taken = r->take_pending_for_install();
  ASSERT_TRUE(taken && *taken) << "the busy reservation itself may be installed";
  EXPECT_TRUE((*taken)->electron_handover);
  // Putting the reservation back ends the busy state, so a failed hand-over does not block later
  // checks.
  ASSERT_TRUE(r->restore_pending_after_error(std::move(**taken), UpdateErrorPhase::Install, "x"));
  EXPECT_TRUE(r->has_pending_dev_electron_handover().value()) << "failed-open-installed counts";
  EXPECT_TRUE(r->begin_check().value()) << "put back: idle again";
  EXPECT_FALSE(r->has_pending_dev_electron_handover().value()) << "state is checking now";
}

TEST(UpdaterRuntime, ReleaseChannelChangesOnlyWhileIdleAndDropTheReservation) {
  auto r = UpdaterRuntime::from_restart_args({});
  ASSERT_TRUE(r->begin_check().value());
  // Counting the writes shows that a refused change never reaches the callback, so no channel is
  // stored that the runtime did not accept.
  int writes = 0;
  auto persist = [&](release_channels::UserChannels) {
    ++writes;
    return ok();
  };
  EXPECT_EQ(r->persist_release_channel_if_idle({}, persist).error(),
            "cannot change release channel while an updater operation is in progress");
  EXPECT_EQ(writes, 0);
  ASSERT_TRUE(r->finish_ready_with_reservation(update_of("2.5.0"), nullptr, false, false));
  // The write comes first, and the reservation is dropped only after it succeeds. The other order
  // would lose a ready update although the old channel stayed in force.
  auto failing = [](release_channels::UserChannels) -> Status { return fail("disk full"); };
  EXPECT_EQ(r->persist_release_channel_if_idle({}, failing).error(), "disk full");
  EXPECT_TRUE(r->has_pending().value()) << "a failed write changes nothing";
  ASSERT_TRUE(r->persist_release_channel_if_idle({}, persist));
  EXPECT_EQ(writes, 1);
  EXPECT_FALSE(r->has_pending().value());
  EXPECT_EQ(info_json(*r), R"({"status":"up-to-date","state":"no-update"})");
}

TEST(UpdaterRuntime, AnInstallFailureStaysThroughDeferralsUntilTheUpdaterMovesOn) {
  const std::string failure = "update install failed: failed to apply /x: bad package";
  const std::string deferral =
      "Velopack restarted installed version 2.4.0 instead of expected target 2.5.0; automatic "
      "update to 2.5.0 is deferred until the next app launch";
  // A recorded failure carries text only, so this info has no release name and no progress.
  const std::string failed_info = R"({"status":"error","state":"failed-open-installed","error":")" +
                                  failure + R"(","errorPhase":"install"})";
  const std::string deferred_info =
      R"({"status":"error","state":"failed-open-installed","error":")" + deferral +
      R"(","errorPhase":"install"})";
  // One complete deferred check. finish_deferred shows its own message unless a recorded install
  // failure still stands; then that failure stays visible.
  auto defer = [&](UpdaterRuntime& r) {
    ASSERT_TRUE(r.begin_check().value());
    r.finish_deferred(deferral);
  };
  // What the runtime does after the failure was recorded, the info it leaves and the error the
  // next deferred check then shows.
  struct Row {
    const char* what;
    std::function<void(UpdaterRuntime&)> then;
    std::string info;
    // Tells whether the failure is still remembered: failed_info if it is, the deferral text once
    // something else has replaced it.
    std::string next_deferral;
  };
  // Of the outcomes listed, only a deferral leaves the failure standing. No update, a failed
  // check, download or install, and a channel change each end it, so the next deferral shows its
  // own text. After the failed install the 2.6.0 reservation is still held, which is why the info
  // then keeps status "ready" and the release name.
  const Row rows[] = {
      {"nothing", [](UpdaterRuntime&) {}, failed_info, failed_info},
      {"a deferred check", defer, failed_info, failed_info},
      {"two deferred checks",
       [&](UpdaterRuntime& r) {
         defer(r);
         defer(r);
       },
       failed_info, failed_info},
      {"a check that finds no update",
       [](UpdaterRuntime& r) {
         ASSERT_TRUE(r.begin_check().value());
         ASSERT_TRUE(r.finish_without_update());
       },
       R"({"status":"up-to-date","state":"no-update"})", deferred_info},
      {"a check that fails",
       [](UpdaterRuntime& r) {
         ASSERT_TRUE(r.begin_check().value());
         r.finish_error(UpdateErrorPhase::Check, "offline");
       },
       R"({"status":"error","state":"failed-open-installed","error":"offline","errorPhase":"check"})",
       deferred_info},
      {"a download that fails",
       [](UpdaterRuntime& r) {
         ASSERT_TRUE(r.begin_check().value());
         ASSERT_TRUE(r.set_downloading(update_of("2.6.0", "")));
         r.finish_error(UpdateErrorPhase::Download, "lost");
       },
       R"({"releaseName":"2.6.0","status":"error","state":"failed-open-installed","error":"lost","errorPhase":"download","downloadProgress":0})",
       deferred_info},
      {"an install that fails",
       [](UpdaterRuntime& r) {
         ASSERT_TRUE(r.begin_check().value());
         ASSERT_TRUE(
             r.finish_ready_with_reservation(update_of("2.6.0", ""), nullptr, false, false));
         auto taken = r.take_pending_for_install();
         ASSERT_TRUE(taken && *taken);
         ASSERT_TRUE(r.restore_pending_after_error(std::move(**taken), UpdateErrorPhase::Install,
                                                   "hand-off failed"));
       },
       R"({"releaseName":"2.6.0","status":"ready","state":"failed-open-installed","error":"hand-off failed","errorPhase":"install","downloadProgress":100})",
       R"({"releaseName":"2.6.0","status":"ready","state":"failed-open-installed","error":")" +
           deferral + R"(","errorPhase":"install","downloadProgress":100})"},
      {"a release channel change",
       [](UpdaterRuntime& r) {
         ASSERT_TRUE(r.persist_release_channel_if_idle({}, [](auto) { return ok(); }));
       },
       R"({"status":"up-to-date","state":"no-update"})", deferred_info},
  };
  for (const auto& row : rows) {
    auto r = UpdaterRuntime::from_restart_args({"/app/kestro"});
    r->record_install_failure(failure);
    row.then(*r);
    EXPECT_EQ(info_json(*r), row.info) << row.what;
    EXPECT_TRUE(r->begin_check().value()) << row.what << ": the failure leaves the runtime idle";
    // While a check runs the failure is hidden but not forgotten. In the row "nothing", the info
    // goes from the failure to checking and back to the failure when the deferral ends the check.
    EXPECT_EQ(info_json(*r), R"({"status":"checking","state":"checking"})") << row.what;
    r->finish_deferred(deferral);
    EXPECT_EQ(info_json(*r), row.next_deferral) << row.what;
  }
}

TEST(RelaunchEvidence, ArgumentsDecideTheDeferralMessage) {
  const std::string u = "2.6.0";
  struct Row {
    std::vector<std::string> args;
    // The version handed to record_velopack_restart, or nullopt when no restart is recorded.
    std::optional<std::string> restarted;
    std::optional<std::string> message;
  };
  // The recorded restart causes the deferral, not the argument: the first row has a valid target
  // but no restart, and so no message. The argument then picks the wording for a matching,
  // different, missing or invalid target. Build parts are compared too, so 2.4.1 and 2.4.1+b7
  // differ although semantic versioning gives them equal precedence. 2.5 is invalid because it
  // lacks the third number.
  const Row rows[] = {
      {{"--kestro-velopack-target-version=2.5.0"}, std::nullopt, std::nullopt},
      {{"/app", "--kestro-velopack-target-version=2.5.0"},
       "2.5.0",
       "Velopack restarted expected target 2.5.0, but update 2.6.0 is already available; the "
       "additional automatic update is deferred until the next app launch"},
      {{"--kestro-velopack-target-version=2.4.1-beta.2+b7"},
       "2.4.1-beta.2+b7",
       "Velopack restarted expected target 2.4.1-beta.2+b7, but update 2.6.0 is already "
       "available; the additional automatic update is deferred until the next app launch"},
      {{"--kestro-velopack-target-version=2.4.1"},
       "2.4.1+b7",
       "Velopack restarted installed version 2.4.1+b7 instead of expected target 2.4.1; "
       "automatic update to 2.6.0 is deferred until the next app launch"},
      {{"/app"},
       "2.5.0",
       "Velopack restarted installed version 2.5.0 without target evidence; automatic update to "
       "2.6.0 is deferred until the next app launch"},
      {{"--kestro-velopack-target-version=2.5"},
       "2.5.0",
       "Velopack restarted installed version 2.5.0 with invalid target evidence; automatic "
       "update to 2.6.0 is deferred until the next app launch"},
  };
  for (const auto& row : rows) {
    auto r = UpdaterRuntime::from_restart_args(row.args);
    if (row.restarted) {
      ASSERT_TRUE(r->record_velopack_restart(*semver::Version::parse(*row.restarted)));
    }
    // The outer result must succeed even when there is nothing to defer; the inner optional is
    // then nullopt and is compared as such.
    auto message = r->deferred_update_after_restart(u);
    ASSERT_TRUE(message);
    EXPECT_EQ(*message, row.message) << row.args.back();
  }

  auto kind = [](std::vector<std::string> args) {
    auto e = RelaunchEvidence::from_args(args);
    return e.target.value.index();  // 0 missing, 1 expected, 2 invalid
  };
  const std::string arg = "--kestro-velopack-target-version=";
  // The start "1.2.3-" has 6 characters and 122 more make 128, the longest target accepted. One
  // further letter gives 129, which counts as invalid and not as missing.
  const std::string v128 = "1.2.3-" + std::string(122, 'a');
  EXPECT_EQ(kind({"--other"}), 0u);
  EXPECT_EQ(kind({"--kestro-velopack-target-version"}), 0u) << "shorter than the prefix";
  EXPECT_EQ(kind({"--KESTRO-velopack-target-version=2.5.0"}), 0u);
  EXPECT_EQ(kind({arg + "2.5.0"}), 1u);
  EXPECT_EQ(kind({arg + v128}), 1u);
  EXPECT_EQ(kind({arg + v128 + "a"}), 2u);
  EXPECT_EQ(kind({arg}), 2u);
  EXPECT_EQ(kind({arg + "v2.4.1"}), 2u);
  // Two targets make the evidence invalid even when they are equal.
  EXPECT_EQ(kind({arg + "2.5.0", arg + "2.5.0"}), 2u);
  // The second argument has the right prefix but is left out before repetitions are counted, so
  // one valid target remains.
  EXPECT_EQ(kind({arg + "2.5.0", arg + "\xff"}), 1u)
      << "an argument that is not UTF-8 does not count";
}

TEST(RelaunchEvidence, RestartArgumentsNameTheTargetVersion) {
  // An error becomes a one-element list, so successes and failures are compared in the same way.
  auto args = [](const std::string& version, bool rollback) {
    auto a = relaunch::restart_args_for_update(update_of(version), rollback);
    if (!a) return std::vector<std::string>{a.error()};
    return *a;
  };
  EXPECT_EQ(args("2.4.1-beta.2+b7", false),
            std::vector<std::string>{"--kestro-velopack-target-version=2.4.1-beta.2+b7"});
  // The rollback flag is added after the target argument and does not replace it.
  EXPECT_EQ(args("2.5.0", true), (std::vector<std::string>{"--kestro-velopack-target-version=2.5.0",
                                                           "--kestro-vessa-migration-rollback"}));
  // The writing side has the same limit of 128 as the reading side above. A longer version is
  // refused here, because the restarted app would take it for invalid evidence.
  const std::string v128 = "1.2.3-" + std::string(122, 'a');
  EXPECT_EQ(args(v128, false),
            std::vector<std::string>{"--kestro-velopack-target-version=" + v128});
  EXPECT_EQ(args(v128 + "a", false),
            std::vector<std::string>{"Velopack target version is too long for restart evidence"});
  auto invalid = args("v2.4.1", false).front();
  EXPECT_EQ(invalid.rfind("Velopack target version is invalid: ", 0), 0u) << invalid;
}

TEST(UpdaterLogs, StateTransitionsFailuresAndTheStartupSplash) {
  test::TempDir dir;
  // The log lies in a fresh directory and is set before any observer runs, so the events counted
  // at the end are those of this test, in row order.
  ASSERT_TRUE(observability::set_log_path(dir / "events.log"));
  test::SimShell shell;
  auto check = runtime::startup_check_observer(*shell.app);
  auto install = runtime::startup_install_observer(*shell.app);
  ASSERT_TRUE(splash::create(*shell.app));
  // Comparing this count before and after a state change tells whether the observer wrote to the
  // splash at all.
  auto evaluated = [&] { return shell.driver->window("splash")->evaluated.size(); };
  auto last_step = [&] {
    auto scripts = shell.driver->window("splash")->evaluated;
    return scripts.back();
  };
  struct Row {
    const runtime::Observer* observer;
    UpdateState state;
    const char* splash;  // the step and status written, or nullptr for none
  };
  // The check observer writes nothing for NoUpdate and Installing, and the install observer
  // nothing for Checking. FailedOpenInstalled gets a different text from each, so the splash says
  // which part failed.
  const Row rows[] = {
      {&check, UpdateState::Checking,
       R"({"step":"Checking the app version and updates…","status":"loading"})"},
      {&check, UpdateState::Downloading,
       R"({"step":"Downloading the app update…","status":"loading"})"},
      {&check, UpdateState::ReadyToInstall,
       R"({"step":"Preparing the app update…","status":"loading"})"},
      {&check, UpdateState::FailedOpenInstalled,
       R"({"step":"The app update could not continue…","status":"error"})"},
      {&check, UpdateState::NoUpdate, nullptr},
      {&check, UpdateState::Installing, nullptr},
      {&install, UpdateState::Installing,
       R"({"step":"Installing the app update…","status":"loading"})"},
      {&install, UpdateState::Relaunching, R"({"step":"Restarting Kestro…","status":"loading"})"},
      {&install, UpdateState::FailedOpenInstalled,
       R"({"step":"The app update could not be installed…","status":"error"})"},
      {&install, UpdateState::Checking, nullptr},
  };
  for (const auto& row : rows) {
    auto before = evaluated();
    runtime::observe_update_state(*row.observer, row.state);
    if (row.splash) {
      ASSERT_EQ(evaluated(), before + 1) << to_wire(row.state);
      // The script tests for the function before calling it, so it does nothing on a page that has
      // not defined it.
      EXPECT_EQ(last_step(),
                std::string("globalThis.updateSplashStep && globalThis.updateSplashStep(") +
                    row.splash + ")");
    } else {
      EXPECT_EQ(evaluated(), before) << to_wire(row.state);
    }
  }
  runtime::log_failure("updater.command_check_failed", UpdateErrorPhase::Check, "offline");
  auto events = test::events_with_prefix(dir / "events.log", "updater.");
  // Ten rows and one logged failure make 11 events: a state without a splash text is still logged.
  ASSERT_EQ(events.size(), std::size(rows) + 1);
  EXPECT_EQ(events[0].second.dump(), R"({"state":"checking"})");
  EXPECT_EQ(events.back().first, "updater.command_check_failed");
  // log_failure receives a phase and an error but no state; it adds "failed-open-installed"
  // itself.
  EXPECT_EQ(events.back().second.dump(),
            R"({"error":"offline","phase":"check","state":"failed-open-installed"})");
}

}  // namespace
}  // namespace vessa::updater
