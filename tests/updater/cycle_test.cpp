// The check-and-download cycle against a loopback HTTPS Core API: the states of a check that
// reserves an update, each special end (busy, not packaged, no install record with and without a
// reservation, up to date, deferred after a restart, a progress worker that throws) and the
// start-up phase's records.
#include <gtest/gtest.h>

#include "app_lifecycle/log_reader.hpp"
#include "base/env.hpp"
#include "core_api.hpp"
#include "launcher/sim_shell.hpp"
#include "observability/event_log.hpp"
#include "splash/splash.hpp"
#include "updater/cycle.hpp"

namespace vessa::updater {
namespace {

namespace uf = update_framework;
using cycle::UpdateCycleOutcome;

struct Cycle {
  test::CoreApi core;
  base::env::ScopedOverride env{"VESSA_PACKAGED", "1"};
  std::shared_ptr<UpdaterRuntime> updater = UpdaterRuntime::from_restart_args({"/app/kestro"});
  cycle::CycleSettings settings;

  Cycle() {
    settings.core_api_origin = "  " + core.origin() + " ";
    settings.seams.locator = core.locator;
    EXPECT_TRUE(observability::set_log_path(core.dir / "events.log"));
  }
  Result<UpdateCycleOutcome> run() { return cycle::check_and_download(*updater, settings); }
  std::string info() { return to_json(updater->info().value()).dump(); }
  std::vector<std::string> states() {
    std::vector<std::string> out;
    for (auto& [e, f] : test::events_with_prefix(core.dir / "events.log", "updater."))
      out.push_back(e == "updater.state_transition" ? f["state"].get<std::string>() : e);
    return out;
  }
};

TEST(UpdateCycle, ReservesAVerifiedUpdateWithItsProgress) {
  Cycle c;
  std::vector<std::int16_t> seen;
  c.settings.on_progress = [&](std::int16_t p) { seen.push_back(p); };
  auto outcome = c.run();
  ASSERT_TRUE(outcome) << outcome.error();
  EXPECT_EQ(*outcome, UpdateCycleOutcome::Ready);
  // How the body arrives decides the steps; the worker forwards each in order, ending at 100.
  ASSERT_FALSE(seen.empty());
  EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
  EXPECT_EQ(seen.back(), 100);
  EXPECT_EQ(
      c.info(),
      R"({"releaseName":"2.5.0","status":"ready","state":"ready-to-install","downloadProgress":100})");
  EXPECT_EQ(c.states(), (std::vector<std::string>{"checking", "downloading", "ready-to-install"}));
  EXPECT_TRUE(c.updater->has_pending().value());
  EXPECT_TRUE(c.updater->begin_check().value())
      << "an ordinary reservation leaves the updater idle";
}

TEST(UpdateCycle, SpecialEnds) {
  struct Row {
    const char* what;
    std::function<void(Cycle&)> arrange;
    std::string result;  // the outcome's name or the error text; a trailing "…" matches a prefix
    std::vector<std::string> states;
    std::string stderr_line;
    std::size_t requests;
  };
  auto no_record = [](Cycle& c) {
    c.settings.seams.locator->executable = c.core.dir / "elsewhere/k";
  };
  const std::vector<Row> rows = {
      {"busy",
       [](Cycle& c) { ASSERT_TRUE(c.updater->begin_check().value()); },
       "Skipped",
       {},
       "",
       0},
      {"not packaged",
       [](Cycle&) { base::env::set("VESSA_PACKAGED", "0"); },
       "Skipped",
       {"checking", "no-update"},
       "",
       0},
      {"no install record",
       no_record,
       "Skipped",
       {"checking", "no-update"},
       "[velopack] updater disabled for non-Velopack bundle: ",
       0},
      {"no install record, an update reserved",
       [&](Cycle& c) {
         no_record(c);
         uf::UpdateDescription u;
         u.target_full_release.version = "2.5.0";
         ASSERT_TRUE(c.updater->finish_ready_with_reservation(u, nullptr, false, false));
       },
       "Velopack installation metadata became unavailable while a verified update is pending: …",
       {"checking", "failed-open-installed"},
       "",
       0},
      {"up to date",
       [](Cycle& c) {
         c.core.feed = test::json_answer(
             test::feed_document(c.core.package, "io.kestro.vessa", 0, "2.4.0"), "rel-7");
       },
       "UpToDate",
       {"checking", "no-update"},
       "[velopack] installed binary matches release rel-7 on channel stable",
       1},
      {"deferred after a restart",
       [](Cycle& c) {
         c.updater = UpdaterRuntime::from_restart_args(
             {"/app/kestro", "--kestro-velopack-target-version=2.4.0"});
         ASSERT_TRUE(c.updater->record_velopack_restart(*semver::Version::parse("2.4.0")));
       },
       "Deferred",
       {"checking", "updater.automatic_reapply_deferred", "failed-open-installed"},
       "[velopack] Velopack restarted expected target 2.4.0, but update 2.5.0 is already "
       "available; the additional automatic update is deferred until the next app launch",
       1},
      {"a throwing progress worker",
       [](Cycle& c) {
         c.settings.on_progress = [](std::int16_t) { throw std::runtime_error("boom"); };
       },
       "Velopack progress worker panicked",
       {"checking", "downloading", "failed-open-installed"},
       "[velopack] downloading 2.5.0 from channel stable",
       2},
  };
  const char* names[] = {"Skipped", "UpToDate", "Ready", "Deferred"};
  for (const auto& row : rows) {
    Cycle c;
    row.arrange(c);
    bool had_pending = c.updater->has_pending().value_or(false);
    testing::internal::CaptureStderr();
    auto outcome = c.run();
    std::string err = testing::internal::GetCapturedStderr();
    std::string got = outcome ? names[static_cast<int>(*outcome)] : outcome.error();
    if (auto at = row.result.find("…"); at != std::string::npos) {
      EXPECT_EQ(got.rfind(row.result.substr(0, at), 0), 0u) << row.what << ": " << got;
    } else {
      EXPECT_EQ(got, row.result) << row.what;
    }
    EXPECT_EQ(c.states(), row.states) << row.what;
    EXPECT_NE(err.find(row.stderr_line), std::string::npos) << row.what << ": " << err;
    EXPECT_EQ(c.core.server.request_count(), row.requests) << row.what;
    EXPECT_EQ(c.updater->has_pending().value(), had_pending) << row.what << ": nothing reserved";
    if (!outcome) {
      EXPECT_EQ(runtime::last_error_phase(*c.updater),
                row.states.size() == 3 ? UpdateErrorPhase::Download : UpdateErrorPhase::Check)
          << row.what;
    }
  }
}

TEST(StartupUpdatePhase, RecordsEveryOtherEndAndPausesOnADeferral) {
  test::SimShell shell;
  ASSERT_TRUE(splash::create(*shell.app));
  auto steps = [&] {
    std::vector<std::string> out;
    auto scripts = shell.driver->window("splash")->evaluated;
    for (const auto& script : scripts) {
      auto at = script.find("({");
      if (at != std::string::npos) out.push_back(script.substr(at + 1, script.size() - at - 2));
    }
    return out;
  };
  // Both skips, a busy updater and a process the update framework did not install, are update
  // failures of the start-up.
  // NOLINTNEXTLINE(clang-analyzer-optin.performance.Padding): a table laid out for reading
  struct Skip {
    const char* what;
    bool busy;
    const char* velopack_line;
  } skips[] = {
      {"updater busy", true, nullptr},
      {"no install record", false, "[velopack] updater disabled for non-Velopack bundle: "},
  };
  for (const auto& skip : skips) {
    SCOPED_TRACE(skip.what);
    Cycle c;
    if (skip.busy) {
      ASSERT_TRUE(c.updater->begin_check().value());
    } else {
      c.settings.seams.locator->executable = c.core.dir / "elsewhere/k";
    }
    int quits = 0;
    testing::internal::CaptureStderr();
    auto result =
        cycle::run_startup_update_phase(*shell.app, *c.updater, c.settings, [&] { ++quits; });
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(result.end, cycle::StartupPhaseEnd::Continue);
    EXPECT_FALSE(result.confirmed);
    EXPECT_EQ(result.failure, std::optional<std::string>("Velopack startup check was skipped"));
    auto failed = test::events_with_prefix(c.core.dir / "events.log", "updater.startup_failed");
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0].second, (nlohmann::json{{"error", "Velopack startup check was skipped"},
                                                {"phase", nullptr}}));
    EXPECT_TRUE(
        test::events_with_prefix(c.core.dir / "events.log", "updater.startup_skipped").empty());
    EXPECT_NE(err.find("[updater] startup update phase failed: Velopack startup check was "
                       "skipped\n"),
              std::string::npos)
        << err;
    if (skip.velopack_line) EXPECT_NE(err.find(skip.velopack_line), std::string::npos) << err;
    EXPECT_EQ(
        steps().back(),
        R"({"step":"App update unavailable; checking local startup state…","status":"error"})");
    EXPECT_EQ(quits, 0);
    EXPECT_EQ(c.core.server.request_count(), 0u);
  }
  {
    Cycle c;
    c.updater = UpdaterRuntime::from_restart_args({"/app/kestro"});
    ASSERT_TRUE(c.updater->record_velopack_restart(*semver::Version::parse("2.4.0")));
    testing::internal::CaptureStderr();
    auto result = cycle::run_startup_update_phase(*shell.app, *c.updater, c.settings, {});
    (void)testing::internal::GetCapturedStderr();
    EXPECT_EQ(result.end, cycle::StartupPhaseEnd::Paused);
    EXPECT_TRUE(
        test::events_with_prefix(c.core.dir / "events.log", "updater.startup_failed").empty());
    auto s = steps();
    ASSERT_GE(s.size(), 3u);
    EXPECT_EQ(
        std::vector<std::string>(s.end() - 3, s.end()),
        (std::vector<std::string>{
            R"({"step":"Checking the app version and updates…","status":"loading"})",
            R"({"step":"The app update could not continue…","status":"error"})",
            R"({"step":"Update paused to prevent a restart loop. Quit from the tray, then reopen Kestro.","status":"error"})"}));
  }
}

}  // namespace
}  // namespace vessa::updater
