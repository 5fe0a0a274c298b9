#include "framework/app.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "app_config/app_config.hpp"
#include "app_config/context.hpp"
#include "framework/sim/sim.hpp"

namespace vessa::framework {
namespace {

using namespace std::chrono_literals;

std::string front_page() {
  return "https://" + std::string(app_config::production_front_host()) + "/io.kestro/";
}

struct Supervisor {
  int services = 2;
};

// The application on the sim backend, its loop on a thread of its own.
class SimApp {
 public:
  explicit SimApp(std::function<void(Builder&)> configure = nullptr,
                  RunCallback callback = nullptr) {
    auto pair = sim::make();
    driver = std::make_unique<sim::Driver>(pair.driver);
    Builder builder(std::move(pair.backend));
    if (configure) configure(builder);
    auto context = app_config::make_context();
    EXPECT_TRUE(context) << context.error();
    auto built = builder.build(std::move(*context));
    EXPECT_TRUE(built) << built.error();
    app = std::move(*built);
    loop = std::thread([this, callback] {
      status = app->run([this, callback](App& a, const RunEvent& e) {
        {
          std::lock_guard lock(mutex);
          seen.push_back(e.kind);
        }
        if (callback) callback(a, e);
      });
    });
    EXPECT_TRUE(driver->wait_running());
  }
  ~SimApp() { stop(); }
  void stop() {
    if (!loop.joinable()) return;
    app->exit(0);
    loop.join();
  }
  std::vector<RunEventKind> kinds() {
    std::lock_guard lock(mutex);
    return seen;
  }
  Window open(const std::string& label, PageUrl url) {
    WindowOptions options;
    options.label = label;
    options.url = std::move(url);
    auto w = app->create_window(options);
    EXPECT_TRUE(w) << w.error();
    return *w;
  }

  std::unique_ptr<sim::Driver> driver;
  std::unique_ptr<App> app;
  std::thread loop;
  int status = -1;
  std::mutex mutex;
  std::vector<RunEventKind> seen;
};

Answer wait(std::future<Answer> f) {
  EXPECT_EQ(f.wait_for(10s), std::future_status::ready);
  return f.get();
}

TEST(FrameworkCommands, AccessCheckHookAndDispatchInOrder) {
  std::vector<std::string> hooked;
  std::mutex m;
  SimApp sim([&](Builder& b) {
    b.command("health", [](const Invocation&) { return Answer(nlohmann::json("vessa-ready")); });
    auto dispatch = b.registered_commands();
    b.invoke_handler([&, dispatch](Invocation inv) {
      {
        std::lock_guard lock(m);
        hooked.push_back(inv.command);
      }
      if (inv.command == "startup_check") {  // the hook may answer on its own
        inv.reject("refused by hook");
        return true;
      }
      return dispatch(std::move(inv));
    });
  });
  sim.open("main", PageUrl::app("offline.html"));
  EXPECT_EQ(wait(sim.driver->invoke("main", "health")), Answer(nlohmann::json("vessa-ready")));
  EXPECT_EQ(wait(sim.driver->invoke("main", "startup_check")),
            Answer(tl::unexpected(nlohmann::json("refused by hook"))));
  // Admitted by the table, unknown to the dispatcher.
  EXPECT_EQ(wait(sim.driver->invoke("main", "app_quit")),
            Answer(tl::unexpected(nlohmann::json("Command app_quit not found"))));
  // Refused by the table: the hook never sees it.
  EXPECT_EQ(wait(sim.driver->invoke("main", "Health")),
            Answer(tl::unexpected(nlohmann::json("Command Health not allowed by ACL"))));
  EXPECT_EQ(wait(sim.driver->invoke("main", "migration_trigger_dev_electron_handover")),
            Answer(tl::unexpected(nlohmann::json(
                "Command migration_trigger_dev_electron_handover not allowed by ACL"))));
  std::lock_guard lock(m);
  EXPECT_EQ(hooked, (std::vector<std::string>{"health", "startup_check", "app_quit"}));
}

TEST(FrameworkCommands, CallsAreJudgedByTheFrameThatMadeThem) {
  std::atomic<int> ran{0};
  SimApp sim([&](Builder& b) {
    b.command("health", [&](const Invocation&) {
      ++ran;
      return Answer(nlohmann::json("vessa-ready"));
    });
  });
  sim.open("main", PageUrl::remote(front_page()));
  EXPECT_TRUE(wait(sim.driver->invoke("main", "health")).has_value());
  // A foreign frame inside the front page.
  auto foreign = wait(sim.driver->invoke("main", "health", {}, "https://ads.example/frame.html"));
  EXPECT_EQ(foreign, Answer(tl::unexpected(nlohmann::json("Command health not allowed by ACL"))));
  // A built-in page framed inside the front is local, but "main" is judged as before.
  EXPECT_EQ(ran.load(), 1);
  // After the window navigates away from the front, its calls are refused.
  sim.driver->set_url("main", "https://elsewhere.example/");
  EXPECT_FALSE(wait(sim.driver->invoke("main", "health")).has_value());
  EXPECT_EQ(ran.load(), 1);
}

TEST(FrameworkCommands, AsyncCommandsAnswerExactlyOnceAlsoWhenTheyThrow) {
  SimApp sim([&](Builder& b) {
    b.async_command("report", [](const Invocation& inv) {
      inv.resolve("early");                   // answered from the body…
      return Answer(nlohmann::json("late"));  // …so the return value is ignored
    });
    b.async_command("query",
                    [](const Invocation&) -> Answer { throw std::runtime_error("disk on fire"); });
    b.async_command("download", [](const Invocation& inv) {
      return Answer(inv.args.value("url", nlohmann::json()));
    });
    b.command("unzip",
              [](const Invocation&) -> Answer { throw std::runtime_error("sync body failed"); });
  });
  sim.open("main", PageUrl::app("index.html"));
  EXPECT_EQ(wait(sim.driver->invoke("main", "report")), Answer(nlohmann::json("early")));
  auto thrown = wait(sim.driver->invoke("main", "query"));
  ASSERT_FALSE(thrown.has_value());
  EXPECT_NE(thrown.error().get<std::string>().find("disk on fire"), std::string::npos);
  EXPECT_EQ(wait(sim.driver->invoke("main", "download", {{"url", "u"}})),
            Answer(nlohmann::json("u")));
  auto sync_thrown = wait(sim.driver->invoke("main", "unzip"));
  ASSERT_FALSE(sync_thrown.has_value());
  EXPECT_NE(sync_thrown.error().get<std::string>().find("sync body failed"), std::string::npos);
  // A hook that drops an invocation without answering still answers the page.
}

TEST(FrameworkCommands, DroppedInvocationStillAnswers) {
  SimApp sim([&](Builder& b) { b.invoke_handler([](Invocation) { return true; }); });
  sim.open("main", PageUrl::app("index.html"));
  auto answer = wait(sim.driver->invoke("main", "health"));
  EXPECT_FALSE(answer.has_value());
}

TEST(FrameworkCommands, FrameworkCommandsEventsDragAndNotificationQuery) {
  SimApp sim;
  sim.open("docked-icon", PageUrl::app("docked-icon.html"));
  sim.open("main", PageUrl::app("index.html"));
  EXPECT_TRUE(wait(sim.driver->invoke("docked-icon", "plugin:event|listen",
                                      {{"event", "docked-icon:state"}, {"handler", 7}})));
  ASSERT_TRUE(sim.app->emit_to("docked-icon", "docked-icon:state", {{"t", 1}}));
  sim.app->emit("everyone", 1);
  auto events = sim.driver->events("docked-icon");
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].first, "docked-icon:state");
  EXPECT_EQ(events[0].second, nlohmann::json({{"t", 1}}));
  EXPECT_TRUE(
      wait(sim.driver->invoke("main", "plugin:event|emit_to",
                              {{"target", "docked-icon"}, {"event", "x"}, {"payload", 2}})));
  EXPECT_EQ(sim.driver->events("docked-icon").size(), 3u);
  EXPECT_TRUE(wait(sim.driver->invoke("main", "plugin:window|start_dragging")));
  EXPECT_EQ(sim.driver->window("main")->drags, 1);
  EXPECT_FALSE(wait(sim.driver->invoke("docked-icon", "plugin:window|start_dragging")));
  EXPECT_EQ(wait(sim.driver->invoke("main", "plugin:notification|is_permission_granted")),
            Answer(nlohmann::json(true)));
  // Granted by the default set but not built: not found. Path-taking ones stay refused.
  EXPECT_EQ(wait(sim.driver->invoke("main", "plugin:app|version")),
            Answer(tl::unexpected(nlohmann::json("Command plugin:app|version not found"))));
  EXPECT_EQ(
      wait(sim.driver->invoke("main", "plugin:image|from_path", {{"path", "/etc/passwd"}})),
      Answer(tl::unexpected(nlohmann::json("Command plugin:image|from_path not allowed by ACL"))));
}

TEST(FrameworkCommands, PageMessagesAnswerThroughTheTopFrame) {
  SimApp sim([&](Builder& b) {
    b.command("health", [](const Invocation&) { return Answer(nlohmann::json("vessa-ready")); });
  });
  sim.open("main", PageUrl::app("offline.html"));
  sim.driver->post_page_message("main", R"({"cmd":"health","callback":3,"args":{}})");
  sim.driver->post_page_message("main", R"({"cmd":"health","callback":4,"args":{}})",
                                "https://ads.example/", false);
  sim.driver->post_page_message("main", "not json");
  sim.driver->on_loop([] {});
  sim.driver->on_loop([] {});
  auto evaluated = sim.driver->window("main")->evaluated;
  ASSERT_EQ(evaluated.size(), 1u);
  EXPECT_NE(evaluated[0].find("answer(3,true,\"vessa-ready\")"), std::string::npos);
}

TEST(FrameworkRunEvents, SetupRunsBeforeReadyAndExitRequestsCanBeHeldBack) {
  std::atomic<bool> hold{true};
  std::vector<std::string> order;
  std::mutex m;
  SimApp sim(
      [&](Builder& b) {
        b.setup([&](App& app) -> Status {
          {
            std::lock_guard lock(m);
            order.push_back("setup");
          }
          // Windows can be made from setup, on the loop thread, without deadlock.
          WindowOptions o;
          o.label = "splash";
          o.url = PageUrl::app("splash.html");
          auto w = app.create_window(o);
          if (!w) return fail(w.error());
          return w->show();
        });
      },
      [&](App&, const RunEvent& e) {
        std::lock_guard lock(m);
        if (e.kind == RunEventKind::ready) order.push_back("ready");
        if (e.kind == RunEventKind::exit_requested) {
          order.push_back("exit_requested");
          if (hold && !e.exit_code) e.prevent_exit();
        }
        if (e.kind == RunEventKind::exit) order.push_back("exit");
      });
  sim.driver->request_exit();
  sim.driver->on_loop([] {});
  EXPECT_EQ(sim.driver->window_labels(), std::vector<std::string>{"splash"});
  {
    std::lock_guard lock(m);
    EXPECT_EQ(order, (std::vector<std::string>{"setup", "ready", "exit_requested"}));
  }
  sim.app->exit(0);  // an exit with a code goes through
  sim.loop.join();
  EXPECT_EQ(sim.status, 0);
  std::lock_guard lock(m);
  EXPECT_EQ(order, (std::vector<std::string>{"setup", "ready", "exit_requested", "exit_requested",
                                             "exit"}));
  // Clean-up closed the windows; calls after the loop fail instead of hanging.
  EXPECT_FALSE(sim.app->create_window(WindowOptions{}));
}

TEST(FrameworkWindows, CallsFromAnyThreadReachTheLoopAndFailuresAreReported) {
  SimApp sim;
  auto main = sim.open("main", PageUrl::app("offline.html"));
  EXPECT_EQ(sim.driver->window("main")->url, "vessa://localhost/offline.html");
  std::thread other([&] {
    EXPECT_TRUE(main.hide());
    EXPECT_TRUE(main.navigate(front_page()));
    EXPECT_TRUE(main.eval("1+1"));
  });
  other.join();
  EXPECT_EQ(*main.url(), front_page());
  EXPECT_FALSE(*main.is_visible());
  EXPECT_FALSE(sim.app->create_window([] {
    WindowOptions o;
    o.label = "main";
    return o;
  }()));
  sim.driver->inject({"no display", "navigation refused", "script refused", "url unreadable"});
  EXPECT_EQ(sim.app->create_window(WindowOptions{}).error(), "no display");
  EXPECT_EQ(main.navigate("https://x.example/").error(), "navigation refused");
  EXPECT_EQ(main.eval("x").error(), "script refused");
  EXPECT_EQ(main.url().error(), "url unreadable");
  sim.driver->inject({});
  sim.driver->user_close("main");
  EXPECT_FALSE(sim.app->get_window("main"));
  EXPECT_FALSE(main.show());
  auto kinds = sim.kinds();
  EXPECT_NE(std::find(kinds.begin(), kinds.end(), RunEventKind::window_event), kinds.end());
  EXPECT_NE(std::find(kinds.begin(), kinds.end(), RunEventKind::page_load), kinds.end());
}

TEST(FrameworkState, RegistryTexts) {
  StateRegistry states;
  states.manage(std::make_shared<Supervisor>());
  EXPECT_EQ(states.try_get<Supervisor>()->services, 2);
  try {
    states.manage(std::make_shared<Supervisor>());
    FAIL() << "a second registration must stop";
  } catch (const std::logic_error& e) {
    EXPECT_EQ(std::string(e.what()),
              "state for type 'vessa::framework::(anonymous namespace)::Supervisor' is already "
              "being managed");
  }
  auto missing = states.get_for<int>("state", "service_status");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(),
            "state not managed for field `state` on command `service_status`. You must call "
            "`.manage()` before using "
            "this command");
}

TEST(FrameworkServices, PluginsAreConfiguredAndSecondLaunchesHandOver) {
  std::vector<std::string> shortcut_events;
  SimApp sim([&](Builder& b) {
    Plugins p;
    p.autostart_args = {"--autostart"};
    p.deep_link_schemes = {"kestro-vessa"};
    p.global_shortcut_handler = [&](const std::string& s, GlobalShortcuts::State st) {
      shortcut_events.push_back(s + (st == GlobalShortcuts::State::pressed ? "+" : "-"));
    };
    b.plugins(p);
  });
  auto services = sim.app->services();
  EXPECT_EQ(sim.driver->autostart_args(), std::vector<std::string>{"--autostart"});
  ASSERT_TRUE(services.autostart->enable());
  EXPECT_TRUE(sim.driver->autostart_enabled());
  ASSERT_TRUE(services.global_shortcuts->register_shortcut("Alt+Space"));
  EXPECT_FALSE(services.global_shortcuts->register_shortcut("Alt+Space"));
  sim.driver->trigger_shortcut("Alt+Space");
  EXPECT_EQ(shortcut_events, (std::vector<std::string>{"Alt+Space+", "Alt+Space-"}));
  std::vector<std::string> handed;
  ASSERT_TRUE(*services.single_instance->claim("io.kestro.vessa", {"a"}, "/",
                                               [&](auto args, auto) { handed = args; }));
  auto second = sim::make();
  EXPECT_FALSE(*second.backend->services().single_instance->claim("io.kestro.vessa", {"b", "--x"},
                                                                  "/tmp", nullptr));
  EXPECT_EQ(handed, (std::vector<std::string>{"b", "--x"}));
  ASSERT_TRUE(services.notifications->show({"t", "b", std::nullopt}));
  EXPECT_EQ(sim.driver->notifications().size(), 1u);
  ASSERT_TRUE(
      sim.app->set_tray({"main", "Kestro", "", true, true, {{"quit", "Quit", true, false}}}));
  sim.driver->choose_tray_item("quit");
  auto kinds = sim.kinds();
  EXPECT_NE(std::find(kinds.begin(), kinds.end(), RunEventKind::tray_menu), kinds.end());
}

}  // namespace
}  // namespace vessa::framework
