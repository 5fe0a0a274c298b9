// The trust a run against loopback servers gives the GTK backend: the window asks for the front
// by its real name and port 443, the loopback CONNECT proxy tunnels it to the loopback HTTPS
// server, and the test certificate is accepted for that name.
#include <gtest/gtest.h>

#include <algorithm>

#include "framework/conformance/framework_commands.hpp"
#include "framework/conformance/gtk_harness.hpp"
#include "support/connect_proxy.hpp"
#include "support/http_server.hpp"

namespace vessa::test::conformance {
namespace {

constexpr const char* kFrontPage =
    "<!doctype html><html><body><p id=\"front\">loopback front</p></body></html>";
constexpr const char* kFrontUrl = "https://app.kestro.example/io.kestro/";

class TrustedHarness : public GtkHarness {
 public:
  explicit TrustedHarness(framework::gtk::WebTrust trust) : trust_(std::move(trust)) {}
  std::unique_ptr<framework::Backend> backend() override {
    framework::gtk::GtkBackendOptions options{"io.kestro.conformance", "Kestro", {}};
    options.web_trust = trust_;
    auto made = framework::gtk::make_gtk_backend(std::move(options));
    EXPECT_TRUE(made) << made.error();
    return made ? std::move(*made) : nullptr;
  }

 private:
  framework::gtk::WebTrust trust_;
};

// The harness's report command, admitted for the front's origin.
std::unique_ptr<framework::CommandAccessTable> front_table() {
  std::map<std::string, std::vector<framework::CommandAccessTable::SeedEntry>> seed;
  seed["conformance_report"].push_back({false, "https://app.kestro.example/*", {"*"}, {}});
  auto built = framework::CommandAccessTable::build(
      std::move(seed), [](std::string_view) { return std::optional<std::vector<std::string>>(); });
  EXPECT_TRUE(built) << built.error();
  return built ? std::move(*built) : nullptr;
}

TEST(GtkWebTrust, AWindowLoadsTheFrontByItsNameFromTheLoopbackServer) {
  HttpServer front(HttpServer::Scheme::https);
  front.get("/io.kestro/", HttpServer::status(200, kFrontPage, "text/html"));
  front.start();
  ConnectProxy proxy({{"app.kestro.example", 443, front.port()}});
  TrustedHarness harness({proxy.uri(), test::test_certificates().cert, {"app.kestro.example"}});
  AppRun run;
  run_app(
      harness, nullptr,
      [&](App& app) {
        open_remote(app, kFrontUrl);
        ASSERT_TRUE(harness.wait_page("main", kFrontUrl));
        EXPECT_EQ(harness.page_value("main", "document.getElementById('front').textContent"),
                  json("loopback front"));
      },
      run, {}, false, front_table());
  auto tunnels = proxy.tunnels();
  EXPECT_NE(std::find(tunnels.begin(), tunnels.end(), "app.kestro.example:443"), tunnels.end());
  auto requests = front.requests();
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests.front().path, "/io.kestro/");
  EXPECT_EQ(requests.front().header("Host"), "app.kestro.example");
}

// The production front, loaded for real in every window the compiled table names, is answered
// each framework command the table grants it there and refused every other one.
TEST(GtkWebTrust, TheFrontIsAnsweredTheFrameworkCommandsGrantedToItsWindow) {
  const std::string host(app_config::production_front_host());
  const std::string url = production_front_page();
  HttpServer front(HttpServer::Scheme::https);
  front.get("/io.kestro/", HttpServer::status(200, kFrontPage, "text/html"));
  front.start();
  ConnectProxy proxy({{host, 443, front.port()}});
  TrustedHarness harness({proxy.uri(), test::test_certificates().cert, {host}});
  AppRun run;
  run_app(
      harness, [](Builder& b) { with_suite_directories(b); },
      [&](App& app) {
        int answered = 0, refused = 0;
        for (const auto& label : every_label()) {
          auto options = window_options(label, "");
          options.url = framework::PageUrl::remote(url);
          auto window = app.create_window(options);
          ASSERT_TRUE(window) << window.error();
          ASSERT_TRUE(harness.wait_page(label, url)) << label;
          auto [a, r] = check_framework_commands(harness, label, /*local=*/false);
          answered += a;
          refused += r;
          ASSERT_TRUE(window->close());
          ASSERT_TRUE(eventually([&] { return !app.get_window(label); }, kWait));
        }
        // The front is granted the core set in seven windows and nothing in the others.
        EXPECT_GT(answered, 94 * 6);
        EXPECT_GT(refused, 94 * 2);
      },
      run, {}, false, compiled_access_table(/*front_reports=*/true));
  EXPECT_EQ(run.status, 0);
}

}  // namespace
}  // namespace vessa::test::conformance
