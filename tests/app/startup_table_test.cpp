// The whole start-up as `main` runs it, in-process on the sim backend against the loopback world:
// one row per road the start-up can take (the Core API, the front, what the user data says, the
// launch at login), each checked from the splash's steps to the first window and the services.
#include <algorithm>
#include <fstream>
#include <future>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/in_process_run.hpp"
#include "app_lifecycle/log_reader.hpp"
#include "framework/window.hpp"
#include "local/local_world.hpp"
#include "migration_flow/state.hpp"
#include "support/eventually.hpp"

namespace vessa::app {
namespace {

using nlohmann::json;
using test_run::RunningShell;
using test_run::Start;
using namespace std::chrono_literals;

// A start-up on a busy machine downloads, installs and starts two services.

enum class Server { up, failing, down };  // failing: answers 503 (the front: 404)
enum class Onboarding { none, done, announcement };

// The update phase writes its step, then its check writes it again on reaching "checking"; a
// Linux build has no install record, so the check is skipped, which the start-up counts as an
// unavailable update: the start takes the App Resources from the verified cache file an earlier
// start wrote, without asking the Core API.
const std::string kUpdates = "Checking the app version and updates… (loading)";
const std::string kUpdateUnavailable =
    "App update unavailable; checking local startup state… (error)";
const std::string kConnection = "Checking connection… (loading)";
const std::vector<std::string> kSteps = {kUpdates, kUpdates, kUpdateUnavailable, kConnection};

// The front answered the probe (whatever its status), or could not be reached at all.
const std::vector<std::string> kProbedEvents = {
    "startup.desktop_started", "startup.resource_manifest_ready", "startup.front_probe",
    "startup.connectivity_ready", "startup.windows_ready"};
const std::vector<std::string> kUnreachableEvents = {
    "startup.desktop_started", "startup.resource_manifest_ready", "startup.front_probe_failed",
    "startup.connectivity_ready", "startup.windows_ready"};
const std::vector<std::string> kRefusedEvents = {"startup.desktop_started",
                                                 "startup.desktop_failed"};
const json kOnline = {{"mode", "online"}, {"frontOnline", true}, {"servicesReady", false}};
const json kOffline = {
    {"mode", "offline-cold-service-cache"}, {"frontOnline", false}, {"servicesReady", false}};

const std::string kNoCache = "packaged runtime has no verified App Resource cache";
const std::vector<std::string> kRefusedSteps = {kUpdates, kUpdates, kUpdateUnavailable,
                                                "Startup failed: " + kNoCache + " (error)"};

// The window a road opens, with its page.
struct Page {
  std::string label;
  std::string url;
};

// NOLINTNEXTLINE(clang-analyzer-optin.performance.Padding): a table laid out for reading
struct Row {
  const char* name;
  Server core = Server::up;
  Server front = Server::up;
  Onboarding onboarding = Onboarding::done;
  bool unfinished_migration = false;
  bool autostart = false;
  // An earlier start left the verified App Resources cache file in the user data.
  bool verified_cache = true;
  // The window the road opens, with its page (none: the start-up failed before any).
  std::optional<Page> first = std::nullopt;
  std::vector<std::string> visible = {};  // once the windows are ready
  // Behind the resource splash: the native services start, and the page's completion of the
  // resource preparation reveals main unless the shell started at login.
  bool resource_splash = false;
};

// gtest names a failing row by this instead of its bytes.
void PrintTo(const Row& row, std::ostream* out) {
  *out << row.name;
}

// What the desktop initialisation says of the verified cache and the front: the splash steps,
// the start-up records and the connectivity record's fields (null: none, the start-up failed
// first). The Core API has no say: a skipped update check never synchronises.
struct Said {
  std::vector<std::string> steps = kSteps;
  std::vector<std::string> events = kProbedEvents;
  json connectivity = kOnline;
};

Said said(const Row& row) {
  if (!row.verified_cache) return {kRefusedSteps, kRefusedEvents, nullptr};
  if (row.front == Server::up) return {};
  return {kSteps, row.front == Server::down ? kUnreachableEvents : kProbedEvents, kOffline};
}

std::string app_page(const char* file) {
  return framework::app_page_url(file);
}
std::string front_page(const char* route) {
  return std::string(test::local::kFrontUrl) + route;
}

const Page kFront{"main", test::local::kFrontUrl};
const Page kOfflineMain{"main", app_page("offline.html")};
const Page kOnboarding{"onboarding", app_page("offline.onboarding.html")};

// One row a line: the road's inputs, then the window it opens and what is on screen.
// clang-format off
const Row kRows[] = {
    {.name = "OnlineMain", .first = kFront, .visible = {"resource-splash"},
     .resource_splash = true},
    {.name = "OnlineMainAtLogin", .autostart = true, .first = kFront, .resource_splash = true},
    {.name = "FrontDownOfflineMain", .front = Server::down, .first = kOfflineMain,
     .visible = {"main"}},
    {.name = "FrontMissingOfflineMain", .front = Server::failing, .first = kOfflineMain,
     .visible = {"main"}},
    {.name = "FrontDownAtLoginHidden", .front = Server::down, .autostart = true,
     .first = kOfflineMain},
    {.name = "NewUser", .onboarding = Onboarding::none, .first = kOnboarding,
     .visible = {"onboarding"}},
    {.name = "NewUserFrontDown", .front = Server::down, .onboarding = Onboarding::none,
     .first = kOnboarding, .visible = {"onboarding"}},
    {.name = "UnseenAnnouncement", .onboarding = Onboarding::announcement,
     .first = Page{"announcement", front_page("announcement/new")}, .visible = {"announcement"}},
    {.name = "UnseenAnnouncementFrontDown", .front = Server::down,
     .onboarding = Onboarding::announcement,
     .first = Page{"announcement", app_page("offline.html")}, .visible = {"announcement"}},
    {.name = "UnfinishedMigration", .unfinished_migration = true,
     .first = Page{"migration-setup", front_page("migration-setup")},
     .visible = {"migration-setup"}},
    {.name = "UnfinishedMigrationFrontDown", .front = Server::down, .unfinished_migration = true,
     .first = kOfflineMain, .visible = {"main"}},
    {.name = "CoreApiFailingOnAFirstStart", .core = Server::failing, .verified_cache = false,
     .visible = {"splash"}},
    {.name = "CoreApiDownOnAFirstStart", .core = Server::down, .verified_cache = false,
     .visible = {"splash"}},
    {.name = "CoreApiUpOnAFirstStart", .verified_cache = false, .visible = {"splash"}},
};
// clang-format on

// The splash's steps as "text (status)", in the order the start-up sent them.
std::vector<std::string> splash_steps(framework::sim::Driver& driver) {
  std::vector<std::string> out;
  auto splash = driver.window("splash");
  if (!splash) return out;
  const std::string call = "updateSplashStep(";
  for (const auto& script : splash->evaluated) {
    auto at = script.rfind(call);
    if (at == std::string::npos || script.back() != ')') continue;
    auto step = json::parse(script.substr(at + call.size(), script.size() - at - call.size() - 1));
    out.push_back(step["step"].get<std::string>() + " (" + step["status"].get<std::string>() + ")");
  }
  return out;
}

std::vector<std::string> visible_windows(framework::sim::Driver& driver) {
  std::vector<std::string> out;
  for (const auto& label : driver.window_labels()) {
    auto window = driver.window(label);
    if (window && window->open && window->visible) out.push_back(label);
  }
  std::sort(out.begin(), out.end());
  return out;
}

class StartupTable : public ::testing::TestWithParam<Row> {
 protected:
  std::vector<std::pair<std::string, json>> records(const std::string& prefix) {
    return test::events_with_prefix(dir / "events.log", prefix);
  }
  std::vector<std::string> startup_events() {
    std::vector<std::string> out;
    for (const auto& [event, fields] : records("startup.")) out.push_back(event);
    return out;
  }
  bool has(const std::string& event) { return !records(event).empty(); }

  // What the user data says before the start.
  void prepare_user_data(const Row& row) {
    std::filesystem::create_directories(dir / "user");
    switch (row.onboarding) {
      case Onboarding::none:
        break;
      case Onboarding::done:
        std::ofstream(dir / "user" / "onboarding.json")
            << R"({"onboarded":true,"ringOnboarded":true,)"
               R"("seenAnnouncements":["choice-ring-migration"]})";
        break;
      case Onboarding::announcement:
        std::ofstream(dir / "user" / "onboarding.json") << R"({"onboarded":true})";
        break;
    }
    if (row.unfinished_migration) {
      ASSERT_TRUE(migration_flow::write_state(dir / "user", migration_flow::MigrationFlowState{}));
    }
    if (row.verified_cache) {
      std::ofstream(dir / "user" / "app-resource-v2.json") << world.document().dump(2);
    }
  }

  void prepare_world(const Row& row) {
    if (row.core == Server::failing) world.answer_core_api_with(503);
    if (row.core == Server::down) world.core_api().stop();
    if (row.front == Server::failing) world.answer_front_with(404);
    if (row.front == Server::down) world.stop_front();
  }

  // The page in main finishes the resource preparation, which hands over from the resource
  // splash; the answer's error, if any.
  static std::optional<std::string> complete_resource_preparation(RunningShell& shell) {
    auto done = shell.driver.invoke("main", "complete_runtime_resource_preparation",
                                    {{"restartRequired", json::array()}});
    if (done.wait_for(test::kHangGuard) != std::future_status::ready) return "no answer";
    auto answer = done.get();
    if (!answer) return answer.error().dump();
    return std::nullopt;
  }

  test::TempDir dir;
  test::local::LocalWorld world;
};

TEST_P(StartupTable, EachRoadFromTheSplashToItsFirstWindow) {
  const Row& row = GetParam();
  const Said expected = said(row);
  prepare_user_data(row);
  prepare_world(row);
  Start start(dir);
  start.options.net = world.net_settings();
  start.options.resources = world.resources_settings();
  std::vector<std::string> args;
  if (row.autostart) args.emplace_back("--autostart");

  testing::internal::CaptureStderr();
  RunningShell shell(start, args);
  const bool running = shell.driver.wait_running(test::kHangGuard);
  const bool ended =
      running && test::eventually(
                     [&] { return has("startup.windows_ready") || has("startup.desktop_failed"); },
                     test::kHangGuard);
  const bool services_up =
      ended && row.resource_splash &&
      test::eventually([&] { return has("service.native_startup_succeeded"); }, test::kHangGuard);
  // The splash closes, or shows the failure, after the last record.
  const bool settled = ended && test::eventually([&] {
                         return visible_windows(shell.driver) == row.visible &&
                                splash_steps(shell.driver) == expected.steps;
                       });
  const std::string err = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(ended) << err;
  EXPECT_TRUE(settled) << err;
  EXPECT_EQ(services_up, row.resource_splash) << err;
  EXPECT_EQ(visible_windows(shell.driver), row.visible);
  EXPECT_EQ(splash_steps(shell.driver), expected.steps);

  EXPECT_EQ(startup_events(), expected.events) << err;
  auto started = records("startup.desktop_started");
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0].second, json::object());
  EXPECT_EQ(records("updater.startup_failed"),
            (std::vector<std::pair<std::string, json>>{
                {"updater.startup_failed",
                 {{"error", "Velopack startup check was skipped"}, {"phase", nullptr}}}}));
  // Nothing asked the Core API for a document.
  for (const auto& request : world.core_api().requests()) {
    EXPECT_FALSE(request.path.starts_with("/v1/app-resources/")) << request.path;
  }
  if (expected.connectivity.is_null()) {
    auto failed = records("startup.desktop_failed");
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0].second, (json{{"error", kNoCache}}));
  } else {
    auto ready = records("startup.connectivity_ready");
    ASSERT_EQ(ready.size(), 1u) << err;
    EXPECT_EQ(ready[0].second, expected.connectivity);
  }
  if (row.first) {
    auto window = shell.driver.window(row.first->label);
    ASSERT_TRUE(window) << testing::PrintToString(shell.driver.window_labels());
    EXPECT_EQ(window->url, row.first->url);
  }
  EXPECT_EQ(has("service.native_startup_requested"), row.resource_splash) << err;
  EXPECT_FALSE(has("service.native_startup_failed")) << err;

  if (row.resource_splash) {
    // The running shell's resource splash logs its page's load.
    EXPECT_EQ(records("resource_splash.page_load"),
              (std::vector<std::pair<std::string, json>>{
                  {"resource_splash.page_load_started", json::object()},
                  {"resource_splash.page_load_finished", json::object()}}))
        << err;
    // The road behind the resource splash: main is shown once the page has its resources,
    // unless the shell started at login.
    EXPECT_EQ(complete_resource_preparation(shell), std::nullopt);
    const std::vector<std::string> end =
        row.autostart ? std::vector<std::string>{} : std::vector<std::string>{"main"};
    EXPECT_TRUE(test::eventually([&] { return visible_windows(shell.driver) == end; }))
        << testing::PrintToString(visible_windows(shell.driver));
  }
  EXPECT_EQ(shell.quit(), 0);
}

INSTANTIATE_TEST_SUITE_P(Roads, StartupTable, ::testing::ValuesIn(kRows),
                         [](const testing::TestParamInfo<Row>& road) {
                           return std::string(road.param.name);
                         });

}  // namespace
}  // namespace vessa::app
