#pragma once

// The framework's own commands pages are granted, checked on each backend with the compiled
// access table: every granted name answers from every window it is granted to (never "Command
// {} not found") and is refused from every other window with the table's text; the queries
// answer their documented shapes (docs/framework-commands.md) and the window's real state.

#include <set>
#include <string>
#include <vector>

#include "app_config/app_config.hpp"
#include "framework/conformance/conformance.hpp"
#include "framework/query_commands.hpp"

namespace vessa::test::conformance {

// The families whose answers are resources of the page (images, menus, tray icons and the
// resource table): resource_conformance.hpp holds them to their shapes, since a shape there needs
// the ids of resources made first. Here they are held to the access verdicts and to being answered.
inline const std::set<std::string> kResourceFamilies = {"image", "menu", "resources", "tray"};

// "window" of "plugin:window|title".
inline std::string family_of(const std::string& command) {
  auto bar = command.find('|');
  return command.substr(7, bar - 7);
}

// The framework's table keys of the compiled access table.
inline std::vector<std::string> granted_framework_commands() {
  std::vector<std::string> out;
  for (const auto& list : app_config::access_table()) {
    if (list.command.substr(0, 7) == "plugin:") out.emplace_back(list.command);
  }
  return out;
}

inline std::string production_front_page() {
  return "https://" + std::string(app_config::production_front_host()) + "/io.kestro/";
}

// The labels the compiled table names anywhere, and one it never does.
inline std::vector<std::string> every_label() {
  std::set<std::string> labels = {"other"};
  for (const auto& list : app_config::access_table()) {
    for (const auto& entry : list.entries) {
      for (auto window : entry.windows) labels.emplace(window);
    }
  }
  return {labels.begin(), labels.end()};
}

// Whether the compiled table grants `command` to a local page (or a page of the production front)
// in the window `label`. The table's window patterns are plain labels.
inline bool granted(const std::string& command, const std::string& label, bool local) {
  const std::string front_pattern =
      "https://" + std::string(app_config::production_front_host()) + "/*";
  for (const auto& list : app_config::access_table()) {
    if (list.command != command) continue;
    for (const auto& entry : list.entries) {
      if (entry.local != local || (!local && entry.url_pattern != front_pattern)) continue;
      for (auto window : entry.windows)
        if (window == label) return true;
    }
  }
  return false;
}

// The compiled table, with the suite's reporting command admitted to local pages everywhere.
// With `front_reports`, the production front may report too (a harness whose real pages show it).
inline std::unique_ptr<framework::CommandAccessTable> compiled_access_table(
    bool front_reports = false) {
  std::map<std::string, std::vector<framework::CommandAccessTable::SeedEntry>> seed;
  for (const auto& list : app_config::access_table()) {
    auto& entries = seed[std::string(list.command)];
    for (const auto& e : list.entries) {
      framework::CommandAccessTable::SeedEntry entry;
      entry.local = e.local;
      entry.url_pattern = std::string(e.url_pattern);
      for (auto w : e.windows) entry.windows.emplace_back(w);
      for (auto w : e.webviews) entry.webviews.emplace_back(w);
      entries.push_back(std::move(entry));
    }
  }
  seed["conformance_report"].push_back({true, "", {"*"}, {"*"}});
  if (front_reports) {
    seed["conformance_report"].push_back(
        {false, "https://" + std::string(app_config::production_front_host()) + "/*", {"*"}, {}});
  }
  auto table = framework::CommandAccessTable::build(
      std::move(seed), [](std::string_view) { return std::optional<std::vector<std::string>>(); });
  EXPECT_TRUE(table) << table.error();
  return table ? std::move(*table) : nullptr;
}

// An answer as a failure message shows it.
inline std::string describe(const Answer& a) {
  return a ? "ok " + a->dump() : "error " + a.error().dump();
}
inline std::string refusal(const std::string& text) {
  return describe(Answer(tl::unexpected(json(text))));
}

inline bool is_whole(const json& v) {
  return v.is_number_integer();
}
inline bool is_point(const json& v) {
  return v.is_object() && v.size() == 2 && is_whole(v.value("x", json())) &&
         is_whole(v.value("y", json()));
}
inline bool is_size(const json& v) {
  return v.is_object() && v.size() == 2 && is_whole(v.value("width", json())) &&
         is_whole(v.value("height", json())) && v["width"].get<std::int64_t>() >= 0 &&
         v["height"].get<std::int64_t>() >= 0;
}
inline bool is_monitor(const json& v) {
  if (!v.is_object() || v.size() != 5) return false;
  auto name = v.value("name", json(1));
  auto area = v.value("workArea", json());
  auto scale = v.value("scaleFactor", json());
  return (name.is_string() || name.is_null()) && is_point(v.value("position", json())) &&
         is_size(v.value("size", json())) && area.is_object() && area.size() == 2 &&
         is_point(area.value("position", json())) && is_size(area.value("size", json())) &&
         scale.is_number() && scale.get<double>() > 0;
}
inline bool is_monitor_or_null(const json& v) {
  return v.is_null() || is_monitor(v);
}

// One query of the suite's families: its arguments, how often it is called in a row (a toggle
// twice, so the window ends as it began), and what its answer must be, from window `label`.
struct QueryShape {
  json args = json::object();
  int calls = 1;
  std::function<bool(const Answer&, const std::string& label)> holds;
};

// The directory the suite's resolver gives for the application's data; the others are unknown.
inline constexpr std::string_view kSuiteAppData = "/conformance/app-data";

inline Builder& with_suite_directories(Builder& b) {
  return b.directories([](framework::BaseDirectory d) -> Result<std::string> {
    if (d == framework::BaseDirectory::app_data) return std::string(kSuiteAppData);
    return fail(framework::unknown_path_text());
  });
}

inline std::map<std::string, QueryShape> query_shapes() {
  auto value = [](std::function<bool(const json&)> test) {
    return [test](const Answer& a, const std::string&) { return a && test(*a); };
  };
  auto equals = [](json expected) {
    return [expected](const Answer& a, const std::string&) { return a && *a == expected; };
  };
  auto boolean = value([](const json& v) { return v.is_boolean(); });
  auto lists_own = [](const Answer& a, const std::string& label) {
    return a && a->is_array() && std::find(a->begin(), a->end(), json(label)) != a->end();
  };
  std::map<std::string, QueryShape> s;
  s["plugin:path|resolve_directory"] = {
      {{"directory", 14}, {"path", "x/../y"}}, 1, equals(std::string(kSuiteAppData) + "/y")};
  s["plugin:path|resolve"] = {{{"paths", {"/base", "a", "../b/"}}}, 1, equals("/base/b")};
  s["plugin:path|normalize"] = {{{"path", "/a/./b/../c//d/"}}, 1, equals("/a/c/d/")};
  s["plugin:path|join"] = {{{"paths", {"a", "", "b/", "../c"}}}, 1, equals("a/c")};
  s["plugin:path|dirname"] = {{{"path", "/a/b.txt"}}, 1, equals("/a")};
  s["plugin:path|extname"] = {{{"path", "/a/b.tar.gz"}}, 1, equals(".gz")};
  s["plugin:path|basename"] = {{{"path", "/a/b.txt"}, {"ext", ".txt"}}, 1, equals("b")};
  s["plugin:path|is_absolute"] = {{{"path", "relative/x"}}, 1, equals(false)};

  s["plugin:window|get_all_windows"] = {json::object(), 1, lists_own};
  s["plugin:window|scale_factor"] = {
      json::object(), 1, value([](const json& v) { return v.is_number() && v.get<double>() > 0; })};
  for (auto name : {"inner_position", "outer_position"})
    s[std::string("plugin:window|") + name] = {json::object(), 1, value(is_point)};
  for (auto name : {"inner_size", "outer_size"})
    s[std::string("plugin:window|") + name] = {json::object(), 1, value(is_size)};
  for (auto name :
       {"is_fullscreen", "is_minimized", "is_maximized", "is_focused", "is_decorated",
        "is_resizable", "is_maximizable", "is_minimizable", "is_closable", "is_always_on_top"})
    s[std::string("plugin:window|") + name] = {json::object(), 1, boolean};
  // The suite's windows are shown, take input and carry their label as the title.
  s["plugin:window|is_visible"] = {json::object(), 1, equals(true)};
  s["plugin:window|is_enabled"] = {json::object(), 1, equals(true)};
  s["plugin:window|title"] = {json::object(), 1, [](const Answer& a, const std::string& label) {
                                return a && *a == json(label);
                              }};
  s["plugin:window|current_monitor"] = {json::object(), 1, value(is_monitor_or_null)};
  s["plugin:window|primary_monitor"] = {json::object(), 1, value(is_monitor_or_null)};
  s["plugin:window|monitor_from_point"] = {{{"x", 0}, {"y", 0}}, 1, value(is_monitor_or_null)};
  s["plugin:window|available_monitors"] = {json::object(), 1, value([](const json& v) {
                                             return v.is_array() &&
                                                    std::all_of(v.begin(), v.end(), is_monitor);
                                           })};
  s["plugin:window|cursor_position"] = {json::object(), 1, value(is_point)};
  s["plugin:window|theme"] = {json::object(), 1,
                              value([](const json& v) { return v == "light" || v == "dark"; })};
  s["plugin:window|activity_name"] = {json::object(), 1, equals(nullptr)};
  s["plugin:window|scene_identifier"] = {json::object(), 1, equals(nullptr)};
  s["plugin:window|internal_toggle_maximize"] = {json::object(), 2, equals(nullptr)};

  s["plugin:webview|get_all_webviews"] = {
      json::object(), 1, [](const Answer& a, const std::string& label) {
        return a && a->is_array() &&
               std::find(a->begin(), a->end(), json{{"label", label}, {"windowLabel", label}}) !=
                   a->end();
      }};
  s["plugin:webview|webview_position"] = {json::object(), 1, value(is_point)};
  s["plugin:webview|webview_size"] = {json::object(), 1, value(is_size)};
  // Debug builds carry the inspector; the others refuse to open one.
  std::function<bool(const Answer&, const std::string&)> inspector = equals(nullptr);
  if (!framework::kWebInspector) {
    inspector = [](const Answer& a, const std::string&) {
      return !a && a.error() == json("the web inspector is not part of this build");
    };
  }
  s["plugin:webview|internal_toggle_devtools"] = {json::object(), 2, inspector};

  s["plugin:app|vessa_version"] = {json::object(), 1,
                                   equals(std::string(framework::kFrameworkVersion))};
  s["plugin:app|bundle_type"] = {json::object(), 1, equals("app")};
  s["plugin:app|supports_multiple_windows"] = {json::object(), 1, equals(true)};
  s["plugin:app|register_listener"] = {
      {{"event", "conformance-app-event"}, {"handler", 90}}, 1, equals(nullptr)};
  s["plugin:app|remove_listener"] = {
      {{"event", "conformance-app-event"}, {"channelId", 90}}, 1, equals(nullptr)};
  return s;
}

// Calls every granted framework command from the page shown in window `label` (a local page, or
// the production front) and checks the verdict of each: refused with the table's text where the
// compiled table does not grant it, answered where it does, with its shape for the queries of the
// suite's families. Answers how many calls were answered and how many refused.
inline std::pair<int, int> check_framework_commands(Harness& harness, const std::string& label,
                                                    bool local) {
  static const auto commands = granted_framework_commands();
  static const auto shapes = query_shapes();
  int answered = 0, refused = 0;
  for (const auto& command : commands) {
    const bool expect_granted = granted(command, label, local);
    const auto shape = shapes.find(command);
    const bool shaped = shape != shapes.end();
    const json args = shaped ? shape->second.args : json::object();
    const int calls = shaped && expect_granted ? shape->second.calls : 1;
    for (int i = 0; i < calls; ++i) {
      auto answer = harness.invoke(label, command, args);
      const std::string where =
          fmt::format("{} from {} ({} page)", command, label, local ? "local" : "front");
      if (!expect_granted) {
        EXPECT_EQ(describe(answer), refusal(framework::not_allowed_text(command))) << where;
        ++refused;
        continue;
      }
      ++answered;
      EXPECT_NE(describe(answer), refusal(framework::not_allowed_text(command))) << where;
      EXPECT_NE(describe(answer), refusal(framework::not_found_text(command))) << where;
      if (shaped) {
        EXPECT_TRUE(shape->second.holds(answer, label))
            << where << " answered " << describe(answer);
      }
    }
  }
  return {answered, refused};
}

template <typename H>
class FrameworkCommandConformance : public ::testing::Test {};
TYPED_TEST_SUITE_P(FrameworkCommandConformance);
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(FrameworkCommandConformance);

// Every granted framework command, from every window the compiled table names (and one it does
// not), from a local page and, where the harness can show one, from the production front.
TYPED_TEST_P(FrameworkCommandConformance,
             EveryGrantedNameAnswersWhereGrantedAndIsRefusedElsewhere) {
  TypeParam harness;
  AppRun run;
  const auto commands = granted_framework_commands();
  ASSERT_EQ(commands.size(), 94u);
  const auto shapes = query_shapes();
  // Every query of the suite's families has a shape to meet.
  for (const auto& command : commands) {
    if (!kResourceFamilies.contains(family_of(command)) && family_of(command) != "event" &&
        command != "plugin:window|start_dragging" &&
        command != "plugin:notification|is_permission_granted" && command != "plugin:app|name" &&
        command != "plugin:app|version" && command != "plugin:app|identifier")
      EXPECT_TRUE(shapes.contains(command)) << command << " has no shape";
  }
  auto check_all = [&](const std::string& label, bool local) {
    return check_framework_commands(harness, label, local);
  };
  run_app(
      harness, [](Builder& b) { with_suite_directories(b); },
      [&](framework::App& app) {
        int answered = 0, refused = 0;
        for (const auto& label : every_label()) {
          auto window = open_window(app, label, "a.html");
          ASSERT_TRUE(harness.wait_page(label, page_url("a.html"))) << label;
          auto [a, r] = check_all(label, /*local=*/true);
          answered += a;
          refused += r;
          if (harness.shows_remote_pages()) {
            ASSERT_TRUE(harness.wait_page(label, production_front_page())) << label;
            auto [fa, fr] = check_all(label, /*local=*/false);
            answered += fa;
            refused += fr;
          }
          ASSERT_TRUE(window.close());
          ASSERT_TRUE(eventually([&] { return !app.get_window(label); }, kWait));
        }
        // Both verdicts were met, and often.
        EXPECT_GT(answered, 94 * 5);
        EXPECT_GT(refused, 94);
      },
      run, {}, false, compiled_access_table());
  EXPECT_EQ(run.status, 0);
}

// A query may name another window; it is answered for that window only when the table would
// grant the same command to a page like the caller's shown there, and one it may not see reads as
// one that does not exist.
TYPED_TEST_P(FrameworkCommandConformance, AnotherWindowIsAnsweredOnlyWhereTheCallerMayAskIt) {
  TypeParam harness;
  AppRun run;
  run_app(
      harness, nullptr,
      [&](framework::App& app) {
        open_window(app, "main", "a.html");
        open_window(app, "migration-setup", "b.html");
        open_window(app, "docked-icon", "b.html");
        ASSERT_TRUE(harness.wait_page("main", page_url("a.html")));
        ASSERT_TRUE(harness.wait_page("docked-icon", page_url("b.html")));
        auto title = [&](const std::string& label) {
          return harness.invoke("main", "plugin:window|title", json{{"label", label}});
        };
        EXPECT_EQ(title("docked-icon"), Answer(json("docked-icon")));
        // Local pages are granted nothing in "migration-setup": it exists, but not for this page.
        EXPECT_EQ(title("migration-setup"),
                  Answer(tl::unexpected(json("window `migration-setup` not found"))));
        EXPECT_EQ(title("nowhere"), Answer(tl::unexpected(json("window `nowhere` not found"))));
        auto windows = harness.invoke("main", "plugin:window|get_all_windows", json::object());
        ASSERT_TRUE(windows);
        EXPECT_EQ(*windows, (json{"docked-icon", "main"}));
        if (harness.shows_remote_pages()) {
          // The front in "main" is granted nothing in "docked-icon" and everything in
          // "migration-setup".
          ASSERT_TRUE(harness.wait_page("main", production_front_page()));
          EXPECT_EQ(title("docked-icon"),
                    Answer(tl::unexpected(json("window `docked-icon` not found"))));
          EXPECT_EQ(title("migration-setup"), Answer(json("migration-setup")));
          auto seen = harness.invoke("main", "plugin:webview|get_all_webviews", json::object());
          ASSERT_TRUE(seen);
          EXPECT_EQ(*seen,
                    (json{{{"label", "main"}, {"windowLabel", "main"}},
                          {{"label", "migration-setup"}, {"windowLabel", "migration-setup"}}}));
        }
      },
      run, {}, false, compiled_access_table());
  EXPECT_EQ(run.status, 0);
}

// The window queries answer the window system's values, also after the window was moved and
// resized, and follow the desktop's theme.
TYPED_TEST_P(FrameworkCommandConformance, WindowQueriesAnswerTheRealStateAfterAMoveAndAResize) {
  TypeParam harness;
  AppRun run;
  run_app(
      harness, nullptr,
      [&](framework::App& app) {
        auto w = open_window(app, "main", "a.html");
        ASSERT_TRUE(harness.wait_page("main", page_url("a.html")));
        auto query = [&](const std::string& command) {
          auto a = harness.invoke("main", "plugin:window|" + command, json::object());
          return a ? *a : json("error: " + a.error().dump());
        };
        auto scale = query("scale_factor");
        ASSERT_TRUE(scale.is_number());
        const double s = scale.template get<double>();
        struct Step {
          double x, y, width, height;
        };
        for (const Step step : {Step{40, 30, 300, 200}, Step{130, 90, 260, 170}}) {
          ASSERT_TRUE(w.set_position(step.x, step.y));
          ASSERT_TRUE(w.set_size(step.width, step.height));
          const json size{{"width", std::llround(step.width * s)},
                          {"height", std::llround(step.height * s)}};
          // The toolkit applies a move and a resize when the window system has taken them.
          EXPECT_TRUE(eventually([&] { return query("inner_size") == size; }, kWait))
              << query("inner_size").dump();
          auto area = harness.content_area("main");
          ASSERT_TRUE(area);
          EXPECT_TRUE(eventually(
              [&] {
                area = harness.content_area("main");
                return area && query("inner_position") == json{{"x", std::llround(area->origin.x)},
                                                               {"y", std::llround(area->origin.y)}};
              },
              kWait))
              << query("inner_position").dump();
          EXPECT_EQ(size, (json{{"width", std::llround(area->size.width)},
                                {"height", std::llround(area->size.height)}}));
          // Without a window manager's frame the outer rectangle is the inner one or holds it.
          auto outer = query("outer_position");
          auto outer_size = query("outer_size");
          EXPECT_LE(outer["x"], std::llround(area->origin.x)) << outer.dump();
          EXPECT_LE(outer["y"], std::llround(area->origin.y)) << outer.dump();
          EXPECT_GE(outer_size["width"], size["width"]) << outer_size.dump();
          EXPECT_GE(outer_size["height"], size["height"]) << outer_size.dump();
          // The web view fills the content area.
          auto view = harness.invoke("main", "plugin:webview|webview_size", json::object());
          EXPECT_TRUE(eventually(
              [&] {
                view = harness.invoke("main", "plugin:webview|webview_size", json::object());
                return view && *view == size;
              },
              kWait))
              << (view ? view->dump() : view.error().dump());
        }
        EXPECT_EQ(query("is_visible"), json(true));
        ASSERT_TRUE(w.hide());
        EXPECT_TRUE(eventually([&] { return query("is_visible") == json(false); }, kWait));
        ASSERT_TRUE(w.show());
        ASSERT_TRUE(w.set_title("renamed"));
        EXPECT_EQ(query("title"), json("renamed"));
        ASSERT_TRUE(w.set_always_on_top(true));
        EXPECT_EQ(query("is_always_on_top"), json(true));
        EXPECT_EQ(query("theme"), json("light"));
        harness.set_dark_theme(true);
        EXPECT_EQ(query("theme"), json("dark"));
        harness.set_dark_theme(false);
        EXPECT_EQ(query("theme"), json("light"));
        // The cursor, as the seat reports it.
        harness.move_cursor(17 * s, 23 * s);
        EXPECT_TRUE(eventually(
            [&] {
              return query("cursor_position") ==
                     json{{"x", std::llround(17 * s)}, {"y", std::llround(23 * s)}};
            },
            kWait))
            << query("cursor_position").dump();
      },
      run, {}, false, compiled_access_table());
  EXPECT_EQ(run.status, 0);
}

REGISTER_TYPED_TEST_SUITE_P(FrameworkCommandConformance,
                            EveryGrantedNameAnswersWhereGrantedAndIsRefusedElsewhere,
                            AnotherWindowIsAnsweredOnlyWhereTheCallerMayAskIt,
                            WindowQueriesAnswerTheRealStateAfterAMoveAndAResize);

}  // namespace vessa::test::conformance
