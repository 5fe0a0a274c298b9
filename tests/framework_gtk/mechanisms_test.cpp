// The toolkit mechanisms under the GTK backend, exercised directly: the command channel and its
// per-load secret, frames of another origin, events into pages, custom schemes with headers,
// cross-thread calls and a screenshot of a real window.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <limits>
#include <set>
#include <thread>

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <webkit2/webkit2.h>

#include "framework/channel.hpp"
#include "framework/gtk/gobject_ref.hpp"
#include "framework/gtk/web_context.hpp"
#include "framework_gtk/gtk_fixture.hpp"
#include "framework_gtk/loopback_http.hpp"

namespace vessa::framework::gtk {
namespace {

using nlohmann::json;
using test::eval_sync;
using test::wait_for_value;

// The window's calls as the framework's channel reads them.
BackendEvents channel_calls(std::function<void(CommandCall, std::shared_ptr<Reply>)> take) {
  BackendEvents events;
  events.on_page_message = [take](const std::string& label, const std::string& frame_url,
                                  bool top_frame, std::uint64_t document,
                                  const std::string& message, std::shared_ptr<Reply> reply) {
    auto decoded = decode_page_message(message);
    if (!decoded) {
      reply->answer(tl::unexpected(json(not_a_call_text())));
      return;
    }
    if (decoded->refusal) {
      reply->answer(tl::unexpected(json(*decoded->refusal)));
      return;
    }
    take(CommandCall{label, label, frame_url, top_frame, document, decoded->command,
                     std::move(decoded->args), std::move(decoded->args_text)},
         std::move(reply));
  };
  return events;
}

class GtkMechanisms : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { test::init_gtk_or_die(); }

  std::shared_ptr<WebWindow> open(const std::string& url, BackendEvents events = {}) {
    WindowOptions options;
    options.label = "main";
    options.width = 400;
    options.height = 300;
    auto made = WebWindow::create(options, url, test::kTestPageInterface, std::move(events));
    EXPECT_TRUE(made) << made.error();
    return made ? std::shared_ptr<WebWindow>(std::move(*made)) : nullptr;
  }

  bool wait_loaded(std::shared_ptr<WebWindow>& window,
                   const std::string& marker = "document.readyState === 'complete'") {
    return wait_for_value(*window, marker).has_value();
  }
};

// Focusing a hidden window leaves it hidden; a shown one is still brought forward.
TEST_F(GtkMechanisms, FocusingAHiddenWindowShowsNothing) {
  auto window = open("about:blank");
  ASSERT_TRUE(window);
  ASSERT_TRUE(window->hide());
  ASSERT_TRUE(window->focus());
  EXPECT_EQ(window->is_visible().value_or(true), false);
  ASSERT_TRUE(window->show());
  ASSERT_TRUE(window->focus());
  EXPECT_EQ(window->is_visible().value_or(false), true);
  ASSERT_TRUE(window->close());
}

// Positions and sizes outside the int range the toolkit takes end at the nearest end of it, NaN
// at the origin or the smallest size: converting them unchecked is undefined behaviour, which
// the sanitizers stop the program for.
TEST_F(GtkMechanisms, OutOfRangePositionsAndSizesAreClampedNotConverted) {
  auto window = open("about:blank");
  ASSERT_TRUE(window);
  ASSERT_TRUE(window->hide());
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  for (double hostile : {1e308, -1e308, nan, inf, -inf, 2147483648.0, -2147483649.0}) {
    EXPECT_TRUE(window->set_position(hostile, hostile)) << hostile;
    EXPECT_TRUE(window->set_size(hostile, hostile)) << hostile;
  }
  ASSERT_TRUE(window->set_size(400, 300));
  ASSERT_TRUE(window->close());
}

TEST_F(GtkMechanisms, CommandRoundTripCarriesJsonBothWaysAndTheCallingUrl) {
  test::LoopbackHttp http;
  http.page("/", "<html><body>top</body></html>");
  std::vector<CommandCall> calls;
  BackendEvents hooks = channel_calls([&](CommandCall call, std::shared_ptr<Reply> reply) {
    calls.push_back(call);
    if (call.command == "echo")
      reply->answer(json{{"args", call.args}, {"url", call.frame_url}});
    else
      reply->answer(tl::unexpected(json{{"code", 7}, {"text", "no"}}));
  });
  auto window = open(http.origin() + "/", hooks);
  ASSERT_TRUE(wait_loaded(window));
  auto echoed = wait_for_value(*window, R"(
    (window.__r === undefined && (window.__r = null, __VESSA__.core.invoke('echo', {a: [1, 'x', {b: null}], u: 'é'})
      .then(v => window.__r = v, e => window.__r = {rejected: e})), window.__r))");
  ASSERT_TRUE(echoed) << echoed.error();
  EXPECT_EQ((*echoed)["args"], json::parse(R"({"a":[1,"x",{"b":null}],"u":"é"})"));
  EXPECT_EQ((*echoed)["url"], http.origin() + "/");
  auto rejected = wait_for_value(*window, R"(
    (window.__e === undefined && (window.__e = null, __VESSA__.core.invoke('other')
      .then(v => window.__e = {resolved: v}, e => window.__e = {rejected: e})), window.__e))");
  ASSERT_TRUE(rejected) << rejected.error();
  EXPECT_EQ((*rejected)["rejected"], json::parse(R"({"code":7,"text":"no"})"));
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].window_label, "main");
  (void)window->close();  // clean-up only: what the test checks is done
}

TEST_F(GtkMechanisms, AFrameOfAnotherOriginCannotReachTheChannel) {
  test::LoopbackHttp top_server;
  test::LoopbackHttp frame_server;  // another port: another origin
  // The frame tries every road: the page interface of its own window, the top window's, and the
  // message handler WebKit exposes to it, with a guessed and with no secret.
  frame_server.page("/frame", R"(<html><body><script>
    var report = {own: typeof window.__VESSA__};
    try { report.top = typeof window.top.__VESSA__.core.invoke; } catch (e) { report.top = 'blocked'; }
    var h = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.vessa;
    report.handler = !!h;
    var call = JSON.stringify({cmd: 'steal', callback: 1, args: {}});
    var tries = [{s: '', m: call}, {s: '00000000000000000000000000000000', m: call}, {m: call},
                 JSON.stringify({s: '', m: call}), call];
    Promise.all(tries.map(t => h ? h.postMessage(t).then(v => 'answered ' + v, e => 'refused') : 'none'))
      .then(r => { report.direct = r; parent.postMessage(JSON.stringify(report), '*'); });
  </script></body></html>)");
  top_server.page("/",
                  "<html><body><script>window.addEventListener('message', e => window.__frame = "
                  "JSON.parse(e.data));"
                  "</script><iframe src='" +
                      frame_server.origin() + "/frame'></iframe></body></html>");
  std::vector<std::string> commands;
  BackendEvents hooks = channel_calls([&](CommandCall call, std::shared_ptr<Reply> reply) {
    commands.push_back(call.command);
    reply->answer(json(nullptr));
  });
  auto window = open(top_server.origin() + "/", hooks);
  auto report = wait_for_value(*window, "window.__frame || null");
  ASSERT_TRUE(report) << report.error();
  EXPECT_EQ((*report)["own"], "undefined");
  EXPECT_EQ((*report)["top"], "blocked");
  EXPECT_EQ((*report)["handler"], true);  // WebKit shows it to every frame; the secret guards it
  EXPECT_EQ((*report)["direct"],
            json::parse(R"(["refused","refused","refused","refused","refused"])"));
  EXPECT_TRUE(commands.empty());
  // The top document's own calls still pass.
  auto own =
      wait_for_value(*window,
                     "(window.__o === undefined && (window.__o = null, "
                     "__VESSA__.core.invoke('mine').then(() => window.__o = true)), window.__o)");
  EXPECT_TRUE(own) << own.error();
  EXPECT_EQ(commands, std::vector<std::string>{"mine"});
  (void)window->close();  // clean-up only: what the test checks is done
}

TEST_F(GtkMechanisms, EveryLoadGetsAWorkingChannelAndEventsReachListeners) {
  test::LoopbackHttp http;
  http.page("/",
            "<html><body><script>window.__seen = [];"
            "__VESSA__.event.listen('tick', e => window.__seen.push(e.payload)).then(() => "
            "window.__ready = true);"
            "</script></body></html>");
  int listens = 0;
  BackendEvents hooks = channel_calls([&](CommandCall call, std::shared_ptr<Reply> reply) {
    if (call.command == "plugin:event|listen") ++listens;
    reply->answer(json(nullptr));
  });
  auto window = open(http.origin() + "/", hooks);
  for (int load = 0; load < 3; ++load) {
    ASSERT_TRUE(wait_for_value(*window, "window.__ready === true")) << "load " << load;
    ASSERT_TRUE(window->evaluate(R"(window.__VESSA_INTERNAL__.event("tick", {"n": )" +
                                 std::to_string(load) +
                                 R"(, "quote": "it's \"here\"</script>"}))"));
    ASSERT_TRUE(window->evaluate(R"(window.__VESSA_INTERNAL__.event("other", {"n": -1}))"));
    auto seen = wait_for_value(*window, "window.__seen.length ? window.__seen : null");
    ASSERT_TRUE(seen) << seen.error();
    EXPECT_EQ(*seen, json::array({json{{"n", load}, {"quote", "it's \"here\"</script>"}}}));
    ASSERT_TRUE(eval_sync(*window, "location.reload(); true"));
    ASSERT_TRUE(pump_until(
        [&] {
          auto r = eval_sync(*window, "window.__seen === undefined || window.__seen.length === 0");
          return r && *r == true;
        },
        test::kPageTimeoutMs));
  }
  EXPECT_GE(listens, 3);
  (void)window->close();  // clean-up only: what the test checks is done
}

// The view learns of a commit after the web process has made the document, and the scripts for
// the next document it installs then can reach the web process before the page's markup does (a
// busy machine, a slow server): the document is given them, and its channel still opens.
TEST_F(GtkMechanisms, ADocumentParsedAfterItsCommitStillHasAWorkingChannel) {
  test::LoopbackHttp http;
  const std::string url = http.origin() + "/";
  // What comes before the root element makes the document but not its root yet, where the
  // document's scripts are injected: enough of it that the web view commits on it.
  http.page_in_two_parts("/", "<!doctype html>\n<!--" + std::string(4096, '-') + "-->\n",
                         "<html><body><script>__VESSA__.core.invoke('ping').then("
                         "() => window.__call = 'answered', e => window.__call = 'refused: ' + "
                         "JSON.stringify(e));</script></body></html>");
  int pings = 0;
  BackendEvents hooks = channel_calls([&](CommandCall call, std::shared_ptr<Reply> reply) {
    if (call.command == "ping") ++pings;
    reply->answer(json(nullptr));
  });
  auto window = open(url, hooks);
  // The document exists once the page says it is at the URL; a script evaluated after that comes
  // back only when the web process has taken every message sent to it before, the next document's
  // scripts among them.
  ASSERT_TRUE(wait_for_value(*window, "location.href === " + json(url).dump()));
  ASSERT_TRUE(eval_sync(*window, "true"));
  http.release();
  auto outcome = wait_for_value(*window, "window.__call || null");
  ASSERT_TRUE(outcome) << outcome.error();
  EXPECT_EQ(*outcome, "answered");
  EXPECT_EQ(pings, 1);
  // The document after it gets a secret of its own, and its calls pass too.
  http.page("/next",
            "<html><body><script>__VESSA__.core.invoke('ping').then("
            "() => window.__call = 'answered', e => window.__call = 'refused');"
            "</script></body></html>");
  ASSERT_TRUE(window->navigate(http.origin() + "/next"));
  auto next = wait_for_value(*window, "location.pathname === '/next' && window.__call || null");
  ASSERT_TRUE(next) << next.error();
  EXPECT_EQ(*next, "answered");
  EXPECT_EQ(pings, 2);
  (void)window->close();  // clean-up only: what the test checks is done
}

TEST_F(GtkMechanisms, SchemeAnswersFromTheBlockingPoolWithItsHeaders) {
  std::set<std::thread::id> threads;
  std::mutex lock;
  ASSERT_TRUE(register_scheme(
      "vessatest", [&](SchemeRequest request, std::shared_ptr<SchemeResponder> responder) {
        {
          std::lock_guard guard(lock);
          threads.insert(std::this_thread::get_id());
        }
        // The path of "vessatest://localhost/<path>".
        std::string path = request.url.substr(request.url.find('/', sizeof "vessatest://" - 1));
        SchemeResponse response;
        response.body = "<html><body><script>window.__ran = true;</script><p id=p>" + path +
                        "</p></body></html>";
        if (path == "/strict")
          response.headers.emplace_back("Content-Security-Policy", "script-src 'none'");
        if (path == "/missing") {
          response.status = 404;
          response.body = "gone";
        }
        responder->respond(std::move(response));
      }));
  auto window = open("vessatest://localhost/open");
  ASSERT_TRUE(wait_for_value(*window, "window.__ran === true"));
  EXPECT_EQ(*eval_sync(*window, "document.getElementById('p').textContent"), "/open");
  ASSERT_TRUE(window->navigate("vessatest://localhost/strict"));
  ASSERT_TRUE(wait_for_value(
      *window, "location.pathname === '/strict' && document.readyState === 'complete'"));
  EXPECT_EQ(*eval_sync(*window, "window.__ran === true"), false);  // the header's policy applied
  std::lock_guard guard(lock);
  EXPECT_FALSE(threads.contains(std::this_thread::get_id()));
  (void)window->close();  // clean-up only: what the test checks is done
}

// Each scheme has workers of its own: requests of a scheme whose handler blocks (more of them than
// a pool has threads) never hold back another scheme's page.
TEST_F(GtkMechanisms, ASlowSchemeNeverHoldsBackAnother) {
  // The slow requests still queued when the test ends run after it, so what they wait on is
  // theirs to keep.
  struct Gate {
    std::mutex lock;
    std::condition_variable changed;
    bool released = false;
    int waiting = 0;
  };
  auto gate = std::make_shared<Gate>();
  // Released on every way out, a failed assertion included: a held handler would otherwise keep
  // the scheme's pool, and with it the fixture's teardown, waiting until ctest's time-out.
  struct Release {
    std::shared_ptr<Gate> gate;
    ~Release() {
      {
        std::lock_guard guard(gate->lock);
        gate->released = true;
      }
      gate->changed.notify_all();
    }
  } release{gate};
  ASSERT_TRUE(register_scheme("vessaslow",
                              [gate](SchemeRequest, std::shared_ptr<SchemeResponder> responder) {
                                std::unique_lock guard(gate->lock);
                                ++gate->waiting;
                                gate->changed.notify_all();
                                gate->changed.wait(guard, [&] { return gate->released; });
                                SchemeResponse response;
                                response.body = "late";
                                responder->respond(std::move(response));
                              }));
  ASSERT_TRUE(
      register_scheme("vessafast", [&](SchemeRequest, std::shared_ptr<SchemeResponder> responder) {
        SchemeResponse response;
        response.body = "<html><body><script>window.__fast = true;</script></body></html>";
        responder->respond(std::move(response));
      }));
  // Six frames of the slow scheme, more than a pool's four threads, all of them held.
  std::string frames;
  for (int i = 0; i < 6; ++i)
    frames += "<iframe src='vessaslow://localhost/" + std::to_string(i) + "'></iframe>";
  ASSERT_TRUE(register_scheme("vessahost",
                              [frames](SchemeRequest, std::shared_ptr<SchemeResponder> responder) {
                                SchemeResponse response;
                                response.body = "<html><body>" + frames + "</body></html>";
                                responder->respond(std::move(response));
                              }));
  auto slow = open("vessahost://localhost/");
  ASSERT_TRUE(pump_until(
      [&] {
        std::lock_guard guard(gate->lock);
        return gate->waiting >= 4;
      },
      test::kPageTimeoutMs))
      << "the slow requests never arrived";
  auto fast = open("vessafast://localhost/");
  auto served = wait_for_value(*fast, "window.__fast === true");
  EXPECT_TRUE(served) << served.error();
  {
    std::lock_guard guard(gate->lock);
    gate->released = true;
  }
  gate->changed.notify_all();
  (void)fast->close();  // clean-up only
  (void)slow->close();  // clean-up only
}

// An evaluation that answers after its caller stopped waiting hands its late answer to nobody:
// not to the caller's next evaluation, and not into the caller's stack that has gone (under load a
// page can answer later than the wait, and a write into a returned frame corrupts whatever runs
// there next, such as a later wait's own loop).
TEST_F(GtkMechanisms, ALateAnswerReachesNoLaterEvaluation) {
  auto window = open("about:blank");
  ASSERT_TRUE(window);
  ASSERT_TRUE(wait_loaded(window));
  // The page is busy for longer than the first wait, so its answer comes after that wait ended.
  auto first = eval_sync(*window,
                         "(function () { var end = Date.now() + 1000; "
                         "while (Date.now() < end) {} return 'late'; })()",
                         /*timeout_ms=*/50);
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error(), "evaluation timed out");
  auto second = eval_sync(*window, "'second'");
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(*second, "second");
  (void)window->close();  // clean-up only: what the test checks is done
}

// While the GTK thread is busy elsewhere (here: joining), nothing holds the main context, and a
// task posted from another thread must still wait for the GTK thread instead of running on the
// poster's. A task posted on the GTK thread waits for the next pump too.
TEST_F(GtkMechanisms, PostedTasksAlwaysRunLaterOnTheGtkThread) {
  std::atomic<int> ran{0};
  std::thread::id where;
  std::thread poster([&] {
    post_to_ui([&] {
      where = std::this_thread::get_id();
      ++ran;
    });
  });
  poster.join();
  EXPECT_EQ(ran.load(), 0) << "ran on the posting thread";
  post_to_ui([&] { ++ran; });
  EXPECT_EQ(ran.load(), 0) << "ran inline on the GTK thread";
  ASSERT_TRUE(pump_until([&] { return ran.load() == 2; }, test::kPageTimeoutMs));
  EXPECT_EQ(where, std::this_thread::get_id());
}

// A window is called on the GTK thread; a caller on another thread carries its call there.
TEST_F(GtkMechanisms, CallsFromAnotherThreadRunOnTheGtkThread) {
  test::LoopbackHttp http;
  http.page("/", "<html><body>x</body></html>");
  auto window = open(http.origin() + "/");
  ASSERT_TRUE(wait_loaded(window));
  std::atomic<bool> done{false};
  Result<std::string> url = fail("not run");
  Status hidden = fail("not run");
  bool was_on_ui = true;
  std::thread worker([&] {
    was_on_ui = on_ui_thread();
    url = call_on_ui([&] { return window->url(); });
    hidden = call_on_ui([&] { return window->hide(); });
    done = true;
  });
  EXPECT_TRUE(pump_until([&] { return done.load(); }, test::kPageTimeoutMs));
  worker.join();
  EXPECT_FALSE(was_on_ui);
  ASSERT_TRUE(url);
  EXPECT_EQ(*url, http.origin() + "/");
  EXPECT_TRUE(hidden);
  EXPECT_EQ(*window->is_visible(), false);
  (void)window->close();  // clean-up only: what the test checks is done
}

// Once the loop has ended a call from another thread answers an error instead of waiting: both a
// call made afterwards and one already waiting when the loop ends.
TEST_F(GtkMechanisms, CallsFromAnotherThreadFailOnceTheLoopIsGone) {
  auto window = open("about:blank");
  ASSERT_TRUE(window);
  std::atomic<bool> waiting{false};
  Result<std::string> early = fail("not run");
  std::thread worker([&] {
    waiting = true;
    early = call_on_ui([&] { return window->url(); });  // nobody pumps: waits for the loop's end
  });
  while (!waiting) std::this_thread::yield();
  ui_loop_ended();
  worker.join();
  Result<bool> late = fail("not run");
  std::thread after([&] { late = call_on_ui([&] { return window->is_visible(); }); });
  after.join();
  ui_loop_started();
  ASSERT_FALSE(early);
  EXPECT_EQ(early.error(), kUiLoopGone);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error(), kUiLoopGone);
  // Served again, the thread skips the abandoned call and the window still works.
  std::thread again([&] { late = call_on_ui([&] { return window->is_visible(); }); });
  EXPECT_TRUE(pump_until([&] { return late.has_value(); }, test::kPageTimeoutMs));
  again.join();
  (void)window->close();  // clean-up only: what the test checks is done
}

// What the backend holds of the toolkit goes with its holder, on an early return too: the object's
// reference is dropped, and a handler is disconnected unless its object went first.
TEST_F(GtkMechanisms, OwnedObjectsAndHandlersGoWithTheirHolder) {
  gpointer watched = nullptr;
  int heard = 0;
  {
    auto content = GObjectRef<WebKitUserContentManager>::adopt(webkit_user_content_manager_new());
    watched = content.get();
    g_object_add_weak_pointer(G_OBJECT(watched), &watched);
    auto moved = std::move(content);
    EXPECT_FALSE(content);  // NOLINT(bugprone-use-after-move): the emptied holder is checked
    {
      SignalConnection connection(
          moved.get(), "notify",
          G_CALLBACK(+[](GObject*, GParamSpec*, gpointer count) { ++*static_cast<int*>(count); }),
          &heard);
      g_signal_emit_by_name(moved.get(), "notify", nullptr);
    }
    g_signal_emit_by_name(moved.get(), "notify", nullptr);
    EXPECT_NE(watched, nullptr);
  }
  EXPECT_EQ(watched, nullptr) << "the reference was not dropped";
  EXPECT_EQ(heard, 1) << "the handler outlived its connection";

  // The object goes first: the connection has nothing left to disconnect.
  GObject* object = G_OBJECT(webkit_user_content_manager_new());
  auto connection = std::make_unique<SignalConnection>(
      object, "notify", G_CALLBACK(+[](GObject*, GParamSpec*, gpointer) {}), nullptr);
  g_object_unref(object);
  connection.reset();
}

// The application may close and let go of a window from inside one of its events (a page that
// reaches the URL it was opened for, a close the user asked for); the signal being delivered
// then still runs the window's handler, whose state must outlive it (ASan reports the handler
// reading a freed window).
TEST_F(GtkMechanisms, AWindowClosedAndDroppedInsideItsOwnSignalLeavesNoHandlerDangling) {
  struct Row {
    const char* name;
    bool on_close_request;  // else on the first load's start
  };
  const Row rows[] = {{"page load", false}, {"close request", true}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    std::shared_ptr<WebWindow> window;
    std::vector<std::string> heard;
    bool destroyed = false;
    BackendEvents events;
    if (row.on_close_request) {
      events.on_close_requested = [&window, &heard](WindowEvent) {
        (void)window->close();
        window.reset();
        heard.push_back("close request");
        return false;
      };
    } else {
      events.on_page_load = [&window, &heard](const std::string&, LoadStage stage,
                                              const std::string&) {
        if (stage != LoadStage::started || !window) return;
        (void)window->close();
        window.reset();
        heard.push_back("page load");
      };
    }
    events.on_window_event = [&destroyed](WindowEvent event) {
      if (event.kind == WindowEventKind::destroyed) destroyed = true;
    };
    window = open("about:blank", std::move(events));
    ASSERT_TRUE(window);
    if (row.on_close_request) {
      GList* toplevels = gtk_window_list_toplevels();
      for (GList* w = toplevels; w; w = w->next) {
        const auto* label =
            static_cast<const char*>(g_object_get_data(G_OBJECT(w->data), "vessa-label"));
        if (label && std::string(label) == "main") gtk_window_close(GTK_WINDOW(w->data));
      }
      g_list_free(toplevels);
    }
    ASSERT_TRUE(pump_until([&] { return destroyed; }, test::kPageTimeoutMs));
    EXPECT_FALSE(window);
    EXPECT_EQ(heard, std::vector<std::string>{row.name});
  }
}

// The backend's rule, checked: a window made or called on another thread stops the program at
// once instead of touching the toolkit from there.
TEST_F(GtkMechanisms, AWindowUsedOffTheGtkThreadStopsTheProgram) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(std::thread([] { (void)WebWindow::create({}, "about:blank", "", {}); }).join(),
               "code of the GTK thread ran on another thread");
  auto window = open("about:blank");
  ASSERT_TRUE(window);
  EXPECT_DEATH(std::thread([&] { (void)window->set_title("elsewhere"); }).join(),
               "code of the GTK thread ran on another thread");
  (void)window->close();  // clean-up only
}

}  // namespace
}  // namespace vessa::framework::gtk
