// The onboarding window's host pages in WebKit, on a stand-in front served from loopback: the
// pages call the host setup commands through the preload bridge and the real channel, the
// shell's guard and the dispatcher, so the host setup gate judges the URL the real web view
// shows; and the After Effects restart's progress reaches the pages' own subscriptions in order,
// over the fake host world and a staged plug-in install.

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "framework/conformance/gtk_harness.hpp"

// After the harness: it takes Xlib's macros away before the project's headers see them.
#include "adobe/paths.hpp"
#include "app/command_handler.hpp"
#include "app/dispatch.hpp"
#include "app_config/app_config.hpp"
#include "base/env.hpp"
#include "framework/conformance/configured_access.hpp"
#include "host_process/settings.hpp"
#include "host_setup_commands/commands.hpp"
#include "host_setup_resources/aeft_fixture.hpp"
#include "launcher/launcher.hpp"
#include "observability/event_log.hpp"
#include "preload/bridge/bridge.hpp"
#include "restart_machine.hpp"
#include "service_commands/commands.hpp"
#include "services/fake_resources.hpp"
#include "support/eventually.hpp"
#include "support/host_world.hpp"
#include "support/http_server.hpp"
#include "support/temp_dir.hpp"

namespace vessa::test::conformance {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kProgress = "host-setup:restart-progress";
constexpr const char* kFrontPath = "/io.kestro/";
constexpr const char* kOnboardingPath = "/io.kestro/onboarding";
const std::string kPremierePath = std::string(kOnboardingPath) + "/hosts/premiere";
const std::string kAfterEffectsPath = std::string(kOnboardingPath) + "/hosts/after-effects";

// The stand-in front: every page subscribes to the restart progress through the preload bridge
// from its first script on, and keeps each payload as the page received it, written back as
// JSON text.
constexpr const char* kFrontPage = R"(<!doctype html><html><body><script>
  window.progress = [];
  __app_preload__.electron.onAdobeHostRestartProgress(function (payload) {
    window.progress.push(JSON.stringify(payload));
  });
</script></body></html>)";

// What the test emits until every page has heard it: the pages' subscriptions are in place.
constexpr const char* kProbe = R"({"probe":true})";

// A restart closes and reopens a host, which may take longer than one page report.

std::string origin(const HttpServer& server) {
  return "http://127.0.0.1:" + std::to_string(server.port());
}

class GtkOnboardingHostSetup : public ::testing::Test {
 protected:
  void SetUp() override {
    // Every path is the same stand-in page, whatever its query.
    for (auto* server : {&front_, &other_}) {
      server->get(".*", HttpServer::status(200, kFrontPage, "text/html; charset=utf-8"));
      server->start();
    }
    // A development build on an explicit loopback front: the shell's guard and the gates bind
    // the pages to that origin.
    env_.set("VESSA_PACKAGED", std::nullopt)
        .set("FRONT_URL", origin(front_) + kFrontPath)
        .set("ONBOARDING_URL", std::nullopt)
        .set("KESTRO_VESSA_EXPLICIT_FRONT_URL", "1")
        .set("KESTRO_VESSA_NATIVE_LOCAL_CUSTOM_FRONT", std::nullopt);
    host_setup::restart_environment(env_, dir_.path(), aeft_);
    ASSERT_TRUE(observability::set_log_path(dir_ / "events.log"));
    HostWorld::install(applications_, "Adobe After Effects 2025");
    HostWorld::install(applications_, "Adobe Premiere Pro 2025");

    host_setup::stand_in_runtime(*resources_, dir_.path());
    resources_->add_working_install();
    auto made = host_setup::supervised_dispatcher(resources_);
    ASSERT_TRUE(made) << made.error();
    supervisor_ = made->supervisor;
    executor_ = made->executor;
    dispatcher_ = made->dispatcher;
    host_setup_commands::Deps deps;
    deps.emit = [this](const std::string& event, const json& payload) -> ::vessa::Status {
      App* running = app_.load();
      if (!running) return fail("application is not running");
      return running->emit(event, payload);
    };
    deps.activate_aeft = [this] { return activate_(); };
    ASSERT_TRUE(host_setup_commands::register_commands(*dispatcher_, deps));
  }

  // The application on WebKit with the shell's command handler behind the harness's report.
  void run(const std::function<void(App&)>& script) {
    auto configure = [this](Builder& builder) {
      auto report = harness_.commands.handler();
      auto shell = app::command_handler(dispatcher_);
      // The shell's window builder with the preload bridge of each mode; a fixed monitor.
      auto windows = std::make_shared<launcher::WindowServices>();
      windows->primary_monitor = [] {
        return ::vessa::Result<std::optional<launcher::Monitor>>(launcher::Monitor{1280, 1024, 1});
      };
      windows->preload_bridge_for_mode = preload::bridge::preload_bridge_for_mode;
      builder.manage(windows);
      builder.executor(executor_).invoke_handler([report, shell](framework::AdmittedCall call) {
        if (call.command == "conformance_report") return report(std::move(call));
        return shell(std::move(call));
      });
    };
    run_app(
        harness_, configure,
        [&](App& app) {
          app_ = &app;
          script(app);
          // Queued calls answer through the application: the dispatcher goes first.
          dispatcher_->shutdown();
          app_ = nullptr;
        },
        run_, {}, /*built_in_pages=*/false, access_table());
  }

  // The host setup capability for every loopback page in the onboarding and main windows, with
  // the harness's report beside it: the channel admits the calls, so what refuses them is the
  // shell's guard and the commands' own gates.
  std::unique_ptr<framework::CommandAccessTable> access_table() const {
    const std::vector<std::string> loopback = {origin(front_) + "/*", origin(other_) + "/*"};
    std::map<std::string, std::vector<framework::CommandAccessTable::SeedEntry>> seed;
    for (const auto& origin : loopback)
      seed["conformance_report"].push_back({false, origin, {"*"}, {"*"}});
    auto table = configured_access_table(std::move(seed));
    if (!table) return nullptr;
    auto added = table->append_capability({"onboarding-host-setup-loopback",
                                           false,
                                           loopback,
                                           {"main", "onboarding"},
                                           {},
                                           {"core:event:default", "allow-onboarding-host-setup"}});
    EXPECT_TRUE(added) << added.error();
    return table;
  }

  // Opens the window as the shell builds it, with the preload bridge of its mode.
  void open(App& app, const std::string& label, const std::string& url) {
    auto window = launcher::build_window(app, label, label, framework::PageUrl::remote(url), label,
                                         launcher::LauncherWindowStyle::Frameless);
    ASSERT_TRUE(window) << window.error();
    ASSERT_TRUE(harness_.wait_page(label, url)) << url;
  }

  // Sends the window to `url` and waits until WebKit shows it.
  bool show(App& app, const std::string& label, const std::string& url) {
    auto window = app.get_window(label);
    return window && window->navigate(url) && harness_.wait_page(label, url);
  }

  // Emits the probe until every page in `labels` has heard it.
  bool subscribed(App& app, const std::vector<std::string>& labels) {
    return eventually(
        [&] {
          (void)app.emit(kProgress, json::parse(kProbe));
          for (const auto& label : labels) {
            auto heard = harness_.page_value(label, "window.progress");
            if (!heard || heard->empty()) return false;
          }
          return true;
        },
        kWait, 20ms);
  }

  // "value {json}" or "error {json}" of a preload bridge call the page in `label` makes: the
  // page keeps the outcome and the test reads it back once it is there.
  std::string bridge_call(const std::string& label, const std::string& call) {
    auto started = harness_.page_value(
        label, fmt::format("(window.outcome = null, Promise.resolve().then(function () {{ return "
                           "__app_preload__.electron.{}; }}).then("
                           "function (v) {{ window.outcome = ['value', v]; }}, "
                           "function (e) {{ window.outcome = ['error', e]; }}), true)",
                           call));
    if (started != std::optional<json>(true)) return "the page could not call";
    std::optional<json> outcome;
    (void)eventually(
        [&] {
          outcome = harness_.page_value(label, "window.outcome");
          return outcome && !outcome->is_null();
        },
        kHangGuard, 20ms);
    if (!outcome || outcome->is_null()) return "no answer";
    return (*outcome)[0].get<std::string>() + " " + (*outcome)[1].dump();
  }

  // The restart progress the page in `label` received besides the probes, once there are at
  // least `count`.
  std::vector<std::string> progress(const std::string& label, std::size_t count) {
    std::vector<std::string> seen;
    (void)eventually(
        [&] {
          auto got = harness_.page_value(label, "window.progress");
          if (!got) return false;
          seen.clear();
          for (const auto& payload : *got) {
            if (payload != kProbe) seen.push_back(payload.get<std::string>());
          }
          return seen.size() >= count;
        },
        kWait, 20ms);
    return seen;
  }

  bool running(const std::string& name) const { return host_setup::host_running(world_, name); }

  TempDir dir_;
  base::env::ScopedOverride env_;
  HttpServer front_;
  HttpServer other_;
  aeft::AeftWorld aeft_{dir_.path()};
  fs::path applications_ = dir_ / "Applications";
  adobe::ScopedApplicationsRoot root_{applications_};
  HostWorld world_{dir_ / "world"};
  host_process::ScopedTiming timing_{host_setup::quick_host_timing()};
  std::shared_ptr<FakeResources> resources_ = std::make_shared<FakeResources>(dir_ / "cache");
  std::shared_ptr<services::SharedSupervisor> supervisor_;
  std::function<::vessa::Status()> activate_ = [] { return ::vessa::ok(); };
  std::shared_ptr<base::Executor> executor_;
  std::shared_ptr<command_table::Dispatcher> dispatcher_;
  std::atomic<App*> app_{nullptr};
  GtkHarness harness_;
  AppRun run_;
};

TEST_F(GtkOnboardingHostSetup, TheGateJudgesTheUrlTheWebViewShows) {
  const std::string installed =
      R"(value {"installed":true,"running":false,"version":"25.0","year":2025})";
  const std::string premiere_only =
      R"(error "Adobe setup for ppro is restricted to its onboarding host route")";
  const std::string onboarding = origin(front_) + kOnboardingPath;
  const std::string premiere = origin(front_) + kPremierePath;
  struct Row {
    std::string label, url, host, answer;
  };
  const Row rows[] = {
      {"onboarding", premiere, "ppro", installed},
      // The page moves within its document: WebKit reports the bare number sign too.
      {"onboarding", premiere + "#", "ppro", premiere_only},
      {"onboarding", premiere + "#top", "ppro", premiere_only},
      {"onboarding", premiere + "/", "ppro", installed},
      {"onboarding", premiere + "//", "ppro", installed},
      {"onboarding", origin(front_) + kAfterEffectsPath, "aeft", installed},
      {"onboarding", onboarding + "/hosts/Premiere", "ppro", premiere_only},
      {"onboarding", premiere + "?", "ppro", premiere_only},
      {"onboarding", premiere + "?step=2", "ppro", premiere_only},
      {"onboarding", origin(front_) + kAfterEffectsPath, "ppro", premiere_only},
      {"onboarding", onboarding, "ppro", premiere_only},
      {"onboarding", premiere, "PPRO", R"(error "Adobe setup host must be ppro or aeft")"},
      {"onboarding", origin(other_) + kPremierePath, "ppro",
       R"(error "app command is restricted to the active Kestro front origin")"},
      {"main", premiere, "ppro", R"(error "command is restricted to the onboarding window")"},
  };
  run([&](App& app) {
    open(app, "onboarding", onboarding);
    open(app, "main", origin(front_) + kFrontPath);
    for (const auto& row : rows) {
      SCOPED_TRACE(row.label + " " + row.url + " " + row.host);
      ASSERT_TRUE(show(app, row.label, row.url));
      EXPECT_EQ(bridge_call(row.label,
                            fmt::format("getAdobeHostRuntimeStatus({})", json(row.host).dump())),
                row.answer);
    }
  });
}

// After Effects is closed, the staged plug-in goes in while it is closed, and it is reopened;
// every page, not only the calling one, hears each stage in order.
TEST_F(GtkOnboardingHostSetup, TheRestartProgressReachesThePagesInOrder) {
  aeft_.install("1");
  namespace tx = host_setup_resources::aeft_transaction;
  tx::AeftInstall install(aeft::file_manifest());
  ASSERT_TRUE(install.stage(aeft_.archives_of("2")));
  world_.start(HostWorld::process_line("Adobe After Effects 2025"));
  std::optional<bool> running_during;
  std::string version_during;
  activate_ = [&] {
    running_during = running("Adobe After Effects 2025");
    version_during = aeft::bundle_version(aeft_.bundle());
    return install.activate();
  };
  const std::vector<std::string> stages = {R"({"host":"aeft","stage":"closing"})",
                                           R"({"host":"aeft","stage":"waitingForSave"})",
                                           R"({"host":"aeft","stage":"starting"})"};
  run([&](App& app) {
    open(app, "onboarding", origin(front_) + kAfterEffectsPath);
    open(app, "main", origin(front_) + kFrontPath);
    ASSERT_TRUE(subscribed(app, {"onboarding", "main"}));
    EXPECT_EQ(bridge_call("onboarding", "restartAdobeHostApplication('aeft')"),
              R"(value {"success":true})");
    EXPECT_EQ(progress("onboarding", stages.size()), stages);
    EXPECT_EQ(progress("main", stages.size()), stages);
  });
  EXPECT_EQ(running_during, false);
  EXPECT_EQ(version_during, "1");
  EXPECT_EQ(aeft::bundle_version(aeft_.bundle()), "2");
  EXPECT_TRUE(running("Adobe After Effects 2025"));
}

}  // namespace
}  // namespace vessa::test::conformance
