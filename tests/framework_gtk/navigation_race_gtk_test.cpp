// A page's calls while its window navigates, on the real channel: between a navigation's start
// and its commit WebKit already reports the target URL while the old document still runs and can
// still call. Every call must be judged as the document that made it.
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <thread>

#include "framework/conformance/gtk_harness.hpp"
#include "framework_gtk/loopback_http.hpp"

namespace vessa::test::conformance {
namespace {

// Calls `probe` over and over, counting the refusals; `probe` is admitted for the trusted origin
// only.
constexpr const char* kUntrustedPage = R"(<!doctype html><html><body><script>
  window.__rejected = 0; window.__admitted = 0;
  function loop() {
    __VESSA__.core.invoke('probe', {from: 'untrusted'}).then(function () {
      window.__admitted++; setTimeout(loop, 1);
    }, function (e) { window.__last = e; window.__rejected++; setTimeout(loop, 1); });
  }
  loop();
</script></body></html>)";

constexpr const char* kTrustedPage = R"(<!doctype html><html><body><script>
  __VESSA__.core.invoke('probe', {from: 'trusted'});
</script></body></html>)";

struct Probe {
  std::string from;
  std::string document_url;
};

class Race {
 public:
  Race() {
    untrusted.page("/", kUntrustedPage);
    trusted.page("/", kTrustedPage);
    trusted.hold("/");
  }

  // `probe` for the trusted origin in "main"; the harness's report command for both origins.
  std::unique_ptr<framework::CommandAccessTable> table() const {
    std::map<std::string, std::vector<framework::CommandAccessTable::SeedEntry>> seed;
    for (const auto& origin : {untrusted.origin(), trusted.origin()})
      seed["conformance_report"].push_back({false, origin + "/*", {"*"}, {}});
    seed["probe"].push_back({false, trusted.origin() + "/*", {"main"}, {}});
    auto built = framework::CommandAccessTable::build(std::move(seed), [](std::string_view) {
      return std::optional<std::vector<std::string>>();
    });
    EXPECT_TRUE(built) << built.error();
    return built ? std::move(*built) : nullptr;
  }

  void configure(GtkHarness& harness) {
    harness.commands.sync("probe", [this](const framework::AdmittedCall& inv) {
      std::lock_guard guard(lock);
      const auto& page = inv.window.page;
      admitted.push_back({inv.args.value("from", ""), page && *page ? (*page)->href() : ""});
      return Answer(json(nullptr));
    });
  }

  std::vector<Probe> probes() {
    std::lock_guard guard(lock);
    return admitted;
  }

  static bool eventually(const std::function<bool()>& done) {
    return test::eventually(done, kWait, std::chrono::milliseconds(20));
  }

  // Waits until the untrusted page has been refused `more` further times.
  static bool refused_more(GtkHarness& harness, int more) {
    auto start = harness.page_value("main", "window.__rejected");
    if (!start) return false;
    int from = start->get<int>();
    return eventually([&] {
      auto now = harness.page_value("main", "window.__rejected");
      return now && now->get<int>() >= from + more;
    });
  }

  LoopbackHttp untrusted;
  LoopbackHttp trusted;
  std::mutex lock;
  std::vector<Probe> admitted;
};

TEST(GtkNavigationRace, CallsDuringANavigationToTheTrustedFrontAreJudgedAsTheirOwnDocument) {
  GtkHarness harness;
  AppRun run;
  Race race;
  race.configure(harness);
  const std::string target = race.trusted.origin() + "/";
  run_app(
      harness, nullptr,
      [&](App& app) {
        auto main = open_remote(app, race.untrusted.origin() + "/");
        ASSERT_TRUE(harness.wait_page("main", race.untrusted.origin() + "/"));
        ASSERT_TRUE(Race::refused_more(harness, 5));
        // The shell sends the window to the trusted front; the answer is held, so the navigation
        // stays pending while the old page keeps calling.
        ASSERT_TRUE(main.navigate(target));
        ASSERT_TRUE(Race::eventually([&] {
          return race.trusted.held_request_seen() && main.url().value_or("") == target;
        })) << "the navigation never started";
        ASSERT_TRUE(Race::refused_more(harness, 20));
        auto last = harness.page_value("main", "window.__last");
        ASSERT_TRUE(last);
        EXPECT_EQ(*last, json("Command probe not allowed by ACL"));
        race.trusted.release();
        ASSERT_TRUE(Race::eventually([&] {
          for (const auto& p : race.probes())
            if (p.from == "trusted") return true;
          return false;
        })) << "the trusted page never called";
      },
      run, {}, false, race.table());
  auto probes = race.probes();
  ASSERT_FALSE(probes.empty());
  for (const auto& p : probes) {
    EXPECT_EQ(p.from, "trusted") << "a call of the old page was judged as " << p.document_url;
    EXPECT_EQ(p.document_url, target);
  }
}

TEST(GtkNavigationRace, APageRedirectedTowardsTheTrustedFrontThatStopsTheLoadGetsNoCallAdmitted) {
  GtkHarness harness;
  AppRun run;
  Race race;
  race.configure(harness);
  race.untrusted.redirect("/away", race.trusted.origin() + "/");
  run_app(
      harness, nullptr,
      [&](App& app) {
        auto home = race.untrusted.origin() + "/";
        open_remote(app, home);
        ASSERT_TRUE(harness.wait_page("main", home));
        // The page sends itself to its own server, which redirects it to the trusted front.
        ASSERT_TRUE(harness.page_value("main",
                                       "(setTimeout(function () { location.href = "
                                       "'/away'; }, 0), true)"));
        ASSERT_TRUE(Race::eventually([&] { return race.trusted.held_request_seen(); }));
        ASSERT_TRUE(Race::refused_more(harness, 20));
        // It stops the load and goes on calling from the document it still is.
        ASSERT_TRUE(harness.page_value("main", "(window.stop(), true)"));
        ASSERT_TRUE(Race::refused_more(harness, 20));
        race.trusted.release();
        ASSERT_TRUE(Race::refused_more(harness, 5));
        auto here = harness.page_value("main", "location.origin");
        ASSERT_TRUE(here);
        EXPECT_EQ(*here, json(race.untrusted.origin()));
      },
      run, {}, false, race.table());
  for (const auto& p : race.probes())
    ADD_FAILURE() << "admitted a call from " << p.from << " judged as " << p.document_url;
}

}  // namespace
}  // namespace vessa::test::conformance
