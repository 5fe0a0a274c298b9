/*
 * Calls path, window, webview and application-listener commands the way a page does, on an
 * application running over the sim backend, and checks the answer as well as what changed behind
 * it. QueryApp owns that application and runs its loop on a second thread; a test opens the
 * windows it needs, sends a command in the name of one of them and waits for the future that
 * carries the answer. The sim driver is the other side of the same backend: tests use it to set
 * monitors, cursor, theme and failures, and to read back window state and the events a page heard.
 * A window must be open before a command is sent from it. The last test needs none of this and
 * calls the path functions directly.
 */
#include "framework/query_commands.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "app_config/context.hpp"
#include "framework/app.hpp"
#include "framework/sim/sim.hpp"
#include "support/eventually.hpp"

namespace vessa::framework {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// The application on the sim backend with the compiled access table, its loop on a thread of
// its own, and a local page in "main".
class QueryApp {
 public:
  // `configure` runs before build(), so what it sets on the builder, such as the directory
  // resolver, is there when the application is made. The checks are EXPECT because an ASSERT
  // returns from the function it stands in, in a form a constructor does not allow.
  explicit QueryApp(std::function<void(Builder&)> configure = nullptr) {
    auto pair = sim::make();
    driver = std::make_unique<sim::Driver>(pair.driver);
    Builder builder(std::move(pair.backend));
    if (configure) configure(builder);
    auto context = app_config::make_context();
    EXPECT_TRUE(context) << context.error();
    auto built = builder.build(std::move(*context));
    EXPECT_TRUE(built) << built.error();
    // The application has to be stored before the thread starts, because the loop's lambda reaches
    // it through `this`.
    app = std::move(*built);
    loop = std::thread([this] { (void)app->run(nullptr); });
    // Holds the test until the loop runs, so a test body never begins against an application that
    // is still starting.
    EXPECT_TRUE(driver->wait_running());
  }
  // The loop is told to end and then joined, before any member goes away: the thread still uses
  // `app`, and destroying a std::thread that is joinable ends the process.
  ~QueryApp() {
    app->exit(0);
    loop.join();
  }
  // A failed ASSERT leaves only this helper; the test that called it goes on and fails at its next
  // use of the window.
  void open(const std::string& label, bool resizable = true) {
    WindowOptions options;
    options.label = label;
    options.title = label;
    options.resizable = resizable;
    options.url = PageUrl::app("index.html");
    auto w = app->create_window(options);
    ASSERT_TRUE(w) << w.error();
  }
  // Sends the command as the page in window `label` and waits on the test's thread while the loop
  // works on it. The hang guard turns an answer that is late into a failed check. A refusal is an
  // ordinary result here, held as the error side of the Answer.
  Answer call(const std::string& label, const std::string& command, json args) {
    auto answer = driver->invoke(label, command, std::move(args));
    EXPECT_EQ(answer.wait_for(vessa::test::kHangGuard), std::future_status::ready);
    return answer.get();
  }
  // Like call(), but the caller writes the whole message, so a test can send text that a json
  // value could not produce.
  Answer call_text(const std::string& label, std::string message) {
    auto answer = driver->invoke_text(label, std::move(message));
    EXPECT_EQ(answer.wait_for(vessa::test::kHangGuard), std::future_status::ready);
    return answer.get();
  }

  // Members are destroyed in reverse order, so the driver outlives the application, and the thread
  // object goes first, already joined by the destructor.
  std::unique_ptr<sim::Driver> driver;
  std::unique_ptr<App> app;
  std::thread loop;
};

// A refusal reaches the page as a JSON string, so the text is wrapped in json before it becomes
// the error side.
Answer refused(const std::string& text) {
  return tl::unexpected(json(text));
}

// Puts success and refusal into one string, for example `ok null` or `error "unknown path"`, so
// that a failed comparison prints both sides readably and an answer can never equal a refusal with
// the same content.
std::string describe(const Answer& a) {
  return a ? "ok " + a->dump() : "error " + a.error().dump();
}

// What the page gets for arguments of the wrong type, missing, out of range or naming a window
// it cannot see: one clear text each, and no change anywhere.
TEST(FrameworkQueries, BadArgumentsAreRefusedWithATextAndChangeNothing) {
  // The resolver knows a single directory, which lets the rows tell apart a number outside the
  // range, refused as a bad argument, and a number inside it that has no path, refused as "unknown
  // path".
  QueryApp sim([](Builder& b) {
    b.directories([](BaseDirectory d) -> Result<std::string> {
      if (d == BaseDirectory::app_data) return std::string("/data");
      return fail(unknown_path_text());
    });
  });
  sim.open("main");
  sim.open("migration-setup");  // local pages are granted nothing there
  // The length is given because a string built from the literal alone would stop at the NUL and
  // hold just "a".
  const std::string nul("a\0b", 3);
  // One byte over the bound, and below one entry over: the smallest inputs that must be refused.
  const std::string long_path(kMaxPathBytes + 1, 'a');
  const json too_many = json(std::vector<std::string>(kMaxPathParts + 1, "a"));
  // The upper end comes from the constant, as does the row that asks for one past it, so text and
  // row move together when a directory is added.
  const std::string not_a_directory =
      "expected a directory number from 1 to " + std::to_string(kLastBaseDirectory);
  const std::string out_of_range = "expected a finite number of pixels within the 32-bit range";
  struct Row {
    std::string command;
    json args;
    std::string error;
  };
  // Builds the expected text for one faulty key. The command is named without "plugin:", as in the
  // rows, and the prefix is added here and again when the row is sent.
  auto bad = [](const std::string& key, const std::string& command, const std::string& why) {
    return invalid_args_text("plugin:" + command, key, why);
  };
  // Each row is a command, its arguments and the exact refusal. A null `path` counts as missing,
  // while arguments that are no object are refused as a whole, with no key named. For directories,
  // 14.5, -14, 1e300 and the largest unsigned 64-bit number must all fail as numbers out of range,
  // not be cut or wrapped into a valid one. "ghost" does not exist and "migration-setup" does, yet
  // both give the same "not found" text, so the page learns nothing about windows it cannot see.
  const std::vector<Row> rows = {
      {"path|normalize", json::object(), bad("path", "path|normalize", "missing required key")},
      {"path|normalize",
       {{"path", nullptr}},
       bad("path", "path|normalize", "missing required key")},
      {"path|normalize", {{"path", 5}}, bad("path", "path|normalize", "expected a string")},
      {"path|dirname",
       {{"path", nul}},
       bad("path", "path|dirname", "a path cannot hold a NUL byte")},
      {"path|extname",
       {{"path", long_path}},
       bad("path", "path|extname", "a path is at most 4096 bytes")},
      {"path|is_absolute", json::array({"/a"}),
       "invalid args for command `plugin:path|is_absolute`: expected an object"},
      {"path|basename",
       {{"path", "/a.txt"}, {"ext", 3}},
       bad("ext", "path|basename", "expected a string")},
      {"path|join", {{"paths", "a"}}, bad("paths", "path|join", "expected an array of strings")},
      {"path|join", {{"paths", {"a", 1}}}, bad("paths", "path|join", "expected a string")},
      {"path|join", {{"paths", too_many}}, bad("paths", "path|join", "at most 256 paths")},
      {"path|resolve",
       {{"paths", {"/a", nul}}},
       bad("paths", "path|resolve", "a path cannot hold a NUL byte")},
      {"path|resolve", json::object(), bad("paths", "path|resolve", "missing required key")},
      {"path|resolve_directory", json::object(),
       bad("directory", "path|resolve_directory", "missing required key")},
      {"path|resolve_directory",
       {{"directory", "14"}},
       bad("directory", "path|resolve_directory", not_a_directory)},
      {"path|resolve_directory",
       {{"directory", 0}},
       bad("directory", "path|resolve_directory", not_a_directory)},
      {"path|resolve_directory",
       {{"directory", kLastBaseDirectory + 1}},
       bad("directory", "path|resolve_directory", not_a_directory)},
      {"path|resolve_directory",
       {{"directory", 14.5}},
       bad("directory", "path|resolve_directory", not_a_directory)},
      {"path|resolve_directory",
       {{"directory", -14}},
       bad("directory", "path|resolve_directory", not_a_directory)},
      {"path|resolve_directory",
       {{"directory", 1e300}},
       bad("directory", "path|resolve_directory", not_a_directory)},
      {"path|resolve_directory",
       {{"directory", 18446744073709551615ull}},
       bad("directory", "path|resolve_directory", not_a_directory)},
      {"path|resolve_directory",
       {{"directory", 14}, {"path", nul}},
       bad("path", "path|resolve_directory", "a path cannot hold a NUL byte")},
      {"path|resolve_directory", {{"directory", 19}}, "unknown path"},
      {"window|inner_size", {{"label", 7}}, bad("label", "window|inner_size", "expected a string")},
      {"window|inner_size", {{"label", "ghost"}}, "window `ghost` not found"},
      {"window|inner_size", {{"label", "migration-setup"}}, "window `migration-setup` not found"},
      {"window|title", json("main"),
       "invalid args for command `plugin:window|title`: expected an object"},
      {"window|internal_toggle_maximize", {{"label", "ghost"}}, "window `ghost` not found"},
      {"window|internal_toggle_maximize",
       {{"label", "migration-setup"}},
       "window `migration-setup` not found"},
      {"window|internal_toggle_maximize",
       {{"label", {1}}},
       bad("label", "window|internal_toggle_maximize", "expected a string")},
      {"webview|internal_toggle_devtools", {{"label", "ghost"}}, "window `ghost` not found"},
      {"webview|internal_toggle_devtools",
       {{"label", false}},
       bad("label", "webview|internal_toggle_devtools", "expected a string")},
      {"window|monitor_from_point", json::object(),
       bad("x", "window|monitor_from_point", "missing required key")},
      {"window|monitor_from_point",
       {{"x", 0}},
       bad("y", "window|monitor_from_point", "missing required key")},
      {"window|monitor_from_point",
       {{"x", "1"}, {"y", 0}},
       bad("x", "window|monitor_from_point", "expected a number")},
      {"window|monitor_from_point",
       {{"x", 1e300}, {"y", 0}},
       bad("x", "window|monitor_from_point", out_of_range)},
      {"window|monitor_from_point",
       {{"x", 0}, {"y", -3e9}},
       bad("y", "window|monitor_from_point", out_of_range)},
      {"window|monitor_from_point",
       {{"x", 0}, {"y", 0}, {"label", "ghost"}},
       "window `ghost` not found"},
      {"window|get_all_windows", json(1),
       "invalid args for command `plugin:window|get_all_windows`: expected an object"},
      {"app|register_listener", json::object(),
       bad("event", "app|register_listener", "missing required key")},
      {"app|register_listener",
       {{"event", 1}, {"handler", 1}},
       bad("event", "app|register_listener", "expected a string")},
      {"app|register_listener",
       {{"event", "e"}},
       bad("handler", "app|register_listener", "missing required key")},
      {"app|register_listener",
       {{"event", "e"}, {"handler", -1}},
       bad("handler", "app|register_listener", "expected a non-negative integer")},
      {"app|register_listener",
       {{"event", "e"}, {"handler", 1.5}},
       bad("handler", "app|register_listener", "expected a non-negative integer")},
      {"app|remove_listener",
       {{"event", "e"}},
       bad("channelId", "app|remove_listener", "missing required key")},
  };
  // Read after both windows are open, so that whatever opening them recorded is already in the
  // value and any difference later comes from the refused calls.
  const auto before = sim.driver->operations();
  for (const auto& row : rows) {
    EXPECT_EQ(describe(sim.call("main", "plugin:" + row.command, row.args)),
              describe(refused(row.error)))
        << row.command << " " << row.args.dump();
  }
  // A number no JSON reader takes never becomes a call.
  for (const char* x : {"NaN", "Infinity", "-1e99999"}) {
    // Written as text because JSON has no NaN or Infinity, and -1e99999 is well-formed but too
    // large for a double. Only the refusal itself is checked, not its wording.
    auto answer = sim.call_text(
        "main",
        std::string(R"({"cmd":"plugin:window|monitor_from_point","callback":1,"args":{"x":)") + x +
            R"(,"y":0}})");
    EXPECT_FALSE(answer) << x << " " << describe(answer);
  }
  // Refusals must come before any work on the backend. The window flags and the empty event list
  // below check the same from the page's side.
  EXPECT_EQ(sim.driver->operations(), before);
  auto main = sim.driver->window("main");
  auto other = sim.driver->window("migration-setup");
  ASSERT_TRUE(main && other);
  EXPECT_FALSE(main->maximized || main->inspector_open || other->maximized ||
               other->inspector_open);
  EXPECT_TRUE(sim.driver->events("main").empty());
}

// The two commands that change a window: maximising follows what the window allows, the
// inspector only opens in builds that carry one.
TEST(FrameworkQueries, TheTogglesChangeTheWindowTheyNameAsItAllows) {
  QueryApp sim;
  sim.open("main");
  sim.open("choice-ring", /*resizable=*/false);
  // Asks the driver again at each use, so every check sees the state after the latest call. The
  // window must exist, since the result is dereferenced unchecked.
  auto maximized = [&](const std::string& label) { return sim.driver->window(label)->maximized; };
  // With no label the command acts on the window of the page that sent it. The first call
  // maximizes "main" and the second one restores it.
  EXPECT_EQ(sim.call("main", "plugin:window|internal_toggle_maximize", json::object()),
            Answer(json(nullptr)));
  EXPECT_TRUE(maximized("main"));
  EXPECT_EQ(sim.call("main", "plugin:window|is_maximized", json::object()), Answer(json(true)));
  EXPECT_EQ(sim.call("main", "plugin:window|internal_toggle_maximize", json::object()),
            Answer(json(nullptr)));
  EXPECT_FALSE(maximized("main"));
  // A window that may not be resized stays as it is, also when another page names it.
  EXPECT_EQ(sim.call("main", "plugin:window|internal_toggle_maximize", {{"label", "choice-ring"}}),
            Answer(json(nullptr)));
  EXPECT_FALSE(maximized("choice-ring"));

  auto devtools = sim.call("main", "plugin:webview|internal_toggle_devtools", json::object());
  // Both kinds of build are covered: with an inspector two calls open and close it, without one
  // the call is refused with a text and the window stays as it was.
  if (kWebInspector) {
    EXPECT_EQ(devtools, Answer(json(nullptr)));
    EXPECT_TRUE(sim.driver->window("main")->inspector_open);
    EXPECT_EQ(sim.call("main", "plugin:webview|internal_toggle_devtools", json::object()),
              Answer(json(nullptr)));
    EXPECT_FALSE(sim.driver->window("main")->inspector_open);
  } else {
    EXPECT_EQ(devtools, refused("the web inspector is not part of this build"));
    EXPECT_FALSE(sim.driver->window("main")->inspector_open);
  }
}

// An application listener hears what the application emits under its name, in the document that
// registered it, until it is removed.
TEST(FrameworkQueries, AnApplicationListenerHearsItsEventUntilRemoved) {
  QueryApp sim;
  sim.open("main");
  EXPECT_EQ(
      sim.call("main", "plugin:app|register_listener", {{"event", "app:resumed"}, {"handler", 4}}),
      Answer(json(nullptr)));
  // The events are read straight after emit() with no waiting, so the test relies on the event
  // having been delivered by the time emit() returns.
  ASSERT_TRUE(sim.app->emit("app:resumed", {{"n", 1}}));
  auto heard = sim.driver->events("main");
  ASSERT_EQ(heard.size(), 1u);
  EXPECT_EQ(heard[0].first, "app:resumed");
  // The extra parentheses keep the comma inside the braces from splitting the macro's arguments.
  EXPECT_EQ(heard[0].second, (json{{"n", 1}}));
  // The listener is removed by the number it was registered with: `handler` 4 there is `channelId`
  // 4 here.
  EXPECT_EQ(
      sim.call("main", "plugin:app|remove_listener", {{"event", "app:resumed"}, {"channelId", 4}}),
      Answer(json(nullptr)));
  ASSERT_TRUE(sim.app->emit("app:resumed", {{"n", 2}}));
  // The driver's list keeps earlier events, so one entry means that the second emit added nothing.
  EXPECT_EQ(sim.driver->events("main").size(), 1u);
}

// The queries read the sim's model: the monitors it lists in physical pixels, the one at a
// physical point, the theme and the cursor.
TEST(FrameworkQueries, MonitorsAndThePointAreInPhysicalPixels) {
  QueryApp sim;
  // The size given to the constructor is the work area, 1280 by 760; the full monitor is set
  // below. The 40 pixels at the top make up the difference: 40 + 760 = 800.
  Monitor left(1280, 760, 2);
  left.name = "left";
  left.width = 1280;
  left.height = 800;
  left.work_y = 40;
  Monitor right(1920, 1080, 1);
  // Begins exactly where the left monitor ends, so x = 1280 tests the shared edge, and the two
  // together end at 1280 + 1920 = 3200.
  right.x = 1280;
  right.width = 1920;
  right.height = 1080;
  right.work_x = 1280;
  sim.driver->set_monitors({left, right});
  sim.driver->set_primary_monitor(left);
  sim.open("main");
  const json left_json = {
      {"name", "left"},
      {"position", {{"x", 0}, {"y", 0}}},
      {"size", {{"width", 1280}, {"height", 800}}},
      {"workArea",
       {{"position", {{"x", 0}, {"y", 40}}}, {"size", {{"width", 1280}, {"height", 760}}}}},
      {"scaleFactor", 2.0}};
  EXPECT_EQ(sim.call("main", "plugin:window|primary_monitor", json::object()), Answer(left_json));
  auto all = sim.call("main", "plugin:window|available_monitors", json::object());
  ASSERT_TRUE(all && all->size() == 2) << describe(all);
  EXPECT_EQ((*all)[0], left_json);
  EXPECT_EQ((*all)[1]["name"], json(nullptr));  // a monitor without a name
  // Reduces an answer to the x position of the monitor found, 0 for left and 1280 for right.
  // Anything that is not an object, a refusal included, reads as "none".
  auto at = [&](double x, double y) {
    auto a = sim.call("main", "plugin:window|monitor_from_point", {{"x", x}, {"y", y}});
    return a && a->is_object() ? (*a)["position"]["x"] : json("none");
  };
  // A monitor holds its left and top edges but not its right and bottom ones: 1279 is still left,
  // 1280 is right, 3199.5 is right and 3200 is outside. At x = 0 the left monitor ends at y = 800,
  // although the right one reaches down to 1080.
  EXPECT_EQ(at(1279, 799), json(0));
  EXPECT_EQ(at(1280, 0), json(1280));
  EXPECT_EQ(at(3199.5, 1079), json(1280));
  EXPECT_EQ(at(3200, 0), json("none"));
  EXPECT_EQ(at(0, 800), json("none"));
  EXPECT_EQ(at(-1, 0), json("none"));
  // The window sits on the scale-2 monitor: its logical frame is twice as many pixels.
  EXPECT_EQ(sim.call("main", "plugin:window|scale_factor", json::object()), Answer(json(2.0)));
  // The logical frame is 800 by 600, which at scale 2 gives 1600 by 1200.
  EXPECT_EQ(sim.call("main", "plugin:window|inner_size", json::object()),
            Answer(json{{"width", 1600}, {"height", 1200}}));
  EXPECT_EQ(sim.call("main", "plugin:window|current_monitor", json::object()), Answer(left_json));
  // Positions are rounded to the nearest whole pixel, not cut: 12.4 becomes 12 and 7.6 becomes 8.
  sim.driver->set_cursor({12.4, 7.6});
  EXPECT_EQ(sim.call("main", "plugin:window|cursor_position", json::object()),
            Answer(json{{"x", 12}, {"y", 8}}));
  sim.driver->set_dark_theme(true);
  EXPECT_EQ(sim.call("main", "plugin:window|theme", json::object()), Answer(json("dark")));
  // A failure in the backend reaches the page as a refusal with the backend's own text, not as a
  // default theme.
  sim.driver->fail_operation("facts", "the desktop is gone");
  EXPECT_EQ(sim.call("main", "plugin:window|theme", json::object()),
            refused("the desktop is gone"));
}

// The resolver answers for the log directory alone, which the page asks for as number 17. A
// directory by itself comes back exactly as the resolver wrote it, trailing slash included; with a
// `path` the two are joined and normalized, so "a/../b.log" ends as "b.log" directly below it.
TEST(FrameworkQueries, DirectoriesComeFromTheApplicationsResolver) {
  QueryApp sim([](Builder& b) {
    b.directories([](BaseDirectory d) -> Result<std::string> {
      if (d == BaseDirectory::app_log) return std::string("/var/tmp/io.kestro/logs/");
      return fail(unknown_path_text());
    });
  });
  sim.open("main");
  auto resolve = [&](json args) {
    return sim.call("main", "plugin:path|resolve_directory", std::move(args));
  };
  EXPECT_EQ(resolve({{"directory", 17}}), Answer(json("/var/tmp/io.kestro/logs/")));
  EXPECT_EQ(resolve({{"directory", 17}, {"path", "a/../b.log"}}),
            Answer(json("/var/tmp/io.kestro/logs/b.log")));
  // A path the page names stays below the directory only as far as the page's ".." lets it.
  EXPECT_EQ(resolve({{"directory", 17}, {"path", "../../x"}}), Answer(json("/var/tmp/x")));
  EXPECT_EQ(resolve({{"directory", 14}}), refused("unknown path"));
  // Without a resolver set on the builder the command still answers, with the same text as for a
  // directory the resolver does not know.
  QueryApp bare;
  bare.open("main");
  EXPECT_EQ(bare.call("main", "plugin:path|resolve_directory", {{"directory", 21}}),
            refused("unknown path"));
}

// The path functions over POSIX paths, one row per rule; the expected values are those of
// Node's path.posix for the same input.
TEST(FrameworkQueries, PathFunctionsFollowPosixRules) {
  // `fn` picks the function and `in` holds its arguments in order. `out` is json because
  // is_absolute gives a bool and the others give strings.
  struct Row {
    std::string fn;
    std::vector<std::string> in;
    json out;
  };
  // Some rows are easy to misread. join does not restart at a later absolute part, so "/d" is
  // appended, while resolve does: "/z" discards "/x" and "y". resolve also drops the trailing
  // slash of "w/" and stops at the root when ".." climbs past it. basename removes a suffix only
  // if something is left, so ".txt" stays whole, and the suffix needs no dot: "b.txt" without
  // "txt" is "b.".
  const std::vector<Row> rows = {
      {"normalize", {""}, "."},
      {"normalize", {"."}, "."},
      {"normalize", {"./"}, "./"},
      {"normalize", {"a/.."}, "."},
      {"normalize", {"a/../"}, "./"},
      {"normalize", {"../a/../../b"}, "../../b"},
      {"normalize", {"/../a"}, "/a"},
      {"normalize", {"//a//b/./c/"}, "/a/b/c/"},
      {"normalize", {"/"}, "/"},
      {"normalize", {"a/b/c/../../d"}, "a/d"},
      {"join", {}, "."},
      {"join", {"", ""}, "."},
      {"join", {"/a", "b", "../c", "/d"}, "/a/c/d"},
      {"join", {"a", "..", ".."}, ".."},
      {"join", {"a/", "/b/"}, "a/b/"},
      {"resolve", {"a", "b"}, "/cwd/a/b"},
      {"resolve", {"/x", "y", "/z", "w/"}, "/z/w"},
      {"resolve", {}, "/cwd"},
      {"resolve", {"", "../.."}, "/"},
      {"dirname", {"/a/b/c"}, "/a/b"},
      {"dirname", {"/a/b/c/"}, "/a/b"},
      {"dirname", {"a"}, "."},
      {"dirname", {""}, "."},
      {"dirname", {"/"}, "/"},
      {"dirname", {"/a"}, "/"},
      {"dirname", {"a/b"}, "a"},
      {"basename", {"/a/b.txt"}, "b.txt"},
      {"basename", {"/a/b/"}, "b"},
      {"basename", {"/a/b.txt", ".txt"}, "b"},
      {"basename", {"/a/.txt", ".txt"}, ".txt"},
      {"basename", {"/"}, ""},
      {"basename", {"b.txt", "txt"}, "b."},
      {"extname", {"index.html"}, ".html"},
      {"extname", {"archive.tar.gz"}, ".gz"},
      {"extname", {".bashrc"}, ""},
      {"extname", {"a."}, "."},
      {"extname", {"a"}, ""},
      {"extname", {"a.d/b"}, ""},
      {"extname", {"/a/b.md/"}, ".md"},
      {"extname", {".."}, ""},
      {"is_absolute", {"/a"}, true},
      {"is_absolute", {"a/b"}, false},
      {"is_absolute", {""}, false},
  };
  for (const auto& row : rows) {
    // Stays null if a row names no known function, so a mistyped name fails the comparison instead
    // of passing unnoticed.
    json got;
    // Reading in[0] needs at least one argument in the row; only join and resolve, which take the
    // whole list, have rows with none.
    if (row.fn == "normalize") got = paths::normalize(row.in[0]);
    if (row.fn == "join") got = paths::join(row.in);
    // The working directory is passed in, so the expected values do not depend on where the test
    // runs.
    if (row.fn == "resolve") got = paths::resolve(row.in, "/cwd");
    if (row.fn == "dirname") got = paths::dirname(row.in[0]);
    if (row.fn == "basename") got = paths::basename(row.in[0], row.in.size() > 1 ? row.in[1] : "");
    if (row.fn == "extname") got = paths::extname(row.in[0]);
    if (row.fn == "is_absolute") got = paths::is_absolute(row.in[0]);
    EXPECT_EQ(got, row.out) << row.fn << " " << json(row.in).dump();
  }
}

}  // namespace
}  // namespace vessa::framework
