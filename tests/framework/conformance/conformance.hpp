#pragma once

// One conformance suite for the framework interface, a typed test suite run against each
// backend: `INSTANTIATE_TYPED_TEST_SUITE_P(Backend, FrameworkConformance, Types<Harness>)`. A
// backend's harness plays the pages: the sim harness through its driver, the GTK harness through
// real pages in WebKit. The application side is the same App in both.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app_config/context.hpp"
#include "base/json.hpp"
#include "framework/access.hpp"
#include "framework/app.hpp"
#include "framework/assets.hpp"
#include "framework/test_commands.hpp"
#include "support/eventually.hpp"

namespace vessa::test::conformance {

using framework::Answer;
using framework::App;
using framework::Builder;
using nlohmann::json;

// The deadline of the harness's waits for a page, a window or an answer: the tests' one hang
// guard, under the name the conformance cases use.
inline constexpr auto kWait = kHangGuard;

class Harness {
 public:
  virtual ~Harness() = default;
  virtual std::unique_ptr<framework::Backend> backend() = 0;
  // Adds the harness's own commands to `commands`.
  virtual void configure(Builder&) {}
  virtual void attach(App& app) { app_ = &app; }
  // The test's commands: `run_app` installs their handler before the test's own configuration,
  // which may wrap it in a handler of its own.
  TestCommands commands;
  // Everything below runs on the test's script thread while the loop runs.
  // A command call as the page shown in window `label` makes it.
  virtual Answer invoke(const std::string& label, const std::string& command, json args) = 0;
  // The page of `label` subscribes to `event` through the page interface.
  virtual ::vessa::Status listen(const std::string& label, const std::string& event) = 0;
  // The payloads the page's listener of `event` received, once there are at least `count`.
  virtual std::vector<json> received(const std::string& label, const std::string& event,
                                     size_t count) = 0;
  // Waits until the window's page at `url` is loaded and its page interface answers.
  virtual bool wait_page(const std::string& label, const std::string& url) = 0;
  // The page of `label` fetches `url` with `method`: {"status", "body", "type"} (the
  // Content-Type, null when the answer has none), or nothing when no answer came.
  virtual std::optional<json> fetch(const std::string& label, const std::string& url,
                                    const std::string& method) = 0;
  // What the window manager was told of the window of `label` (found by its title, which the
  // suite sets to the label): whether it may be minimised and maximised.
  struct Functions {
    bool minimize = true;
    bool maximize = true;
    bool operator==(const Functions&) const = default;
  };
  virtual std::optional<Functions> window_functions(const std::string& label) = 0;
  // The background colour (0xRRGGBBAA) the window itself, around its web view, is painted with;
  // none when it keeps the toolkit's own.
  virtual std::optional<std::uint32_t> window_background(const std::string& label) = 0;
  // The primary monitor as the system itself reports it, read without the framework.
  virtual std::optional<framework::Monitor> system_monitor() = 0;
  // Every monitor the system reports, read without the framework: position, size, work area and
  // scale (the name is the system's own and not compared).
  virtual std::vector<framework::Monitor> system_monitors() = 0;
  // Puts the cursor at the desktop point, in physical pixels.
  virtual void move_cursor(double x, double y) = 0;
  // What the window system holds of the window of `label` (found by its title).
  struct Flags {
    bool focusable = true;
    bool closable = true;
    bool click_through = false;
    bool all_workspaces = false;
    bool cursor_hidden = false;
    bool operator==(const Flags&) const = default;
  };
  virtual std::optional<Flags> window_flags(const std::string& label) = 0;
  // Whether the window of `label` holds the keyboard focus.
  virtual bool has_focus(const std::string& label) = 0;
  // The user asks the window manager to close the window of `label` (its close button).
  virtual void request_close(const std::string& label) = 0;
  // Menus and tray icons of pages (resource_conformance.hpp): lets the desktop show tray icons
  // from now on, and whether a popup menu holding an item with `text` is on the screen.
  virtual void offer_tray_host() {}
  virtual bool popup_shown(const std::string& text) = 0;
  // For the framework's own commands (framework_commands.hpp):
  // Whether the harness can show a page of a remote origin in a window; real pages would need
  // the remote host itself.
  virtual bool shows_remote_pages() const { return false; }
  // The window's content area on the desktop as the window system holds it, physical pixels.
  struct Area {
    framework::PhysicalPoint origin;
    framework::PhysicalSize size;
  };
  virtual std::optional<Area> content_area(const std::string& label) = 0;
  // The desktop switches to a dark theme, or back.
  virtual void set_dark_theme(bool dark) = 0;

 protected:
  App* app_ = nullptr;
};

// Test pages served as built-in assets, so they are local pages under "vessa://localhost".
inline constexpr std::string_view kPageA = "<!doctype html><html><body><p>a</p></body></html>";
inline constexpr std::string_view kPageB = "<!doctype html><html><body><p>b</p></body></html>";
inline const framework::Asset kAssets[] = {
    {"/a.html", "text/html", kPageA, {}},
    {"/b.html", "text/html", kPageB, {}},
};

// The commands the suite calls, admitted for local pages in every window; "refused" is in no
// entry's reach (it names a window that never exists) and "unregistered" is admitted but has no
// handler.
inline std::unique_ptr<framework::CommandAccessTable> access_table(
    const std::vector<std::string>& extra) {
  std::map<std::string, std::vector<framework::CommandAccessTable::SeedEntry>> seed;
  std::vector<std::string> names = {"conformance_report",    "echo",
                                    "async_throws",          "twice",
                                    "unregistered",          "plugin:event|listen",
                                    "plugin:event|unlisten", "plugin:event|emit"};
  names.insert(names.end(), extra.begin(), extra.end());
  for (const auto& n : names) seed[n].push_back({true, "", {"*"}, {"*"}});
  seed["refused"].push_back({true, "", {"nobody"}, {"nobody"}});
  auto table = framework::CommandAccessTable::build(
      std::move(seed), [](std::string_view) { return std::optional<std::vector<std::string>>(); });
  EXPECT_TRUE(table) << table.error();
  return table ? std::move(*table) : nullptr;
}

inline std::string page_url(const std::string& path) {
  return framework::app_page_url(path);
}

struct AppRun {
  std::mutex lock;
  std::vector<framework::RunEvent> events;
  int status = -1;
};

// Builds the application on the harness's backend, runs its loop on this thread and `script` on
// another once Ready has been delivered; the loop exits when the script returns.
inline void run_app(Harness& harness, const std::function<void(Builder&)>& configure,
                    const std::function<void(App&)>& script, AppRun& run,
                    const std::vector<std::string>& extra_commands = {},
                    bool built_in_pages = false,
                    std::unique_ptr<framework::CommandAccessTable> table = nullptr) {
  Builder builder(harness.backend());
  harness.configure(builder);
  // The bodies live behind the handler, so commands the test adds below are reachable too.
  builder.invoke_handler(harness.commands.handler());
  if (configure) configure(builder);
  auto context = app_config::make_context();
  ASSERT_TRUE(context) << context.error();
  if (!built_in_pages) {
    context->assets = kAssets;
    context->policy.clear();
  }
  context->access_table = table ? std::move(table) : access_table(extra_commands);
  auto built = builder.build(std::move(*context));
  ASSERT_TRUE(built) << built.error();
  auto app = std::move(*built);
  harness.attach(*app);
  std::thread worker;
  run.status = app->run([&](App& a, const framework::RunEvent& e) {
    {
      std::lock_guard guard(run.lock);
      run.events.push_back(e);
    }
    if (e.kind == framework::RunEventKind::ready) {
      worker = std::thread([&a, &script] {
        script(a);
        a.exit(0);
      });
    }
  });
  if (worker.joinable()) worker.join();
}

// A window titled with its label on a built-in page.
inline framework::WindowOptions window_options(const std::string& label, const std::string& path,
                                               double width = 320, double height = 240) {
  framework::WindowOptions options;
  options.label = label;
  options.title = label;
  options.width = width;
  options.height = height;
  options.url = framework::PageUrl::app(path);
  return options;
}

inline framework::Window open_window(App& app, const std::string& label, const std::string& path) {
  auto w = app.create_window(window_options(label, path));
  EXPECT_TRUE(w) << w.error();
  return w ? *w : framework::Window();
}

// What handlers heard, written on the loop thread and read by the test's script: one line per
// thing heard, and whether any was heard off the loop thread.
class Heard {
 public:
  // Notes the thread a handler runs on, with nothing heard.
  void on_thread_of(const framework::App& app) {
    std::lock_guard guard(lock_);
    if (!app.on_loop_thread()) off_loop_ = true;
  }
  void add(const framework::App& app, std::string line) {
    on_thread_of(app);
    std::lock_guard guard(lock_);
    lines_.push_back(std::move(line));
  }
  // A handler of `Event` that notes its thread and adds "{name} {line}" for each event `describe`
  // gives a line for.
  template <typename Event>
  std::function<void(const Event&)> handler(
      const framework::App& app, std::string name,
      std::function<std::optional<std::string>(const Event&)> describe) {
    return [this, &app, name = std::move(name), describe = std::move(describe)](const Event& e) {
      on_thread_of(app);
      if (auto line = describe(e)) add(app, name + " " + *line);
    };
  }
  std::vector<std::string> lines() {
    std::lock_guard guard(lock_);
    return lines_;
  }
  bool off_loop() {
    std::lock_guard guard(lock_);
    return off_loop_;
  }

 private:
  std::mutex lock_;
  std::vector<std::string> lines_;
  bool off_loop_ = false;
};

// Describes each finished load as "label url" (for `Heard::handler`).
inline std::function<std::optional<std::string>(const framework::PageLoad&)> finished_loads() {
  return [](const framework::PageLoad& load) -> std::optional<std::string> {
    if (load.stage != framework::LoadStage::finished) return std::nullopt;
    return load.label + " " + load.url;
  };
}

// The suite. `TypeParam` is a default-constructible Harness.
template <typename H>
class FrameworkConformance : public ::testing::Test {};
TYPED_TEST_SUITE_P(FrameworkConformance);
// Tests of other modules use the GTK harness without running the suite.
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(FrameworkConformance);
TYPED_TEST_P(FrameworkConformance, WindowsByLabelShowHideFocusAndClose) {
  TypeParam harness;
  AppRun run;
  run_app(
      harness, nullptr,
      [&](framework::App& app) {
        auto main = open_window(app, "main", "a.html");
        open_window(app, "second", "b.html");
        EXPECT_EQ(app.window_labels(), (std::vector<std::string>{"main", "second"}));
        framework::WindowOptions dup;
        dup.label = "main";
        auto again = app.create_window(dup);
        ASSERT_FALSE(again);
        EXPECT_EQ(again.error(), "a window with label `main` already exists");
        ASSERT_TRUE(app.get_window("second"));
        EXPECT_FALSE(app.get_window("third"));
        ASSERT_TRUE(main.hide());
        EXPECT_EQ(main.is_visible().value_or(true), false);
        ASSERT_TRUE(main.show());
        EXPECT_EQ(main.is_visible().value_or(false), true);
        EXPECT_TRUE(main.focus());
        EXPECT_TRUE(eventually([&] { return main.is_focused().value_or(false); }, kWait));
        auto second = app.get_window("second");
        ASSERT_TRUE(second);
        // The focus moves: one window has it.
        ASSERT_TRUE(second->focus());
        EXPECT_TRUE(eventually(
            [&] {
              return second->is_focused().value_or(false) && !main.is_focused().value_or(true);
            },
            kWait));
        ASSERT_TRUE(main.set_title("renamed"));
        ASSERT_TRUE(second->close());
        // The window goes once the backend reports it destroyed.
        EXPECT_TRUE(eventually([&] { return !app.get_window("second"); }, kWait));
        EXPECT_FALSE(second->is_focused());
        EXPECT_FALSE(app.emit_to("second", "x", nullptr));
      },
      run);
  EXPECT_EQ(run.status, 0);
}

TYPED_TEST_P(FrameworkConformance, NavigateAndTheCurrentUrl) {
  TypeParam harness;
  AppRun run;
  run_app(
      harness, nullptr,
      [&](framework::App& app) {
        auto main = open_window(app, "main", "a.html");
        auto a = page_url("a.html");
        auto b = page_url("b.html");
        ASSERT_TRUE(harness.wait_page("main", a));
        EXPECT_EQ(main.url().value_or(""), a);
        ASSERT_TRUE(main.navigate(b));
        ASSERT_TRUE(harness.wait_page("main", b));
        EXPECT_EQ(main.url().value_or(""), b);
        EXPECT_TRUE(main.eval("document.title = 'evaluated'"));
      },
      run);
  std::vector<std::string> finished;
  for (const auto& e : run.events) {
    if (e.kind == framework::RunEventKind::page_load && e.stage == framework::LoadStage::finished)
      finished.push_back(e.url);
  }
  EXPECT_NE(std::find(finished.begin(), finished.end(), page_url("b.html")), finished.end());
}

TYPED_TEST_P(FrameworkConformance, CommandsRoundTripJsonAnswerOnceAndRefuse) {
  TypeParam harness;
  AppRun run;
  using nlohmann::json;
  auto configure = [&harness](framework::Builder& b) {
    harness.commands.sync("echo", [](const framework::AdmittedCall& inv) {
      return framework::Answer(json{{"args", inv.args}, {"window", inv.window.label}});
    });
    harness.commands.async("async_throws", [](const framework::AdmittedCall&) -> framework::Answer {
      throw std::runtime_error("boom");
    });
    auto registered = harness.commands.handler();
    b.invoke_handler([registered](framework::AdmittedCall inv) {
      if (inv.command != "twice") return registered(std::move(inv));
      inv.resolve(json("first"));
      inv.resolve(json("second"));
      inv.reject(json("third"));
      return true;
    });
  };
  run_app(
      harness, configure,
      [&](framework::App& app) {
        open_window(app, "main", "a.html");
        ASSERT_TRUE(harness.wait_page("main", page_url("a.html")));
        json args =
            json::parse(R"({"list":[1,2.5,"x",null,true],"nested":{"k":"é ✓ \"q\""},"n":-7})");
        auto echoed = harness.invoke("main", "echo", args);
        ASSERT_TRUE(echoed) << echoed.error().dump();
        EXPECT_EQ(*echoed, (json{{"args", args}, {"window", "main"}}));
        auto thrown = harness.invoke("main", "async_throws", json::object());
        ASSERT_FALSE(thrown);
        EXPECT_NE(thrown.error().dump().find("boom"), std::string::npos) << thrown.error().dump();
        auto twice = harness.invoke("main", "twice", json::object());
        ASSERT_TRUE(twice);
        EXPECT_EQ(*twice, json("first"));
        auto after = harness.invoke("main", "echo", json{{"k", 1}});
        ASSERT_TRUE(after);
        EXPECT_EQ((*after)["args"], (json{{"k", 1}}));
        auto refused = harness.invoke("main", "refused", json::object());
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error(), json("Command refused not allowed by ACL"));
        auto missing = harness.invoke("main", "unregistered", json::object());
        ASSERT_FALSE(missing);
        EXPECT_EQ(missing.error(), json("Command unregistered not found"));
      },
      run);
}

TYPED_TEST_P(FrameworkConformance, EventsReachThePagesThatListen) {
  TypeParam harness;
  AppRun run;
  using nlohmann::json;
  run_app(
      harness, nullptr,
      [&](framework::App& app) {
        open_window(app, "main", "a.html");
        open_window(app, "second", "b.html");
        ASSERT_TRUE(harness.wait_page("main", page_url("a.html")));
        ASSERT_TRUE(harness.wait_page("second", page_url("b.html")));
        ASSERT_TRUE(harness.listen("main", "tick"));
        ASSERT_TRUE(harness.listen("second", "tick"));
        (void)app.emit("tick", json{{"n", 1}, {"text", "</script>\"'"}});
        ASSERT_TRUE(app.emit_to("second", "tick", json{{"n", 2}}));
        auto second = harness.received("second", "tick", 2);
        EXPECT_EQ(second,
                  (std::vector<json>{json{{"n", 1}, {"text", "</script>\"'"}}, json{{"n", 2}}}));
        auto main = harness.received("main", "tick", 1);
        EXPECT_EQ(main, (std::vector<json>{json{{"n", 1}, {"text", "</script>\"'"}}}));
      },
      run);
}

TYPED_TEST_P(FrameworkConformance, RunEventsComeInOrder) {
  TypeParam harness;
  AppRun run;
  bool setup_ran_first = false;
  auto configure = [&](framework::Builder& b) {
    b.setup([&](framework::App&) {
      setup_ran_first = run.events.empty();
      return ok();
    });
  };
  run_app(
      harness, configure,
      [&](framework::App& app) {
        open_window(app, "main", "a.html");
        ASSERT_TRUE(harness.wait_page("main", page_url("a.html")));
      },
      run);
  EXPECT_TRUE(setup_ran_first);
  std::vector<framework::RunEventKind> lifecycle;
  size_t loaded_at = 0, exit_requested_at = 0;
  for (size_t i = 0; i < run.events.size(); ++i) {
    auto kind = run.events[i].kind;
    if (kind == framework::RunEventKind::ready || kind == framework::RunEventKind::exit ||
        kind == framework::RunEventKind::exit_requested)
      lifecycle.push_back(kind);
    if (kind == framework::RunEventKind::exit_requested) exit_requested_at = i;
    if (kind == framework::RunEventKind::page_load && run.events[i].label == "main" &&
        run.events[i].stage == framework::LoadStage::finished && !loaded_at)
      loaded_at = i;
  }
  EXPECT_EQ(lifecycle, (std::vector<framework::RunEventKind>{
                           framework::RunEventKind::ready, framework::RunEventKind::exit_requested,
                           framework::RunEventKind::exit}));
  EXPECT_GT(loaded_at, 0u);
  EXPECT_LT(loaded_at, exit_requested_at);
  EXPECT_EQ(run.status, 0);
}

// A blocking scheme answers a page's requests from the framework's blocking pool: status, no
// Content-Type when none is given, and a request that waits holds back no other.
TYPED_TEST_P(FrameworkConformance, BlockingSchemeAnswersPageRequests) {
  TypeParam harness;
  AppRun run;
  std::mutex lock;
  std::condition_variable changed;
  bool released = false;
  bool slow_arrived = false;
  auto configure = [&](framework::Builder& b) {
    b.register_blocking_scheme("conftest", [&](const framework::SchemeRequest& r) {
      framework::SchemeResponse response;
      response.headers = {{"Access-Control-Allow-Origin", "*"}, {"X-Order", "1"}};
      if (r.url.find("/slow") != std::string::npos) {
        std::unique_lock guard(lock);
        slow_arrived = true;
        changed.notify_all();
        changed.wait_for(guard, kWait, [&] { return released; });
      }
      response.status = r.url.find("/missing") != std::string::npos ? 404 : 200;
      response.mime_type = std::nullopt;
      if (r.url.find("/typed") != std::string::npos) response.mime_type = "text/plain";
      response.body = r.method + " " + r.url.substr(r.url.find("//") + 2);
      return response;
    });
  };
  run_app(
      harness, configure,
      [&](framework::App& app) {
        open_window(app, "main", "a.html");
        ASSERT_TRUE(harness.wait_page("main", page_url("a.html")));
        std::thread slow([&] { (void)harness.fetch("main", "conftest://localhost/slow", "GET"); });
        {
          std::unique_lock guard(lock);
          changed.wait_for(guard, kWait, [&] { return slow_arrived; });
        }
        auto typed = harness.fetch("main", "conftest://localhost/typed", "GET");
        {
          std::lock_guard guard(lock);
          EXPECT_FALSE(released);
          released = true;
        }
        changed.notify_all();
        slow.join();
        ASSERT_TRUE(typed);
        EXPECT_EQ((*typed)["status"], 200);
        EXPECT_EQ((*typed)["body"], "GET localhost/typed");
        EXPECT_EQ((*typed)["type"], "text/plain");
        auto missing = harness.fetch("main", "conftest://localhost/missing", "GET");
        ASSERT_TRUE(missing);
        EXPECT_EQ((*missing)["status"], 404);
        auto head = harness.fetch("main", "conftest://localhost/typed", "HEAD");
        ASSERT_TRUE(head);
        EXPECT_EQ((*head)["status"], 200);
        EXPECT_EQ((*head)["body"], "");
      },
      run);
  EXPECT_TRUE(slow_arrived);
}

// What the window manager may do with a window follows its options, each setting on its own.
TYPED_TEST_P(FrameworkConformance, MinimiseAndMaximiseFollowTheOptions) {
  TypeParam harness;
  AppRun run;
  struct Case {
    const char* label;
    bool minimizable;
    bool maximizable;
  };
  const Case cases[] = {
      {"both", true, true},
      {"no-minimise", false, true},
      {"no-maximise", true, false},
      {"neither", false, false},
  };
  run_app(
      harness, nullptr,
      [&](framework::App& app) {
        for (const auto& c : cases) {
          framework::WindowOptions options;
          options.label = c.label;
          options.title = c.label;
          options.width = 200;
          options.height = 200;
          options.minimizable = c.minimizable;
          options.maximizable = c.maximizable;
          options.url = framework::PageUrl::app("a.html");
          ASSERT_TRUE(app.create_window(options));
        }
        for (const auto& c : cases) {
          auto functions = harness.window_functions(c.label);
          ASSERT_TRUE(functions) << c.label;
          EXPECT_EQ(functions->minimize, c.minimizable) << c.label;
          EXPECT_EQ(functions->maximize, c.maximizable) << c.label;
        }
      },
      run);
}

// A background colour paints the window as well as its web view.
TYPED_TEST_P(FrameworkConformance, TheBackgroundColourPaintsTheWindow) {
  TypeParam harness;
  AppRun run;
  const std::uint32_t colours[] = {0x000000FF, 0x080808FF, 0x09090BFF, 0xEB5B2680};
  run_app(
      harness, nullptr,
      [&](framework::App& app) {
        for (std::uint32_t colour : colours) {
          const std::string label = fmt::format("bg-{:08x}", colour);
          framework::WindowOptions options;
          options.label = label;
          options.title = label;
          options.width = 200;
          options.height = 200;
          options.background_rgba = colour;
          options.url = framework::PageUrl::app("a.html");
          ASSERT_TRUE(app.create_window(options));
          EXPECT_EQ(harness.window_background(label), std::optional<std::uint32_t>(colour))
              << label;
        }
      },
      run);
}

// Always-on-top starts as built and follows each switch; a closed window answers an error.
TYPED_TEST_P(FrameworkConformance, AlwaysOnTopAtRunTime) {
  TypeParam harness;
  AppRun run;
  run_app(
      harness, nullptr,
      [&](framework::App& app) {
        framework::WindowOptions options;
        options.label = "top";
        options.title = "top";
        options.always_on_top = true;
        options.url = framework::PageUrl::app("a.html");
        auto top = app.create_window(options);
        ASSERT_TRUE(top) << top.error();
        auto plain = open_window(app, "plain", "b.html");
        EXPECT_EQ(top->is_always_on_top().value_or(false), true);
        EXPECT_EQ(plain.is_always_on_top().value_or(true), false);
        const bool switches[] = {false, false, true, false};
        for (bool on : switches) {
          ASSERT_TRUE(top->set_always_on_top(on));
          EXPECT_EQ(top->is_always_on_top().value_or(!on), on);
        }
        EXPECT_EQ(plain.is_always_on_top().value_or(true), false) << "one window's switch only";
        ASSERT_TRUE(plain.close());
        ASSERT_TRUE(eventually([&] { return !app.get_window("plain"); }, kWait));
        EXPECT_FALSE(plain.is_always_on_top());
        EXPECT_FALSE(plain.set_always_on_top(true));
      },
      run);
}

TYPED_TEST_P(FrameworkConformance, PrimaryMonitorIsWhatTheSystemReports) {
  TypeParam harness;
  AppRun run;
  run_app(
      harness, nullptr,
      [&](framework::App& app) {
        auto expected = harness.system_monitor();
        auto monitor = app.primary_monitor();
        ASSERT_TRUE(monitor) << monitor.error();
        ASSERT_EQ(monitor->has_value(), expected.has_value());
        if (expected) {
          EXPECT_EQ((*monitor)->work_width, expected->work_width);
          EXPECT_EQ((*monitor)->work_height, expected->work_height);
          EXPECT_EQ((*monitor)->scale_factor, expected->scale_factor);
        }
      },
      run);
}

inline bool same_place(const framework::Monitor& a, const framework::Monitor& b) {
  return a.x == b.x && a.y == b.y && a.width == b.width && a.height == b.height &&
         a.work_x == b.work_x && a.work_y == b.work_y && a.work_width == b.work_width &&
         a.work_height == b.work_height && a.scale_factor == b.scale_factor;
}

// The monitors, the one at a point (logical, half-open rectangles), a window's monitor and the
// cursor are the system's.
TYPED_TEST_P(FrameworkConformance, MonitorsAndTheCursorAreTheSystems) {
  TypeParam harness;
  AppRun run;
  run_app(
      harness, nullptr,
      [&](framework::App& app) {
        auto expected = harness.system_monitors();
        auto listed = app.available_monitors();
        ASSERT_TRUE(listed) << listed.error();
        ASSERT_EQ(listed->size(), expected.size());
        ASSERT_FALSE(expected.empty());
        for (std::size_t i = 0; i < expected.size(); ++i)
          EXPECT_TRUE(same_place((*listed)[i], expected[i])) << "monitor " << i;
        auto primary = app.primary_monitor();
        ASSERT_TRUE(primary && *primary);
        EXPECT_TRUE(same_place(**primary, expected.front()));

        const auto first = framework::logical_bounds(expected.front());
        struct Point {
          double x, y;
          bool found;
        };
        const Point points[] = {
            {first.x, first.y, true},
            {first.x + first.width / 2, first.y + first.height / 2, true},
            {first.x + first.width - 1, first.y + first.height - 1, true},
            {first.x - 1, first.y, false},
            {first.x + first.width, first.y, false},
            {first.x, first.y + first.height, false},
        };
        for (const auto& p : points) {
          auto at = app.monitor_from_point(p.x, p.y);
          ASSERT_TRUE(at) << at.error();
          ASSERT_EQ(at->has_value(), p.found) << p.x << ", " << p.y;
          if (p.found) {
            EXPECT_TRUE(same_place(**at, expected.front()));
          }
        }

        auto placed = app.create_window(window_options("placed", "a.html", 120, 80));
        ASSERT_TRUE(placed) << placed.error();
        ASSERT_TRUE(placed->set_position(first.x + 10, first.y + 10));
        std::optional<framework::Monitor> on;
        EXPECT_TRUE(eventually(
            [&] {
              auto m = placed->current_monitor();
              on = m ? *m : std::nullopt;
              return on.has_value();
            },
            kWait));
        if (on) {
          EXPECT_TRUE(same_place(*on, expected.front()));
        }

        const double scale = framework::logical_scale(expected.front());
        // The frame in physical pixels, where it was put and at least as large as asked.
        const framework::PhysicalPoint origin{(first.x + 10) * scale, (first.y + 10) * scale};
        EXPECT_TRUE(eventually(
            [&] {
              auto at = placed->outer_position();
              auto size = placed->outer_size();
              return at && *at == origin && size && size->width >= 120 * scale &&
                     size->height >= 80 * scale;
            },
            kWait));
        harness.move_cursor((first.x + 33) * scale, (first.y + 44) * scale);
        EXPECT_TRUE(eventually(
            [&] {
              auto c = app.cursor_position();
              return c &&
                     *c == framework::PhysicalPoint{(first.x + 33) * scale, (first.y + 44) * scale};
            },
            kWait));
      },
      run);
}

// Each per-window flag reaches the window system, one window at a time; showing without
// activating leaves the focus where it was.
TYPED_TEST_P(FrameworkConformance, WindowFlagsReachTheWindowSystem) {
  TypeParam harness;
  AppRun run;
  using Flags = Harness::Flags;
  run_app(
      harness, nullptr,
      [&](framework::App& app) {
        auto plain = open_window(app, "plain", "b.html");
        auto options = window_options("flags", "a.html", 76, 76);
        options.visible = false;
        auto w = app.create_window(options);
        ASSERT_TRUE(w) << w.error();
        ASSERT_TRUE(w->set_focusable(false));
        ASSERT_TRUE(w->set_closable(false));
        ASSERT_TRUE(w->set_ignore_cursor_events(true));
        ASSERT_TRUE(w->set_visible_on_all_workspaces(true));
        ASSERT_TRUE(w->set_cursor_visible(false));
        ASSERT_TRUE(w->show_inactive());
        EXPECT_EQ(w->is_visible().value_or(false), true);
        const Flags set{false, false, true, true, true};
        std::optional<Flags> seen;
        EXPECT_TRUE(eventually(
            [&] {
              seen = harness.window_flags("flags");
              return seen == set;
            },
            kWait))
            << (seen ? fmt::format("{} {} {} {} {}", seen->focusable, seen->closable,
                                   seen->click_through, seen->all_workspaces, seen->cursor_hidden)
                     : "none");
        EXPECT_FALSE(harness.has_focus("flags"));
        EXPECT_EQ(harness.window_flags("plain"), Flags{}) << "one window's flags only";

        ASSERT_TRUE(w->set_focusable(true));
        ASSERT_TRUE(w->set_closable(true));
        ASSERT_TRUE(w->set_ignore_cursor_events(false));
        ASSERT_TRUE(w->set_cursor_visible(true));
        EXPECT_TRUE(eventually(
            [&] {
              seen = harness.window_flags("flags");
              // Leaving every workspace again is the window manager's to report.
              return seen && (Flags{seen->focusable, seen->closable, seen->click_through, true,
                                    seen->cursor_hidden} == Flags{true, true, false, true, false});
            },
            kWait));

        ASSERT_TRUE(plain.close());
        ASSERT_TRUE(eventually([&] { return !app.get_window("plain"); }, kWait));
        EXPECT_FALSE(plain.set_focusable(false));
        EXPECT_FALSE(plain.show_inactive());
        EXPECT_FALSE(plain.current_monitor());
      },
      run);
}

// A handler attached to a window hears that window's events on the loop thread, and goes with
// it: a window built again under the label starts without it.
TYPED_TEST_P(FrameworkConformance, WindowHandlersHearTheirOwnWindowOnly) {
  TypeParam harness;
  AppRun run;
  Heard heard;
  auto record = [&](framework::App& app, std::string name) {
    return heard.handler<framework::WindowEvent>(
        app, std::move(name), [](const framework::WindowEvent& e) -> std::optional<std::string> {
          if (e.kind != framework::WindowEventKind::destroyed) return std::nullopt;
          return e.label;
        });
  };
  auto destroyed = [&] { return heard.lines(); };
  run_app(
      harness, nullptr,
      [&](framework::App& app) {
        auto main = open_window(app, "main", "a.html");
        auto second = open_window(app, "second", "b.html");
        ASSERT_TRUE(main.on_window_event(record(app, "first")));
        ASSERT_TRUE(second.on_window_event(record(app, "old")));
        ASSERT_TRUE(second.on_window_event(record(app, "old-too")));
        ASSERT_TRUE(second.close());
        ASSERT_TRUE(eventually([&] { return destroyed().size() == 2; }, kWait));
        EXPECT_EQ(destroyed(), (std::vector<std::string>{"old second", "old-too second"}));

        auto rebuilt = open_window(app, "second", "b.html");
        ASSERT_TRUE(rebuilt.on_window_event(record(app, "new")));
        ASSERT_TRUE(rebuilt.close());
        ASSERT_TRUE(eventually([&] { return destroyed().size() == 3; }, kWait));
        ASSERT_TRUE(main.close());
        ASSERT_TRUE(eventually([&] { return destroyed().size() == 4; }, kWait));
        EXPECT_EQ(destroyed(), (std::vector<std::string>{"old second", "old-too second",
                                                         "new second", "first main"}));
        EXPECT_FALSE(main.on_window_event(record(app, "late"))) << "no window to attach to";
      },
      run);
  EXPECT_FALSE(heard.off_loop());
}

// Arguments as deep as the nesting limit reach the command; one level more is refused with the
// limit's text before any command runs.
TYPED_TEST_P(FrameworkConformance, ArgumentsNestedPastTheLimitAreRefused) {
  TypeParam harness;
  AppRun run;
  std::atomic<int> ran{0};
  auto configure = [&](Builder&) {
    harness.commands.sync("nesting", [&](const framework::AdmittedCall&) {
      ++ran;
      return Answer(json(true));
    });
  };
  // {"value": [[…1…]]}: the argument object is the first level.
  auto arguments = [](std::size_t levels) {
    json value = 1;
    for (std::size_t i = 1; i < levels; ++i) {
      json outer = json::array();
      outer.push_back(std::move(value));
      value = std::move(outer);
    }
    json args = json::object();
    args["value"] = std::move(value);
    return args;
  };
  run_app(harness, configure,
          [&](framework::App& app) {
            open_window(app, "main", "a.html");
            ASSERT_TRUE(harness.wait_page("main", page_url("a.html")));
            auto at_limit = harness.invoke("main", "nesting", arguments(base::json::kMaxNesting));
            ASSERT_TRUE(at_limit) << at_limit.error().dump();
            EXPECT_EQ(*at_limit, json(true));
            auto past = harness.invoke("main", "nesting", arguments(base::json::kMaxNesting + 1));
            ASSERT_FALSE(past);
            EXPECT_EQ(past.error(), json("JSON nested deeper than 128 levels"));
          },
          run, {"nesting"});
  EXPECT_EQ(ran.load(), 1);
}

// A task posted to a loop that is ending is dropped, never kept: one posted after `quit` from
// another thread neither runs nor stays queued, and a caller waiting on such a task (as
// `App::on_loop` does) is released.
TYPED_TEST_P(FrameworkConformance, ATaskPostedAfterQuitIsDropped) {
  TypeParam harness;
  auto backend = harness.backend();
  ASSERT_TRUE(backend);
  struct Probe {
    std::mutex lock;
    std::condition_variable changed;
    bool posted = false;
    bool ran = false;
    bool dropped = false;
  };
  auto probe = std::make_shared<Probe>();
  // Marks the task dropped when it is destroyed without having run.
  struct Tracker {
    std::shared_ptr<Probe> probe;
    ~Tracker() {
      std::lock_guard guard(probe->lock);
      if (!probe->ran) probe->dropped = true;
      probe->changed.notify_all();
    }
  };
  auto waited = std::make_shared<std::promise<std::string>>();
  auto outcome = waited->get_future();
  std::thread poster;
  backend->run([&] {
    backend->quit();
    poster = std::thread([&backend, probe, waited] {
      auto tracker = std::make_shared<Tracker>(Tracker{probe});
      backend->post([probe, tracker] {
        std::lock_guard guard(probe->lock);
        probe->ran = true;
      });
      tracker.reset();
      auto promise = std::make_shared<std::promise<void>>();
      auto future = promise->get_future();
      backend->post([promise] { promise->set_value(); });
      promise.reset();
      {
        std::lock_guard guard(probe->lock);
        probe->posted = true;
        probe->changed.notify_all();
      }
      if (future.wait_for(kWait) != std::future_status::ready) {
        waited->set_value("still waiting");
        return;
      }
      try {
        future.get();
        waited->set_value("ran");
      } catch (const std::future_error&) {
        waited->set_value("released");
      }
    });
    // Both tasks are posted while the loop is still ending.
    std::unique_lock guard(probe->lock);
    probe->changed.wait_for(guard, kWait, [&] { return probe->posted; });
  });
  poster.join();  // its wait is bounded
  EXPECT_EQ(outcome.get(), "released");
  std::lock_guard guard(probe->lock);
  EXPECT_FALSE(probe->ran);
  EXPECT_TRUE(probe->dropped);
}

// A close the user asks for reaches the window's handlers and the run callback as a close request
// first; held back, the window stays open and nothing is destroyed.
TYPED_TEST_P(FrameworkConformance, AHeldBackCloseRequestKeepsTheWindow) {
  TypeParam harness;
  AppRun run;
  std::mutex lock;
  std::vector<std::string> heard;
  std::atomic<bool> hold{true};
  auto seen = [&] {
    std::lock_guard guard(lock);
    return heard;
  };
  run_app(
      harness, [&](Builder&) {},
      [&](framework::App& app) {
        auto main = open_window(app, "main", "a.html");
        ASSERT_TRUE(harness.wait_page("main", page_url("a.html")));
        ASSERT_TRUE(main.on_window_event([&](const framework::WindowEvent& e) {
          std::lock_guard guard(lock);
          if (e.kind == framework::WindowEventKind::close_requested) {
            heard.push_back("close requested");
            if (hold) e.hold_close();
          }
          if (e.kind == framework::WindowEventKind::destroyed) heard.push_back("destroyed");
        }));
        harness.request_close("main");
        ASSERT_TRUE(eventually([&] { return !seen().empty(); }, kWait));
        // The request was answered on the loop before this question reaches it.
        EXPECT_EQ(main.is_visible().value_or(false), true);
        EXPECT_TRUE(app.get_window("main"));
        EXPECT_EQ(seen(), (std::vector<std::string>{"close requested"}));

        hold = false;
        harness.request_close("main");
        ASSERT_TRUE(eventually([&] { return seen().size() == 3; }, kWait));
        EXPECT_EQ(seen(),
                  (std::vector<std::string>{"close requested", "close requested", "destroyed"}));
        EXPECT_TRUE(eventually([&] { return !app.get_window("main"); }, kWait));
      },
      run);
  std::lock_guard guard(run.lock);
  int requests = 0;
  for (const auto& e : run.events) {
    if (e.kind == framework::RunEventKind::window_event &&
        e.window.kind == framework::WindowEventKind::close_requested)
      ++requests;
  }
  EXPECT_EQ(requests, 2) << "the run callback hears each request too";
}

// A page-load handler hears its own window's loads, on the loop thread, and goes with the window.
TYPED_TEST_P(FrameworkConformance, PageLoadHandlersHearTheirOwnWindowOnly) {
  TypeParam harness;
  AppRun run;
  Heard heard;
  const auto finished = finished_loads();
  auto loads = [&] { return heard.lines(); };
  const std::string a = page_url("a.html"), b = page_url("b.html");
  run_app(
      harness, nullptr,
      [&](framework::App& app) {
        auto main = open_window(app, "main", "a.html");
        auto second = open_window(app, "second", "a.html");
        ASSERT_TRUE(harness.wait_page("main", a));
        ASSERT_TRUE(harness.wait_page("second", a));
        ASSERT_TRUE(main.on_page_load(heard.handler(app, "main's", finished)));
        ASSERT_TRUE(main.navigate(b));
        ASSERT_TRUE(eventually([&] { return loads().size() == 1; }, kWait));
        EXPECT_EQ(loads(), (std::vector<std::string>{"main's main " + b}));

        ASSERT_TRUE(main.close());
        ASSERT_TRUE(eventually([&] { return !app.get_window("main"); }, kWait));
        auto rebuilt = open_window(app, "main", "a.html");
        ASSERT_TRUE(harness.wait_page("main", a));
        ASSERT_TRUE(second.navigate(b));
        ASSERT_TRUE(harness.wait_page("second", b));
        ASSERT_TRUE(rebuilt.on_page_load(heard.handler(app, "new", finished)));
        ASSERT_TRUE(rebuilt.navigate(b));
        ASSERT_TRUE(eventually([&] { return loads().size() == 2; }, kWait));
        EXPECT_EQ(loads(), (std::vector<std::string>{"main's main " + b, "new main " + b}));
        EXPECT_FALSE(app.get_window("third").has_value());
        EXPECT_FALSE(
            framework::Window(&app, "third").on_page_load(heard.handler(app, "none", finished)));
      },
      run);
  EXPECT_FALSE(heard.off_loop());
}

TYPED_TEST_P(FrameworkConformance, ABuildTimePageLoadHandlerHearsTheFirstLoad) {
  TypeParam harness;
  AppRun run;
  Heard heard;
  const auto finished = finished_loads();
  const std::string a = page_url("a.html"), b = page_url("b.html");
  run_app(
      harness, nullptr,
      [&](framework::App& app) {
        auto options = window_options("main", "a.html");
        options.page_load_handler = heard.handler(app, "built", finished);
        auto main = app.create_window(options);
        ASSERT_TRUE(main) << main.error();
        ASSERT_TRUE(eventually([&] { return heard.lines().size() == 1; }, kWait));
        ASSERT_TRUE(main->navigate(b));
        ASSERT_TRUE(eventually([&] { return heard.lines().size() == 2; }, kWait));
        EXPECT_EQ(heard.lines(), (std::vector<std::string>{"built main " + a, "built main " + b}));
        // A window built again under the label starts without it.
        ASSERT_TRUE(main->close());
        ASSERT_TRUE(eventually([&] { return !app.get_window("main"); }, kWait));
        auto rebuilt = open_window(app, "main", "a.html");
        ASSERT_TRUE(harness.wait_page("main", a));
        EXPECT_EQ(heard.lines().size(), 2u);
      },
      run);
  EXPECT_FALSE(heard.off_loop());
}

TYPED_TEST_P(FrameworkConformance, ANativeWindowHookRunsLaterOnTheLoop) {
  TypeParam harness;
  AppRun run;
  Heard heard;
  run_app(
      harness, nullptr,
      [&](framework::App& app) {
        auto main = open_window(app, "main", "a.html");
        ASSERT_TRUE(harness.wait_page("main", page_url("a.html")));
        ASSERT_TRUE(main.with_native_window([&](framework::NativeWindow* native) {
          framework::NativeView* view = native ? native->content_view() : nullptr;
          framework::NativeLayer* layer = view ? view->layer() : nullptr;
          if (view) view->set_wants_layer(true);
          if (layer) {
            layer->set_corner_radius(16);
            layer->set_masks_to_bounds(true);
          }
          auto word = [](const void* p) { return p ? std::string("true") : std::string("false"); };
          heard.add(app,
                    "window " + word(native) + " view " + word(view) + " layer " + word(layer));
        }));
        ASSERT_TRUE(eventually([&] { return heard.lines().size() == 1; }, kWait));
        EXPECT_EQ(heard.lines(), std::vector<std::string>{"window true view true layer true"});
        ASSERT_TRUE(main.close());
        ASSERT_TRUE(eventually([&] { return !app.get_window("main"); }, kWait));
        EXPECT_FALSE(main.with_native_window([](framework::NativeWindow*) {}));
      },
      run);
  EXPECT_FALSE(heard.off_loop());
}

REGISTER_TYPED_TEST_SUITE_P(FrameworkConformance, WindowsByLabelShowHideFocusAndClose,
                            NavigateAndTheCurrentUrl, CommandsRoundTripJsonAnswerOnceAndRefuse,
                            EventsReachThePagesThatListen, RunEventsComeInOrder,
                            BlockingSchemeAnswersPageRequests, MinimiseAndMaximiseFollowTheOptions,
                            TheBackgroundColourPaintsTheWindow, AlwaysOnTopAtRunTime,
                            PrimaryMonitorIsWhatTheSystemReports, MonitorsAndTheCursorAreTheSystems,
                            WindowFlagsReachTheWindowSystem, WindowHandlersHearTheirOwnWindowOnly,
                            ArgumentsNestedPastTheLimitAreRefused, ATaskPostedAfterQuitIsDropped,
                            AHeldBackCloseRequestKeepsTheWindow,
                            PageLoadHandlersHearTheirOwnWindowOnly,
                            ABuildTimePageLoadHandlerHearsTheFirstLoad,
                            ANativeWindowHookRunsLaterOnTheLoop);

}  // namespace vessa::test::conformance
