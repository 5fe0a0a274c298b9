// The resource splash on the real desktop backend: the window shows the front's "preparing"
// page, that page listens for the progress rows through the page interface, and a preparation
// driven from the shell reaches it row by row, in the order the rows were sent.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "framework/conformance/gtk_harness.hpp"
#include "framework_gtk/loopback_http.hpp"
#include "launcher/launcher.hpp"
#include "runtime_resources/runtime_resources.hpp"
#include "splash/splash.hpp"

namespace vessa::test::conformance {
namespace {

namespace rr = runtime_resources;

// What the front serves at "/preparing": it subscribes on load and keeps every row it hears.
constexpr const char* kPreparingPage = R"(<!doctype html><html><body><script>
  window.__rows = [];
  __VESSA__.event.listen('resources:runtime-progress', function (e) {
    window.__rows.push(e.payload);
  }).then(function () { window.__listening = true; });
</script></body></html>)";

// The two commands the pages use, admitted for the local main page and for the front's origin
// in the resource splash.
std::unique_ptr<framework::CommandAccessTable> table(const std::string& front_origin) {
  std::map<std::string, std::vector<framework::CommandAccessTable::SeedEntry>> seed;
  for (const char* name : {"conformance_report", "plugin:event|listen"}) {
    seed[name].push_back({true, "", {"main"}, {"*"}});
    seed[name].push_back({false, front_origin + "/*", {"resource-splash"}, {}});
  }
  auto built = framework::CommandAccessTable::build(
      std::move(seed), [](std::string_view) { return std::optional<std::vector<std::string>>(); });
  EXPECT_TRUE(built) << built.error();
  return built ? std::move(*built) : nullptr;
}

rr::PreparationSteps downloading_steps() {
  rr::PreparationSteps steps;
  steps.ensure_node_runtime =
      [](const node_runtime::Progress& progress) -> Result<std::filesystem::path> {
    progress("checking", 0, 0);
    progress("downloading", 0, 131072);
    progress("downloading", 65536, 131072);
    progress("downloading", 131072, 131072);
    progress("installing", 131072, 131072);
    progress("ready", 131072, 131072);
    return std::filesystem::path("/cache/node");
  };
  steps.prepare_runtime_artifact = [](std::string_view id) -> Result<std::filesystem::path> {
    return std::filesystem::path("/cache") / std::string(id);
  };
  steps.prepare_compute_task_bundles = [] { return ok(); };
  return steps;
}

TEST(GtkResourceSplash, ThePreparingPageHearsEveryRowInOrder) {
  LoopbackHttp front;
  const std::string page_path = "/preparing?kestro-renderer=resources";
  front.page(page_path, kPreparingPage);
  auto services = std::make_shared<launcher::WindowServices>();
  services->preload_bridge_for_mode = [](std::string_view mode) {
    return "window.__bridgeMode = " + json(std::string(mode)).dump() + ";";
  };

  GtkHarness harness;
  AppRun run;
  run_app(
      harness, [&](Builder& builder) { builder.manage(services); },
      [&](App& app) {
        // The main window hears the rows too, first; the splash is created hidden, as start-up
        // creates it, and its page runs all the same.
        open_window(app, "main", "a.html");
        ASSERT_TRUE(harness.wait_page("main", page_url("a.html")));
        ASSERT_TRUE(harness.listen("main", "resources:runtime-progress"));
        // A front base URL with trailing slashes: the splash still lands on "/preparing".
        auto splash_window = splash::create_resource(app, front.origin() + "//", false);
        ASSERT_TRUE(splash_window) << splash_window.error();
        ASSERT_TRUE(harness.wait_page("resource-splash", front.origin() + page_path));
        EXPECT_EQ(harness.page_value("resource-splash", "window.__bridgeMode"),
                  std::optional<json>("resources"));
        ASSERT_TRUE(test::eventually(
            [&] {
              return harness.page_value("resource-splash", "window.__listening === true") ==
                     std::optional<json>(true);
            },
            kWait, std::chrono::milliseconds(20)));

        rr::AppWindowEvents events(app);
        auto prepared = rr::prepare(events, downloading_steps());
        ASSERT_TRUE(prepared) << prepared.error();

        std::vector<json> expected;
        auto row = [&](const rr::FixedResource& r, const char* status, std::uint64_t done,
                       std::uint64_t total, std::optional<std::string> detail = {}) {
          expected.push_back(rr::progress(r.id, r.label, status, done, total, detail).to_json());
        };
        row(rr::kNodeRuntime, "checking", 0, 0);
        row(rr::kNodeRuntime, "downloading", 0, 131072);
        row(rr::kNodeRuntime, "downloading", 65536, 131072);
        row(rr::kNodeRuntime, "downloading", 131072, 131072);
        row(rr::kNodeRuntime, "installing", 131072, 131072);
        row(rr::kNodeRuntime, "ready", 131072, 131072);
        for (const auto& service : {rr::kHostServer, rr::kComputeRouter, rr::kNodeSidecar}) {
          row(service, "checking", 0, 0);
          row(service, "ready", 0, 0, "/cache/" + std::string(service.id));
        }
        row(rr::kTaskBundles, "checking", 0, 0);
        row(rr::kTaskBundles, "ready", 0, 0);

        EXPECT_EQ(harness.received("main", "resources:runtime-progress", expected.size()),
                  expected);
        // The page's own listener, not the harness's, is what the splash draws from.
        ASSERT_TRUE(test::eventually(
            [&] {
              auto n = harness.page_value("resource-splash", "window.__rows.length");
              return n && *n == json(expected.size());
            },
            kWait, std::chrono::milliseconds(20)));
        EXPECT_EQ(harness.page_value("resource-splash", "window.__rows"),
                  std::optional<json>(json(expected)));

        // Once closed, the splash hears nothing and sending to it is no failure.
        splash::close_resource(app);
        ASSERT_TRUE(test::eventually([&] { return !app.get_window("resource-splash"); }, kWait,
                                     std::chrono::milliseconds(20)));
        ::testing::internal::CaptureStderr();
        rr::emit(events, rr::progress("late", "Late", "ready", 0, 0));
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
        expected.push_back(rr::progress("late", "Late", "ready", 0, 0).to_json());
        EXPECT_EQ(harness.received("main", "resources:runtime-progress", expected.size()),
                  expected);
      },
      run, {}, false, table(front.origin()));
}

}  // namespace
}  // namespace vessa::test::conformance
