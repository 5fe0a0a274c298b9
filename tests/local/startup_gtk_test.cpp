// The real start-up in this process on the GTK backend, against the loopback world with the
// trust the options record gives: the windows as a watcher sees them, and the front's own view of
// the shell (its `health` answer through the page interface, the preload bridge).
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <sstream>
#include <string_view>
#include <thread>

#include <fmt/format.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include "app/options.hpp"
#include "app_config/app_config.hpp"
#include "base/env.hpp"
#include "framework/gtk/gtk_backend.hpp"
#include "framework/gtk/ui_thread.hpp"
#include "framework/gtk/web_context.hpp"
#include "framework/window.hpp"
#include "local/local_world.hpp"
#include "local/window_record.hpp"
#include "support/eventually.hpp"
#include "support/temp_dir.hpp"

namespace vessa::test::local {
namespace {

using namespace std::chrono_literals;
namespace gtk = framework::gtk;
using Kind = WindowStep::Kind;

// A start-up on a busy machine downloads, installs and starts two services first.

class StartupGtk : public ::testing::Test {
 protected:
  StartupGtk() {
    // A returning user: onboarding and the ring announcement are behind them.
    std::ofstream(data.path() / "onboarding.json")
        << R"({"onboarded":true,"ringOnboarded":true,"seenAnnouncements":["choice-ring-migration"]})";
    // An earlier start synchronised: this shell, which no update framework installed, skips its
    // update check and starts from that verified cache.
    std::ofstream(data.path() / "app-resource-v2.json") << world.document().dump(2);
  }

  // Runs the shell until `script` (on its own thread) returns, then quits it from the main page.
  int run_shell(const std::function<void()>& script) {
    app::Options options;
    options.args = {"kestro-vessa"};
    options.gtk = true;
    options.net = world.net_settings();
    options.resources = world.resources_settings();
    // Past the bound the process would end under the test with status 0, which reads as a pass;
    // a shell that does not end is caught below instead.
    options.exit_job_bound = std::chrono::hours(1);
    framework::gtk::WebTrust trust{world.proxy_uri(), world.certificate(), {kFrontHost}};
    options.backend = [&]() -> Result<std::unique_ptr<framework::Backend>> {
      auto identity = app_config::identity();
      auto made = framework::gtk::make_gtk_backend({std::string(identity.identifier),
                                                    std::string(identity.product_name),
                                                    options.args, trust});
      if (made) record.install();
      // Before the first window: every web process of the run loads the extension.
      if (made && pages_report_processes)
        webkit_web_context_set_web_extensions_directory(framework::gtk::web_context(),
                                                        VESSA_WEB_EXTENSIONS_DIR);
      return made;
    };
    std::atomic<bool> returned{false};
    std::thread driver([&] {
      script();
      // Quit as the page would; a shell that does not stop fails the test instead of hanging.
      (void)evaluate_in_window("main", "window.__VESSA__.core.invoke('app_quit')");
      if (!eventually([&] { return returned.load(); })) {
        ADD_FAILURE() << "the shell did not quit";
        std::abort();
      }
    });
    int status = app::run(options);
    returned = true;
    driver.join();
    return status;
  }

  // Waits until a step like `wanted` was recorded.
  bool saw(const WindowStep& wanted) {
    return eventually(
        [&] {
          auto steps = record.steps();
          return std::find(steps.begin(), steps.end(), wanted) != steps.end();
        },
        kHangGuard, 10ms);
  }
  // The position of the first step like `wanted`, or the number of steps.
  std::size_t first(const WindowStep& wanted) {
    auto steps = record.steps();
    return static_cast<std::size_t>(std::find(steps.begin(), steps.end(), wanted) - steps.begin());
  }
  std::string steps_text() {
    std::string text;
    for (const auto& s : record.steps()) text += to_string(s) + "\n";
    return text;
  }
  bool shown(const std::string& label) {
    auto steps = record.steps();
    return std::any_of(steps.begin(), steps.end(), [&](const WindowStep& s) {
      return s.kind == Kind::shown && s.label == label;
    });
  }

  LocalWorld world;
  TempDir data;
  base::env::ScopedOverride user_data{"KESTRO_USER_DATA_DIR", data.path().string()};
  // The runtime lock, the instance socket and the temporary folders are this test's alone, so
  // shells of other tests beside it are other instances.
  TempDir system_temp;
  TempDir runtime;
  base::env::ScopedOverride tmpdir{"TMPDIR", system_temp.path().string()};
  base::env::ScopedOverride runtime_dir{"XDG_RUNTIME_DIR", runtime.path().string()};
  WindowRecord record;
  // Whether the run's pages learn the id of the web process they run in (web_process_id.cpp).
  bool pages_report_processes = false;
};

TEST_F(StartupGtk, SplashThenResourceSplashThenMainOnTheLoopbackFrontWhichHearsVessaReady) {
  const WindowStep main_front{Kind::loaded, "main", kFrontUrl};
  int status = run_shell([&] {
    ASSERT_TRUE(saw(main_front)) << steps_text();
    nlohmann::json health;
    (void)eventually(
        [&] {
          auto v = evaluate_in_window("main", "window.__vessaHealth || null");
          if (v) health = *v;
          return v && !v->is_null();
        },
        kHangGuard, 50ms);
    EXPECT_EQ(health, nlohmann::json("vessa-ready")) << steps_text();
    EXPECT_EQ(evaluate_in_window("main", "window.__vessaBridge"), nlohmann::json(true));
  });
  EXPECT_EQ(status, 0);
  auto steps = record.steps();
  auto splash = std::find_if(steps.begin(), steps.end(), [](const WindowStep& s) {
    return s.kind == Kind::shown && s.label == "splash";
  });
  auto resource = std::find_if(steps.begin(), steps.end(), [](const WindowStep& s) {
    return s.kind == Kind::shown && s.label == "resource-splash";
  });
  auto main = std::find(steps.begin(), steps.end(), main_front);
  ASSERT_NE(splash, steps.end()) << steps_text();
  ASSERT_NE(resource, steps.end()) << steps_text();
  ASSERT_NE(main, steps.end()) << steps_text();
  EXPECT_LT(splash - steps.begin(), resource - steps.begin()) << steps_text();
  EXPECT_LT(resource - steps.begin(), main - steps.begin()) << steps_text();
  EXPECT_GT(world.front().request_count(), 0u);
}

TEST_F(StartupGtk, WithTheFrontDownMainShowsTheOfflinePage) {
  world.stop_front();
  const WindowStep offline{Kind::loaded, "main", framework::app_page_url("offline.html")};
  int status = run_shell([&] { ASSERT_TRUE(saw(offline)) << steps_text(); });
  EXPECT_EQ(status, 0);
  EXPECT_TRUE(shown("splash")) << steps_text();
  EXPECT_FALSE(shown("resource-splash")) << steps_text();
}

// A window's page and the id of the web process it reported.
struct PageProcess {
  std::string url;
  long pid = 0;
};

// Which web process each window's page runs in, as the page itself reports it (the id the test's
// web process extension gives every document), for the shell's windows with the main window on
// the front.
class WebProcessesGtk : public StartupGtk {
 protected:
  WebProcessesGtk() { pages_report_processes = true; }

  // Waits until every window of `labels` is open and each open window's page reports its
  // process; by label.
  std::map<std::string, PageProcess> page_processes(const std::set<std::string>& labels) {
    std::vector<OpenWindow> open;
    EXPECT_TRUE(eventually(
        [&] {
          auto now = open_windows();
          if (!now) return false;
          open = *now;
          std::set<std::string> seen;
          for (const auto& w : open) seen.insert(w.label);
          return std::includes(seen.begin(), seen.end(), labels.begin(), labels.end());
        },
        kHangGuard, 50ms))
        << steps_text();
    std::map<std::string, PageProcess> found;
    for (const auto& w : open) {
      nlohmann::json id;
      EXPECT_TRUE(eventually(
          [&] {
            auto v = evaluate_in_window(w.label, "window.__vessaWebProcessId ?? null");
            if (v) id = *v;
            return v && id.is_number_integer();
          },
          kHangGuard, 50ms))
          << w.label << " never reported its web process";
      if (!id.is_number_integer()) continue;
      auto url = evaluate_in_window(w.label, "location.href");
      found[w.label] = {url && url->is_string() ? url->get<std::string>() : w.url, id.get<long>()};
    }
    return found;
  }
};

// A web process of this program: the child's command name is WebKit's web process (the kernel
// keeps 15 bytes of it).
bool is_own_web_process(long pid) {
  std::ifstream comm(fmt::format("/proc/{}/comm", pid));
  std::string name;
  std::getline(comm, name);
  std::ifstream stat(fmt::format("/proc/{}/stat", pid));
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // "pid (comm) state ppid ...": the command may hold spaces, the last ")" ends it.
  auto close = text.rfind(')');
  if (close == std::string::npos) return false;
  std::istringstream rest(text.substr(close + 1));
  std::string state;
  long parent = 0;
  rest >> state >> parent;
  return name.rfind("WebKitWebProces", 0) == 0 && parent == static_cast<long>(::getpid());
}

// The test's own reading of a page's domain: the shell's built-in pages, or the page's origin.
std::string domain_of(std::string_view url) {
  if (url.rfind("vessa:", 0) == 0) return "built-in";
  auto end = url.find('/', url.find("//") + 2);
  return std::string(url.substr(0, end));
}

using PageProcesses = std::map<std::string, PageProcess>;

std::string map_text(const PageProcesses& pages) {
  std::string text;
  for (const auto& [label, page] : pages)
    text += fmt::format("  {} {} {}\n", label, page.pid, page.url);
  return text;
}

// The rule itself: every page runs in a web process of ours, and pages of different domains
// never in the same one.
void expect_domains_apart(const PageProcesses& pages) {
  const std::string map = map_text(pages);
  for (const auto& [label, page] : pages)
    EXPECT_TRUE(is_own_web_process(page.pid)) << label << " is in no web process of ours\n" << map;
  for (const auto& [a, first] : pages) {
    for (const auto& [b, second] : pages) {
      if (a < b && domain_of(first.url) != domain_of(second.url))
        EXPECT_NE(first.pid, second.pid) << a << " and " << b << " share a process\n" << map;
    }
  }
}

TEST_F(WebProcessesGtk, PagesShareAProcessOnlyWithinTheirDomainAndTheRingHasItsOwn) {
  const WindowStep main_front{Kind::loaded, "main", kFrontUrl};
  PageProcesses pages;
  int status = run_shell([&] {
    ASSERT_TRUE(saw(main_front)) << steps_text();
    pages = page_processes({"main", "choice-ring", "resource-splash", "docked-icon"});
  });
  EXPECT_EQ(status, 0);
  expect_domains_apart(pages);
  const std::string map = map_text(pages);
  ASSERT_EQ(pages.count("main"), 1u) << map;
  ASSERT_EQ(pages.count("resource-splash"), 1u) << map;
  ASSERT_EQ(pages.count("choice-ring"), 1u) << map;
  ASSERT_EQ(pages.count("docked-icon"), 1u) << map;
  EXPECT_EQ(domain_of(pages["docked-icon"].url), "built-in") << map;
  EXPECT_EQ(domain_of(pages["main"].url), domain_of(pages["resource-splash"].url)) << map;
  // Pages of one domain share: the resource splash runs in the main page's process.
  EXPECT_EQ(pages["resource-splash"].pid, pages["main"].pid) << map;
  // The ring's heartbeat must not wait for a busy main page.
  EXPECT_NE(pages["choice-ring"].pid, pages["main"].pid) << map;
}

// A window that goes from a built-in page to the web leaves the built-in pages' process: main
// shows the offline page while the front is down, and the front once it is back.
TEST_F(WebProcessesGtk, TheMainWindowLeavesTheBuiltInProcessForTheFront) {
  world.stop_front();
  const WindowStep offline{Kind::loaded, "main", framework::app_page_url("offline.html")};
  const WindowStep main_front{Kind::loaded, "main", kFrontUrl};
  PageProcesses before, after;
  int status = run_shell([&] {
    ASSERT_TRUE(saw(offline)) << steps_text();
    before = page_processes({"main", "docked-icon"});
    world.restart_front();
    ASSERT_TRUE(evaluate_in_window("main", "document.getElementById('retry').click(), true"));
    ASSERT_TRUE(saw(main_front)) << steps_text();
    after = page_processes({"main", "docked-icon"});
  });
  EXPECT_EQ(status, 0);
  expect_domains_apart(before);
  expect_domains_apart(after);
  const std::string maps = "before:\n" + map_text(before) + "after:\n" + map_text(after);
  ASSERT_EQ(before.count("main"), 1u) << maps;
  ASSERT_EQ(after.count("main"), 1u) << maps;
  EXPECT_EQ(domain_of(before["main"].url), "built-in") << maps;
  EXPECT_EQ(domain_of(after["main"].url), domain_of(kFrontUrl)) << maps;
  // The offline page ran beside the docked icon; the front does not.
  EXPECT_EQ(before["main"].pid, before["docked-icon"].pid) << maps;
  EXPECT_NE(after["main"].pid, after["docked-icon"].pid) << maps;
}

// The ring's page runs while the main page's script is busy (its heartbeat keeps the watchdog
// from releasing a shown ring): ring answers arrive between the start and the end of a 10 s spin
// of the main page.
TEST_F(WebProcessesGtk, TheRingPageAnswersWhileTheMainPageSpins) {
  const WindowStep main_front{Kind::loaded, "main", kFrontUrl};
  std::vector<double> ring_times;
  // Written on the GTK thread, whenever the main page answers.
  struct Spin {
    std::atomic<bool> done{false};
    nlohmann::json value;
  };
  auto spin = std::make_shared<Spin>();
  int status = run_shell([&] {
    ASSERT_TRUE(saw(main_front)) << steps_text();
    (void)page_processes({"main", "choice-ring"});
    auto started = gtk::call_on_ui([spin]() -> Status {
      auto begun = start_in_window("main",
                                   "window.__spin = {start: Date.now()};"
                                   "while (Date.now() - window.__spin.start < 10000) {}"
                                   "window.__spin.end = Date.now();");
      if (!begun) return begun;
      // Queued behind the spin: answers once it has ended.
      evaluate_in_window_then("main", "window.__spin", [spin](Result<nlohmann::json> value) {
        if (value) spin->value = *value;
        spin->done = true;
      });
      return ok();
    });
    ASSERT_TRUE(started) << started.error();
    ASSERT_TRUE(eventually(
        [&] {
          if (auto t = evaluate_in_window("choice-ring", "Date.now()"); t && t->is_number())
            ring_times.push_back(t->get<double>());
          return spin->done.load();
        },
        kHangGuard, 50ms));
  });
  EXPECT_EQ(status, 0);
  ASSERT_TRUE(spin->done.load());
  const nlohmann::json& times = spin->value;
  ASSERT_TRUE(times.is_object() && times.contains("start") && times.contains("end")) << times;
  const double start = times["start"].get<double>(), end = times["end"].get<double>();
  const auto during = std::count_if(ring_times.begin(), ring_times.end(),
                                    [&](double t) { return t > start && t < end; });
  EXPECT_GT(during, 0) << "no ring answer during the main page's spin from " << start << " to "
                       << end << " (" << ring_times.size() << " answers, the last at "
                       << (ring_times.empty() ? 0 : ring_times.back()) << ")";
}

}  // namespace
}  // namespace vessa::test::local
