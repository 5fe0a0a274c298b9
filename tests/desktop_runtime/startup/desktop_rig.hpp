/*
 * Lets a test run initialize_desktop from a known state and then read back what it did. The
 * DesktopRig constructor starts the servers, points environment and settings at them and resets
 * process-wide flags; a test then adjusts fields and calls run, which opens the shell if open was
 * not called before. Afterwards the reader methods draw on the event log, the captured standard
 * error and the sim driver. The environment, the flags and the recorded arguments belong to the
 * whole process, so rigs have to live one after another, not side by side.
 */
#pragma once

// The desktop initialisation on the sim backend against loopback doubles: a Core API for the App
// Resources synchronisation, the updater's Core API for the update feed, a front whose probe
// answers as the test says, the window builders and the Choice Ring as doubles, and a supervisor
// whose services cannot start (the bootstrap fails at once).

#include <algorithm>
#include <atomic>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app_lifecycle/doubles.hpp"
#include "app_lifecycle/log_reader.hpp"
#include "base/env.hpp"
#include "desktop_runtime/desktop_runtime.hpp"
#include "desktop_runtime/startup/desktop.hpp"
#include "launch_flags/launch_flags.hpp"
#include "launcher/sim_shell.hpp"
#include "local_custom_config/runtime.hpp"
#include "net/net.hpp"
#include "observability/event_log.hpp"
#include "resources/fixture.hpp"
#include "resources/resources.hpp"
#include "resources/signature.hpp"
#include "services/fake_resources.hpp"
#include "splash/splash.hpp"
#include "startup/startup.hpp"
#include "support/eventually.hpp"
#include "support/http_server.hpp"
#include "support/temp_dir.hpp"
#include "updater/core_api.hpp"
#include "updater/runtime.hpp"

namespace vessa::test {

// Puts the whole process environment back: the App Resources export writes many names.
class EnvironmentRestore {
 public:
  EnvironmentRestore() : saved_(base::env::snapshot()) {}
  ~EnvironmentRestore() {
    // Replaces the whole map in one step under the environment lock, so names added since the
    // snapshot vanish too, and changed or removed ones get their old values.
    base::env::with_locked([this](base::env::Snapshot& map) {
      map = saved_;
      return 0;
    });
  }
  EnvironmentRestore(const EnvironmentRestore&) = delete;
  EnvironmentRestore& operator=(const EnvironmentRestore&) = delete;

 private:
  base::env::Snapshot saved_;
};

struct DesktopRig {
  // Members are destroyed in reverse order, so the directory goes after the shell, servers and
  // settings declared below it, and the environment is put back once those are gone.
  TempDir dir;
  EnvironmentRestore restore;
  CoreApi updates;
  HttpServer core{HttpServer::Scheme::https};
  HttpServer front{HttpServer::Scheme::https};
  // Atomic because server threads read the statuses while the test thread may change them.
  std::atomic<int> official_status{200};
  std::atomic<int> front_status{200};
  std::string front_url;
  nlohmann::json document;
  // Filled in the constructor body, since the settings need the ports the servers get on start.
  std::optional<net::ScopedSettings> net_settings;
  std::optional<vessa::resources::ScopedSettings> resource_settings;
  build_config::BuildSettings build;
  std::shared_ptr<updater::UpdaterRuntime> updater =
      updater::UpdaterRuntime::from_restart_args({"/app/kestro"});
  std::shared_ptr<RingDouble> ring = std::make_shared<RingDouble>();
  std::shared_ptr<FakeResources> service_resources =
      std::make_shared<FakeResources>(dir / "service-cache");
  // Read when the shell is opened, so a test that changes it does so before open or run.
  bool local_runtime = true;
  std::optional<SimShell> shell;
  desktop_runtime::DesktopSettings settings;
  int quits = 0;
  std::string err;  // standard error of the last run

  DesktopRig() {
    core.get("/v1/app-resources/v3/official",
             [this](const httplib::Request&, httplib::Response& res) {
               // The document is sent with an error status too; setting the status alone is enough
               // for a failing Core API.
               res.status = official_status.load();
               res.set_content(document.dump(), "application/json");
             });
    core.start();
    front.get("/io.kestro/", [this](const httplib::Request&, httplib::Response& res) {
      res.status = front_status.load();
      res.set_content("front", "text/html");
    });
    front.start();
    front_url = fmt::format("https://app.kestro.example:{}/io.kestro/", front.port());
    // Sends these host names to the servers on loopback and supplies the test certificate
    // authority, so the code under test can use ordinary https addresses.
    net_settings.emplace(net::Settings{test_certificates().ca,
                                       {{"core-api.kestro.example", core.port(), "127.0.0.1"},
                                        {"app.kestro.example", front.port(), "127.0.0.1"}}});
    auto s = resources::test_settings();
    s.core_api_origin = fmt::format("https://core-api.kestro.example:{}", core.port());
    s.compiled_front_url = front_url;
    resource_settings.emplace(s);
    document = resources::valid_document();
    // The document exports this server's address as the front, so the start probes and opens the
    // double.
    resources::slots(document)["app:front"]["value"] = front_url;
    resources::slots(document)["app:onboarding"]["value"] =
        fmt::format("https://app.kestro.example:{}/onboarding", front.port());
    build.front_url = front_url;
    build.canonical_staging_front_url = front_url;
    build.debug_build = true;

    base::env::set("KESTRO_USER_DATA_DIR", (dir / "data").string());
    base::env::set("TEMP_FOLDER_PATH", (dir / "rt").string());
    // Values inherited from the machine would change the path taken; with VESSA_PACKAGED absent, a
    // rig begins as an unpackaged start.
    for (const char* name : {"VESSA_PACKAGED", "FRONT_URL", "LOG_FOLDER_PATH", "ONBOARDING_URL",
                             "KESTRO_VESSA_EXPLICIT_FRONT_URL"}) {
      base::env::remove(name);
    }
    // A user who has seen onboarding and the ring: the launcher chooses the main window.
    (void)dir.write("data/onboarding.json", R"({"onboarded":true,"ringOnboarded":true})");
    EXPECT_TRUE(observability::set_log_path(dir / "events.log"));
    // The signature state, the flags and the process arguments belong to the process and could
    // still hold what an earlier test left.
    vessa::resources::signature::reset_active_state_for_testing();
    launch_flags::REVEAL_MAIN_AFTER_RESOURCES.store(false);
    launch_flags::SECOND_INSTANCE_REVEAL_PENDING.store(false);
    const char* args[] = {"/app/kestro"};
    desktop_runtime::record_process_arguments(1, args);
    service_resources->no_document = true;

    settings.build = build;
    settings.update.core_api_origin = updates.origin();
    settings.update.seams.locator = updates.locator;
    // Counts requests instead of quitting. The captured this is one reason why the rig must not be
    // copied.
    settings.request_quit = [this](framework::App&) { ++quits; };
  }
  ~DesktopRig() {
    // The shell goes first, so the resets below come after whatever it still does on closing.
    shell.reset();
    vessa::resources::signature::reset_active_state_for_testing();
    launch_flags::REVEAL_MAIN_AFTER_RESOURCES.store(false);
    launch_flags::SECOND_INSTANCE_REVEAL_PENDING.store(false);
  }
  DesktopRig(const DesktopRig&) = delete;
  DesktopRig& operator=(const DesktopRig&) = delete;

  // The shell with its registered states and the splash on screen.
  void open() {
    shell.emplace([this](framework::Builder& builder) {
      builder.manage<app_lifecycle::ChoiceRingController>(ring);
      builder.manage(window_builders());
      builder.manage(std::make_shared<startup::StartupRuntime>());
      builder.manage(updater);
      builder.manage(std::make_shared<services::SharedSupervisor>(services::SupervisorSettings{
          service_resources, "2.4.0", services::steady_supervisor_clock()}));
      if (local_runtime) {
        builder.manage(std::make_shared<local_custom_config::SharedLocalCustomConfigRuntime>(
            local_custom_config::LocalCustomConfigRuntime(
                dir / "data", "https://app.kestro.example",
                local_custom_config::RuntimeResourceEnvironment::staging, {}, build)));
      }
    });
    ASSERT_TRUE(splash::create(*shell->app));
  }

  Status run() {
    // A test that has to adjust the driver calls open itself beforehand, and this run then uses
    // that shell.
    if (!shell) open();
    testing::internal::CaptureStderr();
    auto result = desktop_runtime::initialize_desktop(*shell->app, settings);
    // The bootstrap the main path started ends before the application goes.
    if (result && shell->app->get_window("resource-splash")) {
      // An online start leaves two records with this prefix, so the second marks the end of the
      // bootstrap. Reading the log or closing the app before that would race with it.
      EXPECT_TRUE(eventually([&] { return records("service.native_startup_").size() >= 2; }));
    }
    err = testing::internal::GetCapturedStderr();
    return result;
  }

  // The splash steps, as {"step":…,"status":…} texts.
  std::vector<std::string> steps() {
    std::vector<std::string> out;
    auto splash = shell->driver->window("splash");
    if (!splash) return out;
    for (const auto& script : splash->evaluated) {
      auto at = script.find("({");
      // Drops the opening bracket of the call and the last character. For f({"a":1}), at is 1 and
      // the size 10, so 7 characters from index 2 give {"a":1}. The script has to end with the
      // closing bracket.
      if (at != std::string::npos) out.push_back(script.substr(at + 1, script.size() - at - 2));
    }
    return out;
  }
  std::vector<std::pair<std::string, nlohmann::json>> records(const std::string& prefix) {
    return events_with_prefix(dir / "events.log", prefix);
  }
  // The event names of the start-up's own records, in order.
  std::vector<std::string> startup_events() {
    std::vector<std::string> out;
    // The empty prefix takes in the whole log, so events of different families keep the order they
    // were logged in.
    for (const auto& [event, fields] : records("")) {
      if (event.starts_with("startup.") || event.starts_with("single_instance.") ||
          event == "updater.startup_failed") {
        out.push_back(event);
      }
    }
    return out;
  }
  // The standard-error lines of the start-up itself.
  std::vector<std::string> startup_lines() {
    std::vector<std::string> out;
    std::istringstream lines(err);
    for (std::string line; std::getline(lines, line);) {
      if (line.starts_with("[startup]") || line.starts_with("[updater]")) out.push_back(line);
    }
    return out;
  }
  std::vector<std::string> labels() {
    auto all = shell->app->window_labels();
    // Sorted so that expectations do not depend on the order in which windows were made.
    std::sort(all.begin(), all.end());
    return all;
  }
  std::size_t resource_requests() const { return core.request_count(); }
};

// Ordered because a plain json object sorts its keys and would put status before step, while the
// texts are compared character by character.
inline std::string step(const std::string& text, const std::string& status) {
  return nlohmann::ordered_json{{"step", text}, {"status", status}}.dump();
}

}  // namespace vessa::test
