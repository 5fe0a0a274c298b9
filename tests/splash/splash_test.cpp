// The splash and the resource splash on the sim backend: settings, one window per label, the
// scripts written into the splash page, the resource splash URL and its presentation.
#include "splash/splash.hpp"

#include <gtest/gtest.h>

#include "app_lifecycle/log_reader.hpp"
#include "bridge/user_agent.hpp"
#include "launcher/sim_shell.hpp"
#include "observability/event_log.hpp"
#include "support/temp_dir.hpp"

namespace vessa::splash {
namespace {

namespace fw = framework;
using nlohmann::json;
using Events = std::vector<std::pair<std::string, json>>;

// One shell carries the splash through absent, created, updated, failing, closed and shown again.
// Each stage relies on the window the one before left behind, so the order matters.
TEST(Splash, OneWindowWithItsSettingsAndTheStepsWrittenIntoIt) {
  test::SimShell shell;
  ::testing::internal::CaptureStderr();
  // No window is labelled "splash" yet, so both calls must return without a trace. Stderr is
  // captured because that is where update reports a failure.
  update(*shell.app, "before", SplashStatus::Loading);
  close(*shell.app);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "") << "no splash: no effect, no line";

  ASSERT_TRUE(create(*shell.app));
  // The new title is a marker: if the second create rebuilt the window or applied its settings
  // again, "changed" would be lost.
  ASSERT_TRUE(shell.app->get_window("splash")->set_title("changed"));
  ASSERT_TRUE(create(*shell.app));
  auto record = shell.driver->window("splash");
  EXPECT_EQ(record->options.title, "changed") << "a second create changes nothing";
  EXPECT_EQ(shell.app->window_labels().size(), 1u);
  const auto& o = record->options;
  EXPECT_EQ(record->url, "vessa://localhost/splash.html");
  EXPECT_DOUBLE_EQ(o.width, 360);
  EXPECT_DOUBLE_EQ(o.height, 360);
  EXPECT_FALSE(o.decorations);
  EXPECT_FALSE(o.resizable);
  EXPECT_TRUE(o.always_on_top);
  EXPECT_TRUE(o.centered);
  // Comparing with a filled optional makes a missing background fail as well as a wrong colour.
  EXPECT_EQ(o.background_rgba, std::optional<std::uint32_t>(0x080808FF));
  EXPECT_EQ(o.user_agent, "");

  update(*shell.app, "Checking connection…", SplashStatus::Loading);
  update(*shell.app, "Startup failed: \"port\" in use", SplashStatus::Error);
  update(*shell.app, "", SplashStatus::Loading);
  // Looked up again so that the scripts evaluated since the first lookup are in the record.
  record = shell.driver->window("splash");
  // Only the last three scripts are compared, so anything evaluated earlier does not matter. The
  // check also keeps end() - 3 inside the vector.
  ASSERT_GE(record->evaluated.size(), 3u);
  const std::vector<std::string> last(record->evaluated.end() - 3, record->evaluated.end());
  // The && guard makes a script do nothing while the page has not defined updateSplashStep. The
  // step travels as JSON: the quotes around port arrive as \", the ellipsis stays unescaped, and
  // an empty step is still sent.
  EXPECT_EQ(
      last,
      (std::vector<std::string>{
          R"(globalThis.updateSplashStep && globalThis.updateSplashStep({"step":"Checking connection…","status":"loading"}))",
          R"(globalThis.updateSplashStep && globalThis.updateSplashStep({"step":"Startup failed: \"port\" in use","status":"error"}))",
          R"(globalThis.updateSplashStep && globalThis.updateSplashStep({"step":"","status":"loading"}))"}));

  // Makes script evaluation fail with a known text, which must then appear in the line update
  // prints.
  fw::sim::Failures failures;
  failures.evaluation = "page gone";
  shell.driver->inject(failures);
  ::testing::internal::CaptureStderr();
  update(*shell.app, "x", SplashStatus::Loading);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "[startup] failed to update splash: page gone\n");
  // Replaces the failure with default settings before the window is shown and closed below.
  shell.driver->inject({});

  ASSERT_TRUE(show(*shell.app));
  close(*shell.app);
  EXPECT_FALSE(shell.app->get_window("splash"));
  // The close above removed the window, so this show cannot succeed by reusing one.
  ASSERT_TRUE(show(*shell.app)) << "show creates the splash again";
  EXPECT_TRUE(shell.driver->window("splash")->visible);
}

// Each window's row of the settings table, as the framework was asked to build it.
TEST(SplashWindows, EachWindowGetsItsRowOfTheSettingsTable) {
  test::SimShell shell;
  // One side stands for both width and height, since both windows are square.
  struct Row {
    const char* label;
    double side;
    bool resizable, minimizable, maximizable, always_on_top, visible;
    std::uint32_t background;
  } rows[] = {
      {"splash", 360, false, false, false, true, true, 0x080808FF},
      {"resource-splash", 480, false, true, false, false, false, 0x09090BFF},
  };
  ASSERT_TRUE(create(*shell.app));
  // The false asks for a hidden window, which is why this row expects visible to be false.
  ASSERT_TRUE(create_resource(*shell.app, "https://app.kestro.example/", false));
  for (const auto& row : rows) {
    // Names the window in a failure message; the assertions below are shared by both rows.
    SCOPED_TRACE(row.label);
    auto record = shell.driver->window(row.label);
    ASSERT_TRUE(record);
    const auto& o = record->options;
    EXPECT_DOUBLE_EQ(o.width, row.side);
    EXPECT_DOUBLE_EQ(o.height, row.side);
    EXPECT_FALSE(o.decorations);
    EXPECT_EQ(o.resizable, row.resizable);
    EXPECT_EQ(o.minimizable, row.minimizable);
    EXPECT_EQ(o.maximizable, row.maximizable);
    EXPECT_EQ(o.always_on_top, row.always_on_top);
    // The options hold what was requested and the record holds the window's state, so a setting
    // that was passed on but not applied fails here.
    EXPECT_EQ(record->always_on_top, row.always_on_top);
    EXPECT_TRUE(o.centered);
    EXPECT_EQ(o.visible, row.visible);
    EXPECT_EQ(record->visible, row.visible);
    EXPECT_EQ(o.background_rgba, std::optional<std::uint32_t>(row.background));
  }
}

// The third row shows the rules together: the slashes after io.kestro shrink to one before
// "preparing", a=1&b=%20 keeps its place and its encoding, the renderer parameter follows it, and
// #frag stays last.
TEST(ResourceSplash, TheUrlIsThePreparingPageBelowTheFront) {
  struct Row {
    const char* front;
    const char* url;
  } rows[] = {
      {"https://app.kestro.example/",
       "https://app.kestro.example/preparing?kestro-renderer=resources"},
      {"https://app.kestro.example/io.kestro/",
       "https://app.kestro.example/io.kestro/preparing?kestro-renderer=resources"},
      {"https://app.kestro.example/io.kestro///?a=1&b=%20#frag",
       "https://app.kestro.example/io.kestro/preparing?a=1&b=%20&kestro-renderer=resources#frag"},
      {"http://127.0.0.1:8080/app",
       "http://127.0.0.1:8080/app/preparing?kestro-renderer=resources"},
  };
  for (const auto& row : rows) {
    auto url = resource_splash_url(row.front);
    ASSERT_TRUE(url) << url.error();
    EXPECT_EQ(*url, row.url);
  }
  auto bad = resource_splash_url("no scheme");
  ASSERT_FALSE(bad);
  // rfind from position 0 can match only at the start, so this checks the prefix and leaves the
  // rest of the message free.
  EXPECT_EQ(bad.error().rfind("invalid resource splash URL: ", 0), 0u);
}

TEST(ResourceSplash, BuiltHiddenPresentedOnRequestAndLogged) {
  test::TempDir dir;
  // The log path is set before any window exists, so the first page load is recorded too. The
  // directory is declared before the shell and therefore outlives it.
  ASSERT_TRUE(observability::set_log_path(dir.path() / "events.log"));
  // The window brings its own page-load handler: the run callback does nothing with loads.
  test::SimShell shell;
  // Even with presentation requested, a bad URL must fail before a window is registered.
  auto bad = create_resource(*shell.app, "::", true);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(shell.app->window_labels().empty());

  auto window = create_resource(*shell.app, "https://app.kestro.example/", false);
  ASSERT_TRUE(window) << window.error();
  auto record = shell.driver->window("resource-splash");
  EXPECT_FALSE(record->visible);
  EXPECT_EQ(record->options.title, "Preparing Kestro");
  EXPECT_DOUBLE_EQ(record->options.width, 480);
  EXPECT_EQ(record->options.user_agent, bridge::renderer_user_agent("resources"));
  EXPECT_EQ(record->options.initialization_script, test::preload_marker("resources"));
  EXPECT_EQ(record->options.background_rgba, std::optional<std::uint32_t>(0x09090BFF));

  // Minimized while hidden, so the next call has to restore, show and focus it, and logs
  // wasMinimized as true.
  ASSERT_TRUE(window->set_minimized(true));
  // The window exists already, so this other front is never loaded and adds no page-load events.
  ASSERT_TRUE(create_resource(*shell.app, "https://elsewhere.example/", true));
  record = shell.driver->window("resource-splash");
  EXPECT_TRUE(record->visible && record->focused && !record->minimized);
  EXPECT_EQ(record->url, "https://app.kestro.example/preparing?kestro-renderer=resources")
      << "an existing resource splash keeps its page";
  // Passing false for an existing window hides it again; the call before had made it visible.
  ASSERT_TRUE(create_resource(*shell.app, "https://app.kestro.example/", false));
  EXPECT_FALSE(shell.driver->window("resource-splash")->visible);
  // The handle from the first create still refers to the same window. It was restored earlier, so
  // this presentation logs wasMinimized as false.
  ASSERT_TRUE(present_resource_window(*window));
  // A navigation in the existing window, which accounts for the last started and finished pair.
  shell.driver->set_url("resource-splash", "https://app.kestro.example/preparing?x");

  auto events = test::events_with_prefix(dir.path() / "events.log", "resource_splash.");
  // The whole sequence is compared, so an extra event from reusing or hiding the window would fail
  // too.
  EXPECT_EQ(events, (Events{{"resource_splash.page_load_started", json::object()},
                            {"resource_splash.page_load_finished", json::object()},
                            {"resource_splash.presented", {{"wasMinimized", true}}},
                            {"resource_splash.presented", {{"wasMinimized", false}}},
                            {"resource_splash.page_load_started", json::object()},
                            {"resource_splash.page_load_finished", json::object()}}));
  close_resource(*shell.app);
  EXPECT_FALSE(shell.app->get_window("resource-splash"));
  // Closing with no window left must be harmless.
  close_resource(*shell.app);
}

}  // namespace
}  // namespace vessa::splash
