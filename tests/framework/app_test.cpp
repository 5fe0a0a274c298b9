/*
 * Drives the application framework from the outside on the simulated backend and checks what
 * pages, windows and run callbacks get to see. In most tests the fixture builds an app, runs its
 * loop on a second thread and hands the test a driver. The test thread then plays the page, the
 * user and the window system through that driver, and reads back the scripts, events and windows
 * it recorded. State that handlers fill on the loop thread is guarded by a mutex, or read from a
 * task on the loop. Locals that handlers refer to are declared before the fixture, so the loop
 * thread is joined before they are destroyed.
 */
#include "framework/app.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "app_config/app_config.hpp"
#include "app_config/context.hpp"
#include "base/json.hpp"
#include "framework/sim/sim.hpp"
#include "framework/test_commands.hpp"
#include "support/eventually.hpp"
#include "support/monitor.hpp"

namespace vessa::framework {
namespace {

using namespace std::chrono_literals;

// The URL ends in a slash, so a test can append a name, as in front_page() + "next", and still be
// on the same host and below the same path.
std::string front_page() {
  return "https://" + std::string(app_config::production_front_host()) + "/io.kestro/";
}

// Registered as a state in RegistryTexts, where the expected error spells out this type's full
// name with its namespaces. Renaming or moving it changes that text.
struct Supervisor {
  int services = 2;
};

// The application on the sim backend, its loop on a thread of its own.
class SimApp {
 public:
  // Leaves with the loop already running. The configure function is called here, on the
  // constructing thread and before the build, while the callback is copied into the loop thread
  // and called there.
  explicit SimApp(std::function<void(Builder&)> configure = nullptr,
                  RunCallback callback = nullptr) {
    auto pair = sim::make();
    // The fixture keeps its own driver, because the backend half of the pair is moved into the
    // builder and is out of reach afterwards.
    driver = std::make_unique<sim::Driver>(pair.driver);
    Builder builder(std::move(pair.backend));
    if (configure) configure(builder);
    auto context = app_config::make_context();
    EXPECT_TRUE(context) << context.error();
    auto built = builder.build(std::move(*context));
    EXPECT_TRUE(built) << built.error();
    app = std::move(*built);
    // Started in the constructor body, not in an initialiser: the thread uses mutex and seen,
    // which are declared after loop and would not exist yet.
    loop = std::thread([this, callback] {
      status = app->run([this, callback](App& a, const RunEvent& e) {
        {
          // The lock covers the record alone and is gone before the callback runs, so a callback
          // may take its own time or locks without blocking kinds().
          std::lock_guard lock(mutex);
          seen.push_back(e.kind);
        }
        if (callback) callback(a, e);
      });
    });
    // Tests call the app and the driver straight after construction, so the constructor holds
    // until the driver reports the loop running.
    EXPECT_TRUE(driver->wait_running());
  }
  // The thread must be joined before the members go: it uses them through this, and destroying a
  // joinable std::thread ends the process.
  ~SimApp() { stop(); }
  // Can be called again, and after a test has joined the loop itself: a thread that is no longer
  // joinable makes it return at once.
  void stop() {
    if (!loop.joinable()) return;
    // The exit carries a code, so it also gets past callbacks that hold back exits without one. It
    // has to come before the join, which would otherwise wait for a loop that nobody ended.
    app->exit(0);
    loop.join();
  }
  // Returns a copy taken under the lock, so the caller can search it while the loop goes on
  // recording.
  std::vector<RunEventKind> kinds() {
    std::lock_guard lock(mutex);
    return seen;
  }
  // Called from the test thread, so the creation has to reach the loop thread and come back with
  // its result.
  Window open(const std::string& label, PageUrl url) {
    WindowOptions options;
    options.label = label;
    options.url = std::move(url);
    auto w = app->create_window(options);
    EXPECT_TRUE(w) << w.error();
    return *w;
  }

  // Declared before app and therefore destroyed after it: the application goes while the driver
  // still exists.
  std::unique_ptr<sim::Driver> driver;
  std::unique_ptr<App> app;
  std::thread loop;
  // Written by the loop thread when run() returns, so it is read only after a join. Until then it
  // stays -1, which tells "not ended" from an exit with 0.
  int status = -1;
  // Guards seen, which the loop thread appends to while a test may be reading.
  std::mutex mutex;
  std::vector<RunEventKind> seen;
};

// Takes the future by value because get() can be called only once. The bounded wait turns an
// answer that never comes into a reported failure.
Answer wait(std::future<Answer> f) {
  EXPECT_EQ(f.wait_for(vessa::test::kHangGuard), std::future_status::ready);
  return f.get();
}

TEST(FrameworkCommands, AccessCheckHookAndDispatchInOrder) {
  // Declared before sim, as is its mutex: the fixture's destructor joins the loop thread first, so
  // the hook cannot write to a vector that is gone.
  std::vector<std::string> hooked;
  std::mutex m;
  SimApp sim([&](Builder& b) {
    auto dispatch =
        test::TestCommands()
            .sync("health",
                  [](const AdmittedCall&) { return Answer(nlohmann::json("vessa-ready")); })
            .handler();
    // The dispatcher is captured by copy, since the local it comes from ends when this configure
    // function returns. The vector and mutex belong to the test body and may be captured by
    // reference.
    b.invoke_handler([&, dispatch](AdmittedCall inv) {
      {
        // Released before the call is answered or dispatched, so the lock is never held while a
        // command body runs.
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
  // Goes the whole way: admitted by the table, noted by the hook, answered by the dispatcher.
  EXPECT_EQ(wait(sim.driver->invoke("main", "health")), Answer(nlohmann::json("vessa-ready")));
  EXPECT_EQ(wait(sim.driver->invoke("main", "startup_check")),
            Answer(tl::unexpected(nlohmann::json("refused by hook"))));
  // Admitted by the table, unknown to the dispatcher.
  EXPECT_EQ(wait(sim.driver->invoke("main", "app_quit")),
            Answer(tl::unexpected(nlohmann::json("Command app_quit not found"))));
  // Refused by the table: the hook never sees it.
  EXPECT_EQ(wait(sim.driver->invoke("main", "Health")),
            Answer(tl::unexpected(nlohmann::json("Command Health not allowed by ACL"))));
  // Like "Health" above, which differs from the admitted "health" by one capital letter, this name
  // is turned away by the table with the table's own text.
  EXPECT_EQ(wait(sim.driver->invoke("main", "migration_trigger_dev_electron_handover")),
            Answer(tl::unexpected(nlohmann::json(
                "Command migration_trigger_dev_electron_handover not allowed by ACL"))));
  std::lock_guard lock(m);
  // Five calls were made and three are noted; the two refused by the table are missing. The order
  // is fixed because each call was awaited before the next was sent.
  EXPECT_EQ(hooked, (std::vector<std::string>{"health", "startup_check", "app_quit"}));
}

// A "health" command that counts its runs.
std::function<void(Builder&)> counted_health(std::atomic<int>& ran) {
  // The returned function and the command it installs keep a reference to the counter, so the
  // counter has to outlive the SimApp it configures.
  return [&ran](Builder& b) {
    test::TestCommands()
        .sync("health",
              [&ran](const AdmittedCall&) {
                ++ran;
                return Answer(nlohmann::json("vessa-ready"));
              })
        .install(b);
  };
}

TEST(FrameworkCommands, CallsAreJudgedByTheFrameThatMadeThem) {
  std::atomic<int> ran{0};
  SimApp sim(counted_health(ran));
  sim.open("main", PageUrl::remote(front_page()));
  // The window shows the front page and the call comes from that page, so it is admitted. This is
  // the one run the counter will show.
  EXPECT_TRUE(wait(sim.driver->invoke("main", "health")).has_value());
  // A foreign frame inside the front page.
  auto foreign = wait(sim.driver->invoke("main", "health", {}, "https://ads.example/frame.html"));
  // The refusal comes from the table although the window itself still shows the front page: the
  // fifth of the call's inputs, the frame's own URL, decides.
  EXPECT_EQ(foreign, Answer(tl::unexpected(nlohmann::json("Command health not allowed by ACL"))));
  // A built-in page framed inside the front is local, but "main" is judged as before.
  EXPECT_EQ(ran.load(), 1);
  // After the window navigates away from the front, its calls are refused.
  sim.driver->set_url("main", "https://elsewhere.example/");
  // Same window label and same command as the first call; only the URL has changed.
  EXPECT_FALSE(wait(sim.driver->invoke("main", "health")).has_value());
  // Still 1, so the refused calls were stopped before the command body and not merely answered
  // with an error after it ran.
  EXPECT_EQ(ran.load(), 1);
}

TEST(FrameworkCommands, AsyncCommandsAnswerExactlyOnceAlsoWhenTheyThrow) {
  SimApp sim([&](Builder& b) {
    test::TestCommands()
        .async("report",
               [](const AdmittedCall& inv) {
                 // The first answer wins. The caller gets "early", and the "late" returned below
                 // must not produce a second answer.
                 inv.resolve("early");                   // answered from the body…
                 return Answer(nlohmann::json("late"));  // …so the return value is ignored
               })
        .async("query",
               [](const AdmittedCall&) -> Answer { throw std::runtime_error("disk on fire"); })
        .async(
            "download",
            [](const AdmittedCall& inv) { return Answer(inv.args.value("url", nlohmann::json())); })
        .sync("unzip",
              [](const AdmittedCall&) -> Answer { throw std::runtime_error("sync body failed"); })
        .install(b);
  });
  sim.open("main", PageUrl::app("index.html"));
  EXPECT_EQ(wait(sim.driver->invoke("main", "report")), Answer(nlohmann::json("early")));
  // The exception leaves the body on its way to the framework, which has to turn it into an error
  // answer; otherwise the page would wait for ever.
  auto thrown = wait(sim.driver->invoke("main", "query"));
  ASSERT_FALSE(thrown.has_value());
  // Searched for, not compared whole: the test asks that the exception's text is in the answer and
  // leaves the words around it open.
  EXPECT_NE(thrown.error().get<std::string>().find("disk on fire"), std::string::npos);
  // The body hands back its own "url" argument, with a JSON null as the fallback if it is missing,
  // so the answer "u" shows that arguments reach an async command.
  EXPECT_EQ(wait(sim.driver->invoke("main", "download", {{"url", "u"}})),
            Answer(nlohmann::json("u")));
  // The same rule for a synchronous body: a throw becomes an error answer and does not escape into
  // the loop.
  auto sync_thrown = wait(sim.driver->invoke("main", "unzip"));
  ASSERT_FALSE(sync_thrown.has_value());
  EXPECT_NE(sync_thrown.error().get<std::string>().find("sync body failed"), std::string::npos);
  // A hook that drops an invocation without answering still answers the page.
}

TEST(FrameworkCommands, ADroppedCallStillAnswers) {
  // Returning true claims the call as handled, yet the call object is destroyed unanswered when
  // the lambda returns. The page must get an error then, not silence.
  SimApp sim([&](Builder& b) { b.invoke_handler([](AdmittedCall) { return true; }); });
  sim.open("main", PageUrl::app("index.html"));
  auto answer = wait(sim.driver->invoke("main", "health"));
  EXPECT_FALSE(answer.has_value());
}

TEST(FrameworkCommands, FrameworkCommandsEventsDragAndNotificationQuery) {
  SimApp sim;
  sim.open("docked-icon", PageUrl::app("docked-icon.html"));
  sim.open("main", PageUrl::app("index.html"));
  // The listen has to be admitted and answered before the first emit, since an event sent earlier
  // would not be delivered.
  EXPECT_TRUE(wait(sim.driver->invoke("docked-icon", "plugin:event|listen",
                                      {{"event", "docked-icon:state"}, {"handler", 7}})));
  ASSERT_TRUE(sim.app->emit_to("docked-icon", "docked-icon:state", {{"t", 1}}));
  (void)sim.app->emit("docked-icon:state", 1);
  auto events = sim.driver->events("docked-icon");
  // One from emit_to with {"t":1} and one from the broadcast emit with 1, in the order they were
  // sent.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].first, "docked-icon:state");
  EXPECT_EQ(events[0].second, nlohmann::json({{"t", 1}}));
  // The shell's own event is the shell's to raise: another page's emit of it is refused.
  EXPECT_EQ(
      wait(sim.driver->invoke(
          "main", "plugin:event|emit_to",
          {{"target", "docked-icon"}, {"event", "docked-icon:state"}, {"payload", 2}})),
      Answer(tl::unexpected(nlohmann::json(
          "the event docked-icon:state is raised only by the shell: a page cannot emit it"))));
  // Still two: the refused emit did not reach the window that listens for the event.
  EXPECT_EQ(sim.driver->events("docked-icon").size(), 2u);
  // A page's own event goes to the window it names.
  EXPECT_TRUE(wait(sim.driver->invoke("docked-icon", "plugin:event|listen",
                                      {{"event", "page:state"}, {"handler", 8}})));
  EXPECT_TRUE(wait(
      sim.driver->invoke("main", "plugin:event|emit_to",
                         {{"target", "docked-icon"}, {"event", "page:state"}, {"payload", 2}})));
  // The third is the page's own event. It arrives because its name is not the shell's and the
  // target has listened for it.
  EXPECT_EQ(sim.driver->events("docked-icon").size(), 3u);
  EXPECT_TRUE(wait(sim.driver->invoke("main", "plugin:window|start_dragging")));
  EXPECT_EQ(sim.driver->window("main")->drags, 1);
  // The same command that just worked in "main" is refused here: permission goes by window as well
  // as by command.
  EXPECT_FALSE(wait(sim.driver->invoke("docked-icon", "plugin:window|start_dragging")));
  EXPECT_EQ(wait(sim.driver->invoke("main", "plugin:notification|is_permission_granted")),
            Answer(nlohmann::json(true)));
}

TEST(FrameworkCommands, GrantedFrameworkCommandsAnswerOrRefuseWithTheirOwnText) {
  SimApp sim;
  sim.open("main", PageUrl::app("index.html"));
  sim.open("splash", PageUrl::app("splash.html"));
  // A reference into the running application, so the expected answers below come from the same
  // context the commands read. It is valid as long as sim is.
  const auto& context = sim.app->context();
  struct Row {
    const char* window;
    std::string command;
    Answer answer;
  };
  // Builds an error answer whose JSON is a plain string, the form in which a page sees a refusal.
  auto refusal = [](std::string text) { return Answer(tl::unexpected(nlohmann::json(text))); };
  const std::vector<Row> rows = {
      {"main", "plugin:app|name", nlohmann::json(context.product_name)},
      {"main", "plugin:app|version", nlohmann::json(context.version)},
      {"splash", "plugin:app|identifier", nlohmann::json(context.identifier)},
      {"main", "plugin:app|bundle_type", nlohmann::json("app")},
      // Granted but refused: they would take a file path from the page. Not the table's text.
      {"main", "plugin:image|from_path",
       refusal("Command plugin:image|from_path is not available to pages: it would take a file "
               "path from the page")},
      {"splash", "plugin:tray|set_temp_dir_path",
       refusal("Command plugin:tray|set_temp_dir_path is not available to pages: it would take a "
               "file path from the page")},
      // Not granted at all: the table's refusal.
      {"main", "plugin:window|close", refusal("Command plugin:window|close not allowed by ACL")},
  };
  // Pins the name as a literal. The rows compare the answer with the context itself, and would
  // pass with a wrong name in both.
  EXPECT_EQ(context.product_name, "KestroVessa");
  for (const auto& row : rows) {
    // Every row is sent the same path argument. The two commands that would read a file are thus
    // refused with a real path in hand, and the others answer as if it were not there.
    EXPECT_EQ(wait(sim.driver->invoke(row.window, row.command, {{"path", "/etc/passwd"}})),
              row.answer)
        << row.window << " " << row.command;
  }
}

// Events are filtered on the native side: a document gets an event only when its own listen for
// that event was admitted, whatever its script does with the page interface's globals.
TEST(FrameworkEvents, OnlyTheDocumentWhoseListenWasAdmittedGetsThePayload) {
  SimApp sim;
  sim.open("main", PageUrl::app("index.html"));
  sim.open("other", PageUrl::app("index.html"));   // no entry admits anything in "other"
  sim.open("silent", PageUrl::app("index.html"));  // admitted, but never listens
  // Answers the listen as the page would see it, so a caller can require either its admission or
  // its refusal.
  auto listen = [&](const std::string& label, const std::string& event, int id) {
    return wait(
        sim.driver->invoke(label, "plugin:event|listen", {{"event", event}, {"handler", id}}));
  };
  ASSERT_TRUE(listen("main", "tick", 1));
  ASSERT_FALSE(listen("other", "tick", 2));
  // "silent" is left alone: it stands for a page that replaced the interface's globals and waits
  // for whatever the shell evaluates into it.
  auto evaluated_mentions = [&](const std::string& label, const std::string& text) {
    auto record = sim.driver->window(label);
    // Looks through every script evaluated in the window, not just delivered events, so a payload
    // that arrived in some other form would be found too.
    for (const auto& script : record->evaluated) {
      if (script.find(text) != std::string::npos) return true;
    }
    return false;
  };
  (void)sim.app->emit("tick", {{"secret", "s-1"}});
  (void)sim.app->emit("tock", {{"secret", "s-2"}});
  // A label without a window is an error, unlike a window that exists but does not listen, which
  // is the case in the next two lines.
  EXPECT_FALSE(sim.app->emit_to("nowhere", "tick", 0));
  // Succeeds although "other" was refused its listen and gets nothing. A true result here does not
  // mean that a page saw the payload.
  ASSERT_TRUE(sim.app->emit_to("other", "tick", {{"secret", "s-3"}}));
  ASSERT_TRUE(sim.app->emit_to("silent", "tick", {{"secret", "s-4"}}));
  // Just s-1: "tock" was sent before "main" listened for it, and s-3 and s-4 were addressed to
  // other windows.
  EXPECT_EQ(sim.driver->events("main"),
            (std::vector<std::pair<std::string, nlohmann::json>>{{"tick", {{"secret", "s-1"}}}}));
  // Tries every secret against both windows, including those addressed directly to them.
  for (const char* label : {"other", "silent"}) {
    for (const char* secret : {"s-1", "s-2", "s-3", "s-4"})
      EXPECT_FALSE(evaluated_mentions(label, secret)) << label << " got " << secret;
  }
  // Unlisten ends delivery; so does a new document in the window: its listens are its own.
  ASSERT_TRUE(
      wait(sim.driver->invoke("main", "plugin:event|listen", {{"event", "tock"}, {"handler", 3}})));
  // The eventId is the same number that was passed as the handler when "main" listened for "tick".
  ASSERT_TRUE(wait(
      sim.driver->invoke("main", "plugin:event|unlisten", {{"event", "tick"}, {"eventId", 1}})));
  (void)sim.app->emit("tick", {{"secret", "s-5"}});
  (void)sim.app->emit("tock", {{"secret", "s-6"}});
  // After the unlisten, s-5 on "tick" must be missing while s-6 on "tock" arrives: ending one
  // listen leaves the window's others alone.
  EXPECT_FALSE(evaluated_mentions("main", "s-5"));
  EXPECT_TRUE(evaluated_mentions("main", "s-6"));
  // A new URL stands for a new document in the same window. The listen for "tock" was made by the
  // old one and must not carry over.
  sim.driver->set_url("main", "vessa://localhost/offline.html");
  (void)sim.app->emit("tock", {{"secret", "s-7"}});
  EXPECT_FALSE(evaluated_mentions("main", "s-7"));
  // Listening again from the new document restores delivery, which shows that s-7 was missing for
  // want of a listen and not because the window had stopped working.
  ASSERT_TRUE(listen("main", "tock", 4));
  (void)sim.app->emit("tock", {{"secret", "s-8"}});
  EXPECT_TRUE(evaluated_mentions("main", "s-8"));
}

// `emit` answers whether the listening pages got the event: a delivery that fails is its answer,
// an event nobody listens to is no failure.
TEST(FrameworkEvents, EmitAnswersAFailedDelivery) {
  SimApp sim;
  sim.open("main", PageUrl::app("index.html"));
  ASSERT_TRUE(
      wait(sim.driver->invoke("main", "plugin:event|listen", {{"event", "tick"}, {"handler", 1}})));
  // The same emit works before the failure is injected, so the error further down can only come
  // from the injection.
  EXPECT_TRUE(sim.app->emit("tick", 1));
  framework::sim::Failures failures;
  failures.evaluation = "the page is gone";
  sim.driver->inject(failures);
  // The page listens for "tick", so delivery means evaluating a script in it, and the injected
  // failure of that step becomes the answer.
  auto failed = sim.app->emit("tick", 2);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "the page is gone");
  // The failure is still injected. The call succeeds because with no listener there is no script
  // to evaluate, so nothing can fail.
  EXPECT_TRUE(sim.app->emit("nobody-listens", 3));
}

// An answer belongs to the document that asked; a later document in the window, which may well
// use the same callback number, never receives it.
TEST(FrameworkCommands, AnAnswerNeverReachesALaterDocument) {
  std::mutex m;
  std::condition_variable cv;
  std::shared_ptr<Responder> held;
  SimApp sim([&](Builder& b) {
    b.invoke_handler([&](AdmittedCall inv) {
      std::lock_guard lock(m);
      // Keeping the responder holds the call open after the handler has returned, so the test can
      // pick the moment of the answer.
      held = inv.responder;
      cv.notify_all();
      return true;
    });
  });
  sim.open("main", PageUrl::app("offline.html"));
  // Posted as a raw message with a callback number of its own, because the answer then comes back
  // as a script evaluated in the page, which is what the test inspects.
  sim.driver->post_page_message("main", R"({"cmd":"health","callback":1,"args":{}})");
  {
    std::unique_lock lock(m);
    // The predicate covers both orders: if the handler ran before this wait began, the
    // notification is already past and the condition is simply found true.
    ASSERT_TRUE(cv.wait_for(lock, vessa::test::kHangGuard, [&] { return held != nullptr; }));
  }
  // The document that asked is replaced while its call is still open.
  sim.driver->set_url("main", "vessa://localhost/index.html");
  held->answer(Answer(nlohmann::json("for the old document")));
  // An empty task used as a barrier: anything the answer queued on the loop has had its turn
  // before the record is read.
  sim.driver->on_loop([] {});
  // The window is alive and could have run the script, so an empty record means the answer was
  // dropped for its document.
  EXPECT_EQ(sim.driver->window("main")->evaluated, std::vector<std::string>{});
  // The document that asks gets its answer.
  held.reset();
  // The same callback number as before, so the number cannot tell the two calls apart. The reset
  // above is needed because the wait below would otherwise be satisfied at once by the old
  // responder.
  sim.driver->post_page_message("main", R"({"cmd":"health","callback":1,"args":{}})");
  {
    std::unique_lock lock(m);
    ASSERT_TRUE(cv.wait_for(lock, vessa::test::kHangGuard, [&] { return held != nullptr; }));
  }
  held->answer(Answer(nlohmann::json("for this document")));
  sim.driver->on_loop([] {});
  auto evaluated = sim.driver->window("main")->evaluated;
  ASSERT_EQ(evaluated.size(), 1u);
  EXPECT_NE(evaluated[0].find("for this document"), std::string::npos);
}

// The guard and the window gates read the calling document's URL from the invocation: the URL the
// call was judged by, not whatever the window shows by the time a gate looks.
TEST(FrameworkCommands, TheAdmittedCallCarriesTheCallingDocumentsUrl) {
  std::mutex m;
  std::vector<std::string> urls;
  SimApp sim([&](Builder& b) {
    b.invoke_handler([&](AdmittedCall inv) {
      std::lock_guard lock(m);
      const auto& page = inv.window.page;
      // The page has three cases: no page at all, a page whose URL could not be read, and a URL.
      // The first two are noted as texts, so they would show up in the comparison below.
      if (!page) {
        urls.push_back("no page");
      } else {
        urls.push_back(*page ? (*page)->href() : "error: " + page->error());
      }
      // Answers with a JSON null. The callers below test whether there is a value and not what it
      // is, so null counts as success.
      inv.resolve(nullptr);
      return true;
    });
  });
  sim.open("main", PageUrl::remote(front_page()));
  ASSERT_TRUE(wait(sim.driver->invoke("main", "health")));
  // The call names its own document while the window still shows the front page. The second entry
  // must be that document's URL, not the window's.
  ASSERT_TRUE(wait(sim.driver->invoke("main", "health", {}, "vessa://localhost/index.html")));
  // Only a navigation of the window itself; the next call gives no URL and so is judged by the new
  // one.
  sim.driver->set_url("main", front_page() + "next");
  ASSERT_TRUE(wait(sim.driver->invoke("main", "health")));
  std::lock_guard lock(m);
  EXPECT_EQ(urls, (std::vector<std::string>{front_page(), "vessa://localhost/index.html",
                                            front_page() + "next"}));
}

TEST(FrameworkCommands, PageMessagesAnswerThroughTheTopFrame) {
  SimApp sim([&](Builder& b) {
    test::TestCommands()
        .sync("health", [](const AdmittedCall&) { return Answer(nlohmann::json("vessa-ready")); })
        .install(b);
  });
  sim.open("main", PageUrl::app("offline.html"));
  sim.driver->post_page_message("main", R"({"cmd":"health","callback":3,"args":{}})");
  // The same command from a foreign frame, with a different callback number so that an answer to
  // it could be told from the first.
  sim.driver->post_page_message("main", R"({"cmd":"health","callback":4,"args":{}})",
                                "https://ads.example/", false);
  sim.driver->post_page_message("main", "not json");
  // Two rounds of the loop, because handling a message can itself queue the answer behind the
  // first barrier.
  sim.driver->on_loop([] {});
  sim.driver->on_loop([] {});
  auto evaluated = sim.driver->window("main")->evaluated;
  // Three messages, one script: neither the foreign frame's call nor the text that is not JSON
  // leaves anything in the top frame.
  ASSERT_EQ(evaluated.size(), 1u);
  EXPECT_NE(evaluated[0].find("answer(3,true,\"vessa-ready\")"), std::string::npos);
}

// A message too deep to read is answered with the refusal by its callback, and runs nothing.
TEST(FrameworkCommands, APageMessageNestedPastTheLimitIsAnsweredWithTheRefusal) {
  std::atomic<int> ran{0};
  SimApp sim(counted_health(ran));
  sim.open("main", PageUrl::app("offline.html"));
  // One level more than allowed. With the 128 levels named in the expected text, that is 129
  // arrays inside the message's own object. The brackets are balanced, so depth is the only thing
  // wrong.
  const std::size_t past = base::json::kMaxNesting + 1;
  sim.driver->post_page_message("main", R"({"cmd":"health","callback":5,"args":)" +
                                            std::string(past, '[') + std::string(past, ']') + "}");
  sim.driver->on_loop([] {});
  sim.driver->on_loop([] {});
  auto evaluated = sim.driver->window("main")->evaluated;
  ASSERT_EQ(evaluated.size(), 1u);
  EXPECT_NE(evaluated[0].find(R"(answer(5,false,"JSON nested deeper than 128 levels"))"),
            std::string::npos)
      << evaluated[0];
  // The command itself is admitted for this window, so a zero here means the refusal came before
  // the call was made.
  EXPECT_EQ(ran.load(), 0);
}

TEST(FrameworkRunEvents, SetupRunsBeforeReadyAndExitRequestsCanBeHeldBack) {
  // Read by the run callback on the loop thread, hence atomic.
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
          // A window that cannot be made fails the setup and with it the whole start, so the test
          // would not get as far as "ready".
          if (!w) return fail(w.error());
          return w->show();
        });
      },
      [&](App&, const RunEvent& e) {
        std::lock_guard lock(m);
        if (e.kind == RunEventKind::ready) order.push_back("ready");
        if (e.kind == RunEventKind::exit_requested) {
          order.push_back("exit_requested");
          // Holds back only exits that carry no code. The later exit(0) has one and passes, as
          // does the exit the fixture's stop() would send.
          if (hold && !e.exit_code) e.prevent_exit();
        }
        if (e.kind == RunEventKind::exit) order.push_back("exit");
      });
  sim.driver->request_exit();
  sim.driver->on_loop([] {});
  // The splash window made in setup is still there, so the exit that was held back did not start
  // the clean-up.
  EXPECT_EQ(sim.driver->window_labels(), std::vector<std::string>{"splash"});
  {
    // Scoped so that the lock is released before exit(0). The run callback takes the same mutex,
    // and holding it across the join would leave both threads waiting.
    std::lock_guard lock(m);
    EXPECT_EQ(order, (std::vector<std::string>{"setup", "ready", "exit_requested"}));
  }
  sim.app->exit(0);  // an exit with a code goes through
  // Joined here and not by the fixture, because the status can be read only once the loop thread
  // has finished. The destructor then finds nothing left to join.
  sim.loop.join();
  EXPECT_EQ(sim.status, 0);
  std::lock_guard lock(m);
  // "exit_requested" is there twice: once for the request that was held back, once for the exit
  // with a code that led to "exit".
  EXPECT_EQ(order, (std::vector<std::string>{"setup", "ready", "exit_requested", "exit_requested",
                                             "exit"}));
  // Clean-up closed the windows; calls after the loop fail instead of hanging.
  EXPECT_FALSE(sim.app->create_window(WindowOptions{}));
}

// While an exit is held back a second launch still hands its arguments over; once one goes
// through the single instance is given up, so a launch from then on (the Exit event, the time
// the caller still waits for its jobs) starts as the primary of its own. The loop-end hook runs
// after the clean-up.
TEST(FrameworkRunEvents, AnExitThatGoesThroughGivesTheSingleInstanceUpBeforeExit) {
  std::mutex m;
  std::vector<std::string> order;
  // Takes the lock only after its argument has been worked out, so a note made while launch() is
  // running, as on a handover, does not deadlock.
  auto note = [&](std::string step) {
    std::lock_guard lock(m);
    order.push_back(std::move(step));
  };
  // Plays a second process: a fresh backend claims the same identifier, and true means it became
  // the primary. That backend lives only for the call, and "after" is expected to be primary again
  // although "late" was one before it.
  auto launch = [](const std::string& identifier, const std::string& arg) {
    auto other = sim::make();
    auto claimed =
        other.backend->services().single_instance->claim(identifier, {arg}, "/", nullptr);
    EXPECT_TRUE(claimed) << claimed.error();
    // A failed claim also reads as "handed over", but the expectation above has by then reported
    // it with its error.
    return claimed && *claimed ? "primary" : "handed over";
  };
  // Empty while the app is built and filled in right after. The run callback reads it only at
  // Exit, which comes after the exit(0) further down.
  std::string identifier;
  SimApp sim(
      [&](Builder& b) {
        Plugins p;
        // Runs in the first application when another launch hands over; args.at(0) is the launch's
        // own word, such as "early".
        p.on_second_instance = [&](std::vector<std::string> args, const std::string&) {
          note("received " + args.at(0));
        };
        b.plugins(p);
        // Notes the number of windows. A zero, although "main" was open, shows that the hook runs
        // after the windows were closed.
        b.on_loop_end([&](App& app) {
          note("loop end, windows " + std::to_string(app.window_labels().size()));
        });
      },
      [&](App&, const RunEvent& e) {
        if (e.kind == RunEventKind::exit_requested && !e.exit_code) e.prevent_exit();
        if (e.kind == RunEventKind::exit)
          note(std::string("at Exit ") + launch(identifier, "late"));
      });
  identifier = sim.app->context().identifier;
  sim.open("main", PageUrl::app("index.html"));
  sim.driver->request_exit();  // held back
  sim.driver->on_loop([] {});
  // launch() runs before note() does, so "received early" is recorded ahead of "held handed over":
  // the handover is complete when the claim returns.
  note(std::string("held ") + launch(identifier, "early"));
  sim.app->exit(0);
  sim.loop.join();
  note(std::string("after the loop ") + launch(identifier, "after"));
  std::lock_guard lock(m);
  // "handed over" turns into "primary" between the held exit and the Exit event, which is where
  // the instance must have been given up.
  EXPECT_EQ(order,
            (std::vector<std::string>{"received early", "held handed over", "at Exit primary",
                                      "loop end, windows 0", "after the loop primary"}));
}

// A failed setup ends the loop and answers its status to the caller, which decides how the
// process ends: neither Ready nor Exit is delivered, and what setup opened is closed.
TEST(FrameworkRunEvents, AFailedSetupEndsTheLoopWithItsStatusBeforeReady) {
  // Built by hand without the fixture, which waits for a running loop. Here run() is called on the
  // test's own thread and returns by itself.
  auto pair = sim::make();
  sim::Driver driver = pair.driver;
  Builder builder(std::move(pair.backend));
  builder.setup([](App& app) -> Status {
    WindowOptions o;
    o.label = "splash";
    // The window is opened before setup fails, so there is something for the clean-up to close.
    if (auto w = app.create_window(o); !w) return fail(w.error());
    return fail("no runtime directory");
  });
  auto context = app_config::make_context();
  ASSERT_TRUE(context) << context.error();
  auto built = builder.build(std::move(*context));
  ASSERT_TRUE(built) << built.error();
  std::vector<RunEventKind> seen;
  // Captures just the run, so the message about the failed setup can be compared in full, newline
  // included.
  testing::internal::CaptureStderr();
  int status = (*built)->run([&](App&, const RunEvent& e) { seen.push_back(e.kind); });
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Failed to setup app: no runtime directory\n");
  EXPECT_EQ(status, kSetupFailedStatus);
  // What setup's window did is reported; the loop's own events are not.
  for (auto kind : {RunEventKind::ready, RunEventKind::exit_requested, RunEventKind::exit})
    EXPECT_EQ(std::count(seen.begin(), seen.end(), kind), 0);
  // The splash window was open when setup failed and must be gone when run() returns.
  EXPECT_TRUE(driver.window_labels().empty());
  EXPECT_FALSE((*built)->create_window(WindowOptions{}));  // the loop is gone: no hang
}

TEST(FrameworkWindows, CallsFromAnyThreadReachTheLoopAndFailuresAreReported) {
  SimApp sim;
  auto main = sim.open("main", PageUrl::app("offline.html"));
  EXPECT_EQ(sim.driver->window("main")->url, "vessa://localhost/offline.html");
  // These calls come from a thread that is neither the loop's nor the one that made the window, so
  // they have to find their way to the loop.
  std::thread other([&] {
    EXPECT_TRUE(main.hide());
    EXPECT_TRUE(main.navigate(front_page()));
    EXPECT_TRUE(main.eval("1+1"));
  });
  // Joined first, so the reads below see the results of all three calls.
  other.join();
  EXPECT_EQ(*main.url(), front_page());
  EXPECT_FALSE(*main.is_visible());
  // The label is taken, so a second window under it is refused. The lambda is called on the spot
  // and just fills in the options.
  EXPECT_FALSE(sim.app->create_window([] {
    WindowOptions o;
    o.label = "main";
    return o;
  }()));
  // A separate text for each failure, so the checks below also show that no call reports another
  // one's error.
  sim.driver->inject([] {
    sim::Failures f;
    f.window_creation = "no display";
    f.navigation = "navigation refused";
    f.evaluation = "script refused";
    f.url_read = "url unreadable";
    f.focus_read = "focus unknown";
    return f;
  }());
  EXPECT_EQ(sim.app->create_window(WindowOptions{}).error(), "no display");
  EXPECT_EQ(main.navigate("https://x.example/").error(), "navigation refused");
  EXPECT_EQ(main.eval("x").error(), "script refused");
  EXPECT_EQ(main.url().error(), "url unreadable");
  EXPECT_EQ(main.is_focused().error(), "focus unknown");
  // An empty set lifts every injected failure, so what fails from here on does so because the
  // window is gone.
  sim.driver->inject({});
  sim.driver->user_close("main");
  EXPECT_FALSE(sim.app->get_window("main"));
  // The handle outlives its window. A call through it then fails and does not act on anything.
  EXPECT_FALSE(main.show());
  auto kinds = sim.kinds();
  EXPECT_NE(std::find(kinds.begin(), kinds.end(), RunEventKind::window_event), kinds.end());
  EXPECT_NE(std::find(kinds.begin(), kinds.end(), RunEventKind::page_load), kinds.end());
}

// A window closed and built again under its label: the old window's destroyed event, arriving
// after the new window exists, must leave the new window, its listens and its handlers alone.
TEST(FrameworkWindows, ALateDestroyedEventLeavesTheNewWindowOfItsLabel) {
  std::mutex m;
  std::vector<std::pair<WindowEventKind, std::uint64_t>> reported;
  SimApp sim(nullptr, [&](App&, const RunEvent& e) {
    // Other windows' events are left out. The generation is kept with the kind because both
    // windows have the same label and could not be told apart otherwise.
    if (e.kind != RunEventKind::window_event || e.window.label != "announcement") return;
    std::lock_guard lock(m);
    reported.emplace_back(e.window.kind, e.window.generation);
  });
  std::vector<std::string> heard;  // touched on the loop thread only
  // Makes a handler that notes its window's name on destruction and ignores other events. The name
  // is copied into it; the vector is shared by reference.
  auto hear = [&heard](std::string name) {
    return [&heard, name](const WindowEvent& e) {
      if (e.kind == WindowEventKind::destroyed) heard.push_back(name);
    };
  };
  auto old_window = sim.open("announcement", PageUrl::app("index.html"));
  ASSERT_TRUE(old_window.on_window_event(hear("old")));
  const auto old_generation = sim.driver->window("announcement")->generation;
  // From here on destroyed events are stored, so the close below takes the window away while the
  // news of it stays behind.
  sim.driver->hold_destroyed_events(true);
  ASSERT_TRUE(old_window.close());
  // The label is free again although the old window's destroyed event has not been delivered yet.
  auto rebuilt = sim.open("announcement", PageUrl::app("index.html"));
  const auto new_generation = sim.driver->window("announcement")->generation;
  // The rest of the test depends on this: with equal generations the late event could not be
  // matched to the old window.
  ASSERT_NE(old_generation, new_generation);
  ASSERT_TRUE(rebuilt.on_window_event(hear("new")));
  ASSERT_TRUE(wait(sim.driver->invoke("announcement", "plugin:event|listen",
                                      {{"event", "tick"}, {"handler", 1}})));
  // Holding ends before the stored event is released, so the later close of the new window is
  // reported in the normal way.
  sim.driver->hold_destroyed_events(false);
  sim.driver->release_destroyed_events();

  EXPECT_TRUE(sim.app->get_window("announcement")) << "the late event dropped the new window";
  EXPECT_TRUE(rebuilt.show());
  // The listen was made before the late event came in, so a delivery now proves that the event did
  // not clear it.
  ASSERT_TRUE(sim.app->emit_to("announcement", "tick", 1));
  EXPECT_EQ(sim.driver->events("announcement"),
            (std::vector<std::pair<std::string, nlohmann::json>>{{"tick", 1}}));
  // Read in a task on the loop because the vector has no lock. Just "old": the new window's
  // handler did not hear the old window's end.
  sim.driver->on_loop([&] { EXPECT_EQ(heard, std::vector<std::string>{"old"}); });

  // The new window's own destruction still removes it.
  sim.driver->user_close("announcement");
  EXPECT_FALSE(sim.app->get_window("announcement"));
  sim.driver->on_loop([&] { EXPECT_EQ(heard, (std::vector<std::string>{"old", "new"})); });
  // The old window, closed from code, is reported with a destroyed event alone. The new one,
  // closed by the user, has a close_requested before it.
  std::lock_guard lock(m);
  using Kind = WindowEventKind;
  // The user's close is asked for first; nothing held it back.
  EXPECT_EQ(reported,
            (std::vector<std::pair<Kind, std::uint64_t>>{{Kind::destroyed, old_generation},
                                                         {Kind::close_requested, new_generation},
                                                         {Kind::destroyed, new_generation}}));
}

// A window's handlers hear its own events, before the run callback does.
TEST(FrameworkWindows, HandlersHearTheirWindowsEventsBeforeTheRunCallback) {
  std::vector<std::string> order;  // touched on the loop thread only
  // Any other kind becomes "other", so an unexpected event would show up in the order and fail the
  // comparison.
  auto name = [](WindowEventKind kind) {
    return kind == WindowEventKind::focused   ? "focused"
           : kind == WindowEventKind::blurred ? "blurred"
                                              : "other";
  };
  SimApp sim(nullptr, [&](App&, const RunEvent& e) {
    if (e.kind == RunEventKind::window_event)
      order.push_back(std::string("run ") + name(e.window.kind) + " " + e.window.label);
  });
  auto main = sim.open("main", PageUrl::app("index.html"));
  auto second = sim.open("second", PageUrl::app("index.html"));
  for (auto* window : {&main, &second}) {
    // The label is copied into the handler, because the loop variable it is read from is gone when
    // the handler runs. The vector stays a reference.
    ASSERT_TRUE(window->on_window_event([&, label = window->label()](const WindowEvent& e) {
      order.push_back(label + " hears " + name(e.kind) + " " + e.label);
    }));
  }
  sim.driver->focus("main");
  // The second argument false takes the focus away, which the window reports as "blurred".
  sim.driver->focus("second", false);
  // Four entries for two events: the window's own handler first, then the run callback, and
  // nothing from the other window's handler.
  sim.driver->on_loop([&] {
    EXPECT_EQ(order,
              (std::vector<std::string>{"main hears focused main", "run focused main",
                                        "second hears blurred second", "run blurred second"}));
  });
  // A default-made handle has no application, and the next one names a window that does not exist.
  // Both answer an error where there is nothing to attach to.
  EXPECT_FALSE(Window().on_window_event([](const WindowEvent&) {}));
  EXPECT_FALSE(Window(sim.app.get(), "nowhere").on_window_event([](const WindowEvent&) {}));
}

// Every monitor, cursor and window-flag call answers the failure the system reports for it, and
// works again once the system does.
TEST(FrameworkWindows, MonitorCursorAndFlagCallsAnswerTheSystemsFailure) {
  SimApp sim;
  auto w = sim.open("main", PageUrl::app("index.html"));
  // Pairs the name of the operation to fail with a call that has to report it.
  struct Row {
    const char* operation;
    std::function<Status()> call;
  };
  // Drops the value and keeps success or error, so calls with different result types fit into one
  // table.
  auto status = [](auto result) -> Status {
    if (!result) return fail(result.error());
    return ok();
  };
  // The operation is not always named after the call: monitor_from_point fails with
  // "available_monitors", as it depends on that list, and set_ignore_cursor_events uses one name
  // for each direction.
  const Row rows[] = {
      {"available_monitors", [&] { return status(sim.app->available_monitors()); }},
      {"available_monitors", [&] { return status(sim.app->monitor_from_point(1, 1)); }},
      {"cursor_position", [&] { return status(sim.app->cursor_position()); }},
      {"current_monitor", [&] { return status(w.current_monitor()); }},
      {"not_focusable", [&] { return w.set_focusable(false); }},
      {"not_closable", [&] { return w.set_closable(false); }},
      {"ignore_cursor_events", [&] { return w.set_ignore_cursor_events(true); }},
      {"accept_cursor_events", [&] { return w.set_ignore_cursor_events(false); }},
      {"show_inactive", [&] { return w.show_inactive(); }},
      {"all_workspaces", [&] { return w.set_visible_on_all_workspaces(true); }},
      {"hide_cursor", [&] { return w.set_cursor_visible(false); }},
      {"outer_position", [&] { return status(w.outer_position()); }},
      {"outer_size", [&] { return status(w.outer_size()); }},
  };
  for (const auto& row : rows) {
    sim.driver->fail_operation(row.operation, "the system said no");
    auto failed = row.call();
    ASSERT_FALSE(failed) << row.operation;
    EXPECT_EQ(failed.error(), "the system said no") << row.operation;
    // Lifting the failure and calling again shows that one error does not leave the call broken.
    sim.driver->fail_operation(row.operation, std::nullopt);
    EXPECT_TRUE(row.call()) << row.operation;
  }
  // What the second, successful calls of the rows left behind: set_focusable(false) took effect
  // and show_inactive left the window visible.
  auto record = sim.driver->window("main");
  EXPECT_FALSE(record->focusable);
  EXPECT_TRUE(record->visible);
}

// A window is on the monitor holding its centre; a point between monitors is on none.
TEST(FrameworkWindows, AWindowAndAPointAreOnTheMonitorHoldingThem) {
  SimApp sim;
  // Logical: left 0..1000, right (retina) 1000..2000, with nothing at 2000 and beyond.
  sim.driver->set_monitors({vessa::test::monitor("left", 0, 0, 1000, 1000),
                            vessa::test::monitor("right", 2000, 0, 2000, 1000, 2)});
  auto w = sim.open("main", PageUrl::app("index.html"));
  // The size puts the window's centre 50 to the right of and 50 below the position in each row.
  ASSERT_TRUE(w.set_size(100, 100));
  struct Row {
    double x, y;
    std::optional<std::string> window_on, point_on;
  };
  // At 951 the centre is at 1001, so the window is on the right while the point 951 is still on
  // the left. At (1500, 480) the centre is at 530, below the right monitor's 500, so the window is
  // on none.
  const Row rows[] = {
      {0, 0, "left", "left"},
      {949, 10, "left", "left"},
      {951, 10, "right", "left"},
      {1500, 300, "right", "right"},
      {1951, 10, std::nullopt, "right"},
      {2100, 10, std::nullopt, std::nullopt},
      {1500, 480, std::nullopt, "right"},
  };
  for (const auto& row : rows) {
    ASSERT_TRUE(w.set_position(row.x, row.y));
    auto on = w.current_monitor();
    ASSERT_TRUE(on) << on.error();
    // Being on no monitor is a success with an empty value, kept apart from a failed call, which
    // the assertion above catches.
    EXPECT_EQ(*on ? std::optional<std::string>((*on)->name) : std::nullopt, row.window_on)
        << row.x << ", " << row.y;
    auto at = sim.app->monitor_from_point(row.x, row.y);
    ASSERT_TRUE(at) << at.error();
    EXPECT_EQ(*at ? std::optional<std::string>((*at)->name) : std::nullopt, row.point_on)
        << row.x << ", " << row.y;
  }
}

// A window's frame comes in the physical pixels of the monitor holding it, 1:1 off every monitor.
TEST(FrameworkWindows, AWindowsFrameIsInItsMonitorsPixels) {
  SimApp sim;
  sim.driver->set_monitors({vessa::test::monitor("left", 0, 0, 1000, 1000),
                            vessa::test::monitor("right", 2000, 0, 2000, 1000, 2)});
  auto w = sim.open("main", PageUrl::app("index.html"));
  ASSERT_TRUE(w.set_size(100, 80));
  struct Row {
    double x, y;
    PhysicalPoint position;
    PhysicalSize size;
  };
  // On the right monitor everything doubles: position 1200, 300 becomes 2400, 600 and size 100 by
  // 80 becomes 200 by 160. At 5000 there is no monitor, so the numbers stay as they are.
  const Row rows[] = {
      {10, 20, {10, 20}, {100, 80}},
      {1200, 300, {2400, 600}, {200, 160}},
      {5000, 5000, {5000, 5000}, {100, 80}},
  };
  for (const auto& row : rows) {
    ASSERT_TRUE(w.set_position(row.x, row.y));
    // A failed read becomes -1, -1, which no row expects, so it fails the comparison.
    EXPECT_EQ(w.outer_position().value_or(PhysicalPoint{-1, -1}), row.position) << row.x;
    EXPECT_EQ(w.outer_size().value_or(PhysicalSize{-1, -1}), row.size) << row.x;
  }
  // Once the window is closed its frame is an error, not the last one known.
  ASSERT_TRUE(w.close());
  EXPECT_FALSE(w.outer_position());
  EXPECT_FALSE(w.outer_size());
}

TEST(FrameworkWindows, PrimaryMonitorAndLayeringAsTheSystemReportsThem) {
  SimApp sim;
  struct Case {
    std::optional<Monitor> reported;
    std::optional<std::string> failure;
  };
  // The second case has no primary monitor and no failure, which must be a success with an empty
  // value. The third has both a monitor and a failure, and the failure must win.
  const Case cases[] = {
      {Monitor{2560, 1415, 2}, std::nullopt},
      {std::nullopt, std::nullopt},
      {Monitor{1280, 1024, 1}, "no display"},
  };
  // Checked before the first case replaces it: the monitor the backend reports when nothing was
  // set.
  EXPECT_EQ(sim.app->primary_monitor().value_or(std::nullopt), sim::kDefaultMonitor);
  for (const auto& c : cases) {
    sim.driver->set_primary_monitor(c.reported);
    sim.driver->fail_primary_monitor(c.failure);
    auto monitor = sim.app->primary_monitor();
    if (c.failure) {
      ASSERT_FALSE(monitor);
      EXPECT_EQ(monitor.error(), *c.failure);
    } else {
      ASSERT_TRUE(monitor) << monitor.error();
      EXPECT_EQ(*monitor, c.reported);
    }
  }
  // The window manager lifts a window above the others by itself: the question follows it.
  auto main = sim.open("main", PageUrl::app("index.html"));
  sim.driver->set_always_on_top("main", true);
  // The fallback is the opposite of the expected value, here and in the check below, so a failed
  // read cannot pass for the right answer.
  EXPECT_EQ(main.is_always_on_top().value_or(false), true);
  ASSERT_TRUE(main.set_always_on_top(false));
  EXPECT_EQ(main.is_always_on_top().value_or(true), false);
  auto ops = sim.driver->operations();
  // The last recorded operation is still the change, although the state was read after it: that
  // question is not recorded as an operation.
  EXPECT_EQ(ops.back(), "not_always_on_top main");
}

TEST(FrameworkState, RegistryTexts) {
  StateRegistry states;
  states.manage(std::make_shared<Supervisor>());
  // The state is found by its type alone; there is no name or key.
  EXPECT_EQ(states.try_get<Supervisor>()->services, 2);
  try {
    states.manage(std::make_shared<Supervisor>());
    // Reached only if the second registration did not throw. The exception is caught by hand
    // because its whole text is compared.
    FAIL() << "a second registration must stop";
  } catch (const std::logic_error& e) {
    EXPECT_EQ(std::string(e.what()),
              "state for type 'vessa::framework::(anonymous namespace)::Supervisor' is already "
              "being managed");
  }
  // No int was registered. Unlike a double registration this is an error value and not an
  // exception, and the field and command names passed in appear in its text.
  auto missing = states.get_for<int>("state", "service_status");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(),
            "state not managed for field `state` on command `service_status`. You must call "
            "`.manage()` before using "
            "this command");
}

// Sets no action, so a notification made this way answers nothing until a test adds one.
Notification titled(std::string title, std::string body) {
  Notification n;
  n.title = std::move(title);
  n.body = std::move(body);
  return n;
}

TEST(FrameworkServices, PluginsAreConfiguredAndSecondLaunchesHandOver) {
  std::vector<std::string> shortcut_events;
  SimApp sim([&](Builder& b) {
    Plugins p;
    p.autostart_args = {"--autostart"};
    p.deep_link_schemes = {"kestro-vessa"};
    p.global_shortcut_handler = [&](const Shortcut& s, GlobalShortcuts::State st) {
      // Marks a press with "+" and a release with "-", so the order of the two can be read from
      // the list.
      shortcut_events.push_back(to_string(s) + (st == GlobalShortcuts::State::pressed ? "+" : "-"));
    };
    b.plugins(p);
  });
  auto services = sim.app->services();
  EXPECT_EQ(sim.driver->autostart_args(), std::vector<std::string>{"--autostart"});
  ASSERT_TRUE(services.autostart->enable());
  EXPECT_TRUE(sim.driver->autostart_enabled());
  const Shortcut alt_space{.alt = true, .code = "Space"};
  ASSERT_TRUE(services.global_shortcuts->register_shortcut(alt_space));
  // The combination is already registered, so a second registration is refused and does not
  // replace the first.
  EXPECT_FALSE(services.global_shortcuts->register_shortcut(alt_space));
  sim.driver->trigger_shortcut(alt_space);
  // One trigger gives both halves, the press and then the release.
  EXPECT_EQ(shortcut_events, (std::vector<std::string>{"Alt+Space+", "Alt+Space-"}));
  std::vector<std::string> handed;
  // Two results in one: whether the claim could be made, and whether it made this one the primary.
  // The star takes the second.
  ASSERT_TRUE(*services.single_instance->claim("io.kestro.vessa", {"a"}, "/",
                                               [&](auto args, auto) { handed = args; }));
  auto second = sim::make();
  // A separate backend claims the same identifier and gets false, having passed its arguments to
  // the callback of the first claim.
  EXPECT_FALSE(*second.backend->services().single_instance->claim("io.kestro.vessa", {"b", "--x"},
                                                                  "/tmp", nullptr));
  EXPECT_EQ(handed, (std::vector<std::string>{"b", "--x"}));
  ASSERT_TRUE(services.notifications->show(titled("t", "b")));
  EXPECT_EQ(sim.driver->notifications().size(), 1u);
  ASSERT_TRUE(sim.app->set_tray(
      {"main", "Kestro", "", true, true, {{"quit", "Quit", true, false}}, {}, {}}));
  // Chosen by the item's id "quit", not by its text "Quit". The choice reaches the run callback as
  // a tray_menu event.
  sim.driver->choose_tray_item("quit");
  auto kinds = sim.kinds();
  EXPECT_NE(std::find(kinds.begin(), kinds.end(), RunEventKind::tray_menu), kinds.end());
}

// A notification with an action answers the first of the user's click and its close, once, on
// the loop thread; one without an action answers nothing.
TEST(FrameworkServices, ANotificationWithAnActionAnswersOnceOnTheLoop) {
  SimApp sim;
  struct Row {
    const char* name;
    std::vector<bool> clicks;  // true: a click, false: the close
    std::vector<std::string> answers;
  };
  // Only the first entry of a sequence counts: a click then the close answers "default" once, and
  // the close then a click answers kNotificationClosed once.
  const std::vector<Row> rows = {
      {"a click", {true}, {"default"}},
      {"a click, then the close", {true, false}, {"default"}},
      {"the close, then a click", {false, true}, {kNotificationClosed}},
      {"nothing yet", {}, {}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<std::string> answers;
    bool off_loop = false;
    Notification n = titled("t", "b");
    n.action = NotificationAction{"default", "Open"};
    n.on_answer = [&](const std::string& answer) {
      // Noted in a flag and checked after the barrier, so a wrong thread is reported once per row.
      if (!sim.app->on_loop_thread()) off_loop = true;
      answers.push_back(answer);
    };
    // Empties the list from the row before, so index 0 is again the notification with an action
    // and index 1 the plain one.
    sim.app->services().notifications->clear();
    ASSERT_TRUE(sim.app->services().notifications->show(n));
    ASSERT_TRUE(sim.app->services().notifications->show(titled("plain", "")));
    for (bool click : row.clicks) {
      // The driver accepts the second event of a row as well. That it gives no answer shows only
      // in the list compared below.
      ASSERT_TRUE(click ? sim.driver->click_notification(0) : sim.driver->close_notification(0));
      EXPECT_TRUE(sim.driver->click_notification(1)) << "one without an action answers nothing";
    }
    // Two notifications were shown, so index 2 does not exist and the click reports it.
    EXPECT_FALSE(sim.driver->click_notification(2));
    // The answers come on the loop thread; this barrier lets them arrive before the list is read.
    sim.driver->on_loop([] {});
    EXPECT_EQ(answers, row.answers);
    EXPECT_FALSE(off_loop);
  }
}

// A state that reaches the application as it goes: its windows (under their lock) and the
// executor, which the application holds alone. Under AddressSanitizer a state dropped after those
// members is a use of freed memory.
struct AppReacher {
  // Stays null until the test has an application to point at.
  App* app = nullptr;
  // Shared with the test, because the state itself is gone by the time the result is read. An
  // empty value means the destructor has not recorded anything yet.
  std::shared_ptr<std::optional<std::size_t>> labels_at_end =
      std::make_shared<std::optional<std::size_t>>();
  // Without an application it touches nothing. Otherwise it uses the executor and then the window
  // list, both of which must still be whole while the states are dropped.
  ~AppReacher() {
    if (!app) return;
    (void)app->executor().blocking_pool().thread_count();
    *labels_at_end = app->window_labels().size();
  }
};

TEST(FrameworkTeardown, StatesGoWhileWhatTheyReachIsWhole) {
  auto reacher = std::make_shared<AppReacher>();
  // Taken before the reset below, after which the test has no other way to the result.
  auto labels = reacher->labels_at_end;
  {
    SimApp sim([&](Builder& builder) { builder.manage(reacher); });
    // Set only now, because the application does not exist until the fixture has built it.
    reacher->app = sim.app.get();
    reacher.reset();  // the application holds it alone, as it holds the shell's states
    sim.open("main", PageUrl::app("index.html"));
    sim.stop();
    // The loop has ended but the application object is still there, so the state must be too. It
    // goes with the application, at the end of this block.
    ASSERT_FALSE(labels->has_value());
  }
  ASSERT_TRUE(labels->has_value()) << "the state was not dropped with the application";
  EXPECT_EQ(**labels, 0u) << "the loop's end closes every window";
}

}  // namespace
}  // namespace vessa::framework
