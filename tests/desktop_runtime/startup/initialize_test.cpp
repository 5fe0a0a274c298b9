// The desktop initialisation from the splash to the first window, with the real App Resources
// synchronisation, update phase, probe and launcher over loopback doubles.
#include <gtest/gtest.h>

#include "desktop_rig.hpp"

namespace vessa::desktop_runtime {
namespace {

using nlohmann::json;
using test::step;
using Records = std::vector<std::pair<std::string, json>>;

// The two steps an unpackaged start shows. They are compared as whole texts, so wording,
// punctuation and status all count.
const std::string kCheckingResources = step("Checking verified native resources…", "loading");
const std::string kCheckingConnection = step("Checking connection…", "loading");

// The plain case: unpackaged, front up, Core API answering. There is no update step, because the
// rig leaves VESSA_PACKAGED absent.
TEST(InitializeDesktop, RunsItsPhasesInOrderToTheMainWindow) {
  test::DesktopRig rig;
  auto result = rig.run();
  ASSERT_TRUE(result) << result.error() << rig.err;
  EXPECT_EQ(rig.steps(), (std::vector<std::string>{kCheckingResources, kCheckingConnection}));
  EXPECT_EQ(rig.startup_events(),
            (std::vector<std::string>{"startup.desktop_started", "startup.resource_manifest_ready",
                                      "startup.front_probe", "startup.connectivity_ready",
                                      "startup.windows_ready"}));
  EXPECT_EQ(rig.records("startup.desktop_started")[0].second, json::object());
  EXPECT_EQ(rig.records("startup.resource_manifest_ready")[0].second,
            (json{{"source", "official"}, {"verifiedCacheAvailable", true}}));
  // A reachable front is enough for the online mode; servicesReady is still false at this point.
  EXPECT_EQ(rig.records("startup.connectivity_ready")[0].second,
            (json{{"mode", "online"}, {"frontOnline", true}, {"servicesReady", false}}));
  EXPECT_EQ(rig.records("startup.windows_ready")[0].second, (json{{"frontOnline", true}}));
  EXPECT_EQ(rig.startup_lines(),
            (std::vector<std::string>{"[startup] desktop initialization started",
                                      "[startup] Core App Resources V3 environment activated",
                                      "[startup] resource manifest phase completed",
                                      "[startup] connectivity state: Online",
                                      "[startup] desktop windows are ready"}));
  // The front the document exported is the one probed and opened.
  EXPECT_EQ(base::env::get("FRONT_URL"), rig.front_url);
  // One request in all: the probe is not repeated, and opening the window on the sim fetches
  // nothing.
  EXPECT_EQ(rig.front.request_count(), 1u);
  EXPECT_EQ(rig.labels(), (std::vector<std::string>{"choice-ring", "main", "resource-splash"}));
  EXPECT_FALSE(rig.shell->driver->window("main")->visible);
  // Behind the resource splash the required services start.
  EXPECT_EQ(rig.records("service.native_startup_").size(), 2u);
}

// A check that ran synchronises the App Resources whatever it answered; a skipped one (no install
// record, a busy updater) is an update failure, and its start takes the verified cache file an
// earlier start wrote, without the network.
TEST(InitializeDesktop, PackagedStartsSynchroniseUnlessTheUpdateCheckWasSkipped) {
  const std::string updates = step("Checking the app version and updates…", "loading");
  const std::string unavailable =
      step("App update unavailable; checking local startup state…", "error");
  const std::string paused = step(
      "Update paused to prevent a restart loop. Quit from the tray, then reopen Kestro.", "error");
  // What the update phase meets: installed offers the running version, failing answers 500, busy
  // has a check already under way, newer leaves the rig's feed as it is, deferred has a restart
  // already recorded, and not_installed moves the executable out of the installation.
  enum class Feed { installed, failing, busy, newer, deferred, not_installed };
  // Where the start's App Resources came from: the synchronisation, the verified cache file
  // alone, or nowhere (the start ended in the update phase).
  enum class Resources { synchronised, cached, none };
  // NOLINTNEXTLINE(clang-analyzer-optin.performance.Padding): a table laid out for reading
  struct Row {
    const char* name;
    bool packaged;
    Feed feed;
    // None where the update phase leaves no failure record, which includes the installing and
    // paused starts.
    std::optional<std::string> update_failure;  // the "updater.startup_failed" error
    Resources resources;
    // Only the end of the list is compared, so a row need not spell out the steps shown before.
    std::vector<std::string> last_steps;
    int quits;
    const char* refused_show = nullptr;  // what the window system answers a show
    // The start's own error. None means that the start has to succeed, even where the update phase
    // failed.
    std::optional<std::string> error = std::nullopt;
  } rows[] = {
      {"unpackaged",
       false,
       Feed::newer,
       std::nullopt,
       Resources::synchronised,
       {kCheckingResources, kCheckingConnection},
       0},
      {"current",
       true,
       Feed::installed,
       std::nullopt,
       Resources::synchronised,
       {updates, kCheckingResources, kCheckingConnection},
       0},
      {"feed fails",
       true,
       Feed::failing,
       "Velopack feed response failed: HTTP status server error (500 Internal Server Error)",
       Resources::synchronised,
       {unavailable, kCheckingConnection},
       0},
      // A packaged build the update framework did not install (every Linux start).
      {"no install record",
       true,
       Feed::not_installed,
       "Velopack startup check was skipped",
       Resources::cached,
       {unavailable, kCheckingConnection},
       0},
      {"updater busy",
       true,
       Feed::busy,
       "Velopack startup check was skipped",
       Resources::cached,
       {unavailable, kCheckingConnection},
       0},
      {"installing",
       true,
       Feed::newer,
       std::nullopt,
       Resources::none,
       {step("Installing the app update…", "loading"), step("Restarting Kestro…", "loading")},
       1},
      {"paused", true, Feed::deferred, std::nullopt, Resources::none, {paused}, 0},
      // The paused start ends with the outcome of showing its splash.
      {"paused, the splash refused",
       true,
       Feed::deferred,
       std::nullopt,
       Resources::none,
       {paused},
       0,
       "no window server",
       "failed to show startup splash: no window server"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // A new rig for each row, because its constructor and destructor reset the environment and
    // flags that rows would otherwise share.
    test::DesktopRig rig;
    // An earlier start synchronised and left its verified cache file.
    rig.dir.write("data/app-resource-v2.json", rig.document.dump(2));
    // Has to follow the rig's constructor, which removes the variable; the rig puts the
    // environment back at the end of the row.
    if (row.packaged) base::env::set("VESSA_PACKAGED", "true");
    switch (row.feed) {
      case Feed::installed:
        // The feed offers 2.4.0, the version that runs, so the check finds nothing to install.
        rig.updates.feed = test::json_answer(
            test::feed_document(rig.updates.package, "io.kestro.vessa", 0, "2.4.0"));
        break;
      case Feed::failing:
        rig.updates.feed = test::HttpServer::status(500, "down");
        break;
      case Feed::busy:
        // Marks a check as begun before the start, which then cannot begin its own and skips it.
        ASSERT_TRUE(rig.updater->begin_check().value());
        break;
      case Feed::newer:
        // The rig's feed offers a newer release unless a test replaces it.
        break;
      case Feed::not_installed:
        rig.settings.update.seams.locator->executable = rig.dir / "not-installed" / "kestro";
        break;
      case Feed::deferred:
        // With a restart already on record, the phase pauses instead of restarting once more.
        ASSERT_TRUE(rig.updater->record_velopack_restart(*semver::Version::parse("2.4.0")));
        break;
    }
    // The update framework's apply helper stands in as a program that ends at once.
    rig.settings.update.seams.locator->helper = "/bin/true";
    // Opened here and not by run, because the show failure is set on the driver of an existing
    // shell; the splash has been created by then.
    rig.open();
    if (row.refused_show) rig.shell->driver->fail_operation("show", row.refused_show);
    auto result = rig.run();
    if (row.error) {
      EXPECT_EQ(result ? std::string("success") : result.error(), *row.error);
    } else {
      ASSERT_TRUE(result) << result.error() << rig.err;
    }
    auto failed = rig.records("updater.startup_failed");
    if (row.update_failure) {
      ASSERT_EQ(failed.size(), 1u);
      EXPECT_EQ(failed[0].second["error"], *row.update_failure);
      // The failure is reported twice with the same text, in the event log and on standard error.
      EXPECT_NE(rig.err.find("[updater] startup update phase failed: " + *row.update_failure),
                std::string::npos)
          << rig.err;
    } else {
      EXPECT_EQ(failed, Records{});
    }
    EXPECT_EQ(rig.records("updater.startup_skipped"), Records{});
    // Compares two truth values, so the line has to appear in the not_installed row and must be
    // missing from the others, the unpackaged one included.
    EXPECT_EQ(
        rig.err.find("[velopack] updater disabled for non-Velopack bundle: ") != std::string::npos,
        row.feed == Feed::not_installed)
        << rig.err;
    auto steps = rig.steps();
    // Guards the iterator arithmetic below, which would start before the first step if there were
    // too few. With three steps shown and two expected, it compares the ones at index 1 and 2.
    ASSERT_GE(steps.size(), row.last_steps.size());
    EXPECT_EQ(std::vector<std::string>(steps.end() - static_cast<long>(row.last_steps.size()),
                                       steps.end()),
              row.last_steps);
    // Neither the cached starts nor those that end in the update phase ask the Core API for App
    // Resources.
    EXPECT_EQ(rig.resource_requests(), row.resources == Resources::synchronised ? 1u : 0u);
    const bool started = row.resources != Resources::none;
    EXPECT_EQ(rig.records("startup.windows_ready").size(), started ? 1u : 0u);
    if (started) {
      // The front the active document exported is the one opened.
      EXPECT_EQ(base::env::get("FRONT_URL"), rig.front_url);
      // The source reads "official" for a cached start too, so it does not tell whether this start
      // used the network.
      EXPECT_EQ(rig.records("startup.resource_manifest_ready")[0].second,
                (json{{"source", "official"}, {"verifiedCacheAvailable", true}}));
    }
    const std::vector<std::string> labels =
        started ? std::vector<std::string>{"choice-ring", "main", "resource-splash"}
                : std::vector<std::string>{"splash"};
    EXPECT_EQ(rig.labels(), labels);
    // Installing an update asks to quit once; a paused start leaves quitting to the user.
    EXPECT_EQ(rig.quits, row.quits);
  }
}

// A skipped check's start has only the cache file: without a verified one it stops, and the Core
// API is never asked.
TEST(InitializeDesktop, ASkippedCheckWithoutAVerifiedCacheFileStops) {
  // NOLINTNEXTLINE(clang-analyzer-optin.performance.Padding): a table laid out for reading
  struct Row {
    const char* name;
    std::optional<std::string> cache_file;  // none: no file
  } rows[] = {
      {"a first start", std::nullopt},
      {"a cache file that is no JSON", "{\"schemaVersion\":"},
      {"a cache file that fails the document check", R"({"schemaVersion":3})"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    test::DesktopRig rig;
    base::env::set("VESSA_PACKAGED", "true");
    // Packaged with an executable outside an installation: the check is skipped, and the cache
    // file becomes the only source.
    rig.settings.update.seams.locator->executable = rig.dir / "not-installed" / "kestro";
    // A file that exists but does not verify is treated like no file, so the expected error is the
    // same in the three rows.
    if (row.cache_file) rig.dir.write("data/app-resource-v2.json", *row.cache_file);
    auto result = rig.run();
    EXPECT_EQ(result ? std::string("success") : result.error(),
              "packaged runtime has no verified App Resource cache");
    EXPECT_EQ(rig.resource_requests(), 0u);
    EXPECT_EQ(rig.records("startup.resource_refresh_failed"), Records{});
    EXPECT_EQ(rig.records("startup.resource_manifest_ready"), Records{});
    EXPECT_EQ(rig.labels(), std::vector<std::string>{"splash"});
    // The splash still shows the update step: the start stops before a resource or connection step
    // follows it.
    EXPECT_EQ(rig.steps().back(),
              step("App update unavailable; checking local startup state…", "error"));
  }
}

TEST(InitializeDesktop, AVerifiedCacheCarriesAFailedRefresh) {
  // The two failures differ in what they leave behind. In fails_after_activation the document is
  // already active when the clean-up fails, so the start can go on with it; with core_api_fails
  // the 503 comes before anything was activated, and the start ends.
  enum class Refresh { fine, fails_after_activation, core_api_fails };
  // NOLINTNEXTLINE(clang-analyzer-optin.performance.Padding): a table laid out for reading
  struct Row {
    const char* name;
    bool packaged;
    Refresh refresh;
    // None means no warning is expected; otherwise the value also selects which of the two
    // standard-error texts has to appear.
    std::optional<bool> warned_with_cache;  // the WARN record's verifiedCacheAvailable
    // Just the opening of the message: the test appends the error read from the log record. The
    // opening differs between packaged and unpackaged starts.
    std::optional<std::string> failure;     // the task's error, from its start
  } rows[] = {
      {"refreshed", false, Refresh::fine, std::nullopt, std::nullopt},
      {"cache after a failed refresh", false, Refresh::fails_after_activation, true, std::nullopt},
      {"cache after a failed refresh, packaged", true, Refresh::fails_after_activation, true,
       std::nullopt},
      {"no cache", false, Refresh::core_api_fails, false,
       "development Core App Resources refresh failed: "},
      {"no cache, packaged", true, Refresh::core_api_fails, false,
       "resource refresh failed with no verified cache: "},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    test::DesktopRig rig;
    if (row.packaged) {
      base::env::set("VESSA_PACKAGED", "true");
      // No update authority: the update phase ends at once, unconfirmed.
      rig.settings.update.core_api_origin = "";
    }
    if (row.refresh == Refresh::core_api_fails) rig.official_status = 503;
    // The leftover pending document cannot be removed: the synchronisation fails after it
    // activated the document.
    if (row.refresh == Refresh::fails_after_activation) {
      (void)rig.dir.write("data/app-resource-v2.pending.json/keep", "x");
    }
    auto result = rig.run();
    auto warned = rig.records("startup.resource_refresh_failed");
    if (row.warned_with_cache) {
      ASSERT_EQ(warned.size(), 1u);
      EXPECT_EQ(warned[0].second["verifiedCacheAvailable"], *row.warned_with_cache);
      // Taken from the record and then looked for elsewhere, so the log, standard error and the
      // returned error must agree while the underlying wording stays open.
      const std::string error = warned[0].second["error"];
      EXPECT_NE(
          rig.err.find(
              *row.warned_with_cache
                  ? "[startup] resource refresh failed; using verified cache: " + error + "\n"
                  : "[startup] resource refresh failed with no verified cache: " + error + "\n"),
          std::string::npos)
          << rig.err;
      if (row.failure) {
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), *row.failure + error);
      }
    } else {
      EXPECT_EQ(warned, Records{});
    }
    if (!row.failure) {
      ASSERT_TRUE(result) << result.error() << rig.err;
      EXPECT_EQ(rig.records("startup.resource_manifest_ready").size(), 1u);
      EXPECT_EQ(rig.records("startup.windows_ready").size(), 1u);
    } else {
      // Without a document the start ends in the resource phase, with the splash as the sole
      // window.
      EXPECT_EQ(rig.records("startup.resource_manifest_ready"), Records{});
      EXPECT_EQ(rig.labels(), std::vector<std::string>{"splash"});
    }
  }
}

TEST(InitializeDesktop, TheProbedFrontChoosesTheFirstWindow) {
  // missing is a server that answers 404 and down is a port where nothing listens; both count as
  // offline.
  enum class Front { up, missing, down };
  // NOLINTNEXTLINE(clang-analyzer-optin.performance.Padding): a table laid out for reading
  struct Row {
    const char* name;
    Front front;
    bool autostart;
    std::string mode;
    std::vector<std::string> labels;
    bool main_visible;
    // Set when main is to be shown once the resources are ready. A start at login leaves it unset,
    // so main stays in the background.
    bool reveal_after_resources;
    bool services_started;
  } rows[] = {
      {"up",
       Front::up,
       false,
       "online",
       {"choice-ring", "main", "resource-splash"},
       false,
       true,
       true},
      {"up, at login",
       Front::up,
       true,
       "online",
       {"choice-ring", "main", "resource-splash"},
       false,
       false,
       true},
      {"404", Front::missing, false, "offline-cold-service-cache", {"main"}, true, false, false},
      {"down", Front::down, false, "offline-cold-service-cache", {"main"}, true, false, false},
      {"down, at login",
       Front::down,
       true,
       "offline-cold-service-cache",
       {"main"},
       false,
       false,
       false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    test::DesktopRig rig;
    if (row.front == Front::missing) rig.front_status = 404;
    // The address in the document keeps the old port, where nothing listens any more, so the probe
    // cannot connect.
    if (row.front == Front::down) rig.front.stop();
    if (row.autostart) {
      // Replaces the plain arguments the rig's constructor recorded; the next rig records those
      // again.
      const char* args[] = {"/app/kestro", "--autostart"};
      record_process_arguments(2, args);
    }
    auto result = rig.run();
    ASSERT_TRUE(result) << result.error() << rig.err;
    EXPECT_EQ(rig.records("startup.connectivity_ready")[0].second["mode"], row.mode);
    const bool online = row.front == Front::up;
    EXPECT_EQ(rig.records("startup.windows_ready")[0].second, (json{{"frontOnline", online}}));
    EXPECT_EQ(rig.labels(), row.labels);
    auto main = rig.shell->driver->window("main");
    ASSERT_TRUE(main);
    EXPECT_EQ(main->visible, row.main_visible);
    if (!online) {
      // Offline, the main window opens the app's own page and not the front's address.
      EXPECT_EQ(main->url, "vessa://localhost/offline.html");
    }
    EXPECT_EQ(launch_flags::REVEAL_MAIN_AFTER_RESOURCES.load(), row.reveal_after_resources);
    // Services start behind the resource splash, so an offline start, which has no such splash,
    // requests none.
    EXPECT_EQ(!rig.records("service.native_startup_requested").empty(), row.services_started);
  }
}

TEST(InitializeDesktop, ASecondLaunchDuringStartUpIsAnsweredOnce) {
  // NOLINTNEXTLINE(clang-analyzer-optin.performance.Padding): a table laid out for reading
  struct Row {
    const char* name;
    bool pending;
    bool front_up;
    bool still_pending;
    // Records of a second launch that was answered within this start; while main is still hidden
    // nothing is recorded.
    Records queued;  // the single_instance.* records
    std::vector<std::string> visible;
  } rows[] = {
      // Behind the resource splash the main window comes when the resources are ready.
      {"main behind the resource splash", true, true, true, {}, {"resource-splash"}},
      {"offline main",
       true,
       false,
       false,
       {{"single_instance.queued_window_presented", {{"window", "main"}}}},
       {"main"}},
      {"no second launch", false, false, false, {}, {"main"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    test::DesktopRig rig;
    if (!row.front_up) rig.front_status = 404;
    // Set after the rig is built, since its constructor clears the flag; this stands for a second
    // launch that came before the first window.
    launch_flags::SECOND_INSTANCE_REVEAL_PENDING.store(row.pending);
    auto result = rig.run();
    ASSERT_TRUE(result) << result.error() << rig.err;
    // Online, the request stays pending because main is still hidden behind the splash. Offline,
    // main is on screen at once, which answers the request and clears the flag.
    EXPECT_EQ(launch_flags::SECOND_INSTANCE_REVEAL_PENDING.load(), row.still_pending);
    EXPECT_EQ(rig.records("single_instance."), row.queued);
    std::vector<std::string> visible;
    for (const auto& label : rig.labels()) {
      if (rig.shell->driver->window(label)->visible) visible.push_back(label);
    }
    EXPECT_EQ(visible, row.visible);
    if (row.front_up) {
      // The pending launch is met later: this flag has main shown when the resources are ready.
      EXPECT_TRUE(launch_flags::REVEAL_MAIN_AFTER_RESOURCES.load());
    }
  }
}

TEST(InitializeDesktop, AnUnpackagedStartNeedsTheLocalConfigurationRuntime) {
  test::DesktopRig rig;
  // Has to be set before run, which opens the shell and registers its states.
  rig.local_runtime = false;
  auto result = rig.run();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "development local custom configuration runtime is unavailable");
  // The lack of the runtime is noticed after the step is shown but before the Core API is asked.
  EXPECT_EQ(rig.resource_requests(), 0u);
  EXPECT_EQ(rig.steps(), std::vector<std::string>{kCheckingResources});
}

}  // namespace
}  // namespace vessa::desktop_runtime
