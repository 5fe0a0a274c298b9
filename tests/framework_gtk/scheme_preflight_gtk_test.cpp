// A page's cross-scheme request that is not "simple" (a custom header, or a method other than
// GET/HEAD/POST): WebKit hands a CORS-enabled custom scheme the real request straight away and
// never sends an OPTIONS preflight to its handler, so a scheme (or the front proxy behind one)
// sees the request itself, custom headers included. Should an engine update start preflighting,
// this test says so.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <string_view>

#include "framework/conformance/gtk_harness.hpp"

namespace vessa::test::conformance {
namespace {

struct Case {
  const char* name;
  const char* method;
  const char* init;   // the fetch options, as JavaScript
  const char* probe;  // the X-Probe header the handler must receive ("" when none is sent)
};

std::string header(const framework::SchemeRequest& r, std::string_view name) {
  for (const auto& [key, value] : r.headers) {
    if (key.size() == name.size() &&
        std::equal(key.begin(), key.end(), name.begin(), [](char a, char b) {
          return std::tolower(static_cast<unsigned char>(a)) ==
                 std::tolower(static_cast<unsigned char>(b));
        }))
      return value;
  }
  return "";
}

TEST(GtkSchemePreflight, NonSimpleCrossSchemeFetchArrivesWithoutAnOptionsPreflight) {
  const Case cases[] = {
      {"custom header", "GET", "{method: 'GET', headers: {'X-Probe': 'p-1'}}", "p-1"},
      {"PUT", "PUT", "{method: 'PUT', body: 'b-1'}", ""},
      {"PUT with a custom header", "PUT", "{method: 'PUT', headers: {'X-Probe': 'p-2'}}", "p-2"},
  };
  GtkHarness harness;
  AppRun run;
  std::mutex lock;
  // "METHOD path [X-Probe]" of every request the handler gets, in arrival order.
  std::vector<std::string> seen;
  auto configure = [&](framework::Builder& b) {
    b.register_blocking_scheme("preflight", [&](const framework::SchemeRequest& r) {
      {
        std::lock_guard guard(lock);
        seen.push_back(r.method + " " + r.url.substr(r.url.find("//") + 2) + " [" +
                       header(r, "X-Probe") + "]");
      }
      framework::SchemeResponse response;
      response.headers = {{"Access-Control-Allow-Origin", "*"},
                          {"Access-Control-Allow-Methods", "GET, PUT, OPTIONS"},
                          {"Access-Control-Allow-Headers", "X-Probe"}};
      response.mime_type = "text/plain";
      if (r.method == "OPTIONS") {
        response.status = 204;
      } else {
        response.body = r.method;
      }
      return response;
    });
  };
  run_app(
      harness, configure,
      [&](App& app) {
        open_window(app, "main", "a.html");
        ASSERT_TRUE(harness.wait_page("main", page_url("a.html")));
        for (const auto& c : cases) {
          SCOPED_TRACE(c.name);
          {
            std::lock_guard guard(lock);
            seen.clear();
          }
          std::string path = std::string("localhost/") + c.method;
          auto answer = harness.page_value(
              "main",
              fmt::format("fetch({}, {}).then(function (r) {{ return r.text().then(function (t) "
                          "{{ return {{status: r.status, body: t}}; }}); }}, function (e) {{ "
                          "return {{error: String(e)}}; }})",
                          json("preflight://" + path).dump(), c.init));
          ASSERT_TRUE(answer);
          EXPECT_EQ(*answer, (json{{"status", 200}, {"body", c.method}}));
          std::lock_guard guard(lock);
          EXPECT_EQ(seen, (std::vector<std::string>{std::string(c.method) + " " + path + " [" +
                                                    c.probe + "]"}));
        }
      },
      run);
}

}  // namespace
}  // namespace vessa::test::conformance
