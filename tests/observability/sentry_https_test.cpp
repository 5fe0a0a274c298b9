// The client against a loopback HTTPS server playing the service, with the envelopes checked by
// the service's own JavaScript SDK parser.
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/env.hpp"
#include "net/net.hpp"
#include "observability/event_log.hpp"
#include "observability/sentry_native/sentry_native.hpp"
#include "observability/sentry_support.hpp"
#include "observability/session.hpp"
#include "support/child.hpp"
#include "support/http_server.hpp"
#include "support/paths.hpp"
#include "support/temp_dir.hpp"

namespace sn = vessa::observability::sentry_native;
namespace obs = vessa::observability;
using nlohmann::json;

namespace {

const std::string kKey = "0123456789abcdef0123456789abcdef";

// The service's ingest endpoint; it keeps each envelope's bytes as the handler received them.
struct Service {
  vessa::test::HttpServer server{vessa::test::HttpServer::Scheme::https};
  std::mutex mutex;
  std::vector<std::string> bodies;
  Service() {
    server.post("/api/42/envelope/", [this](const httplib::Request& req, httplib::Response& res) {
      {
        std::lock_guard lock(mutex);
        bodies.push_back(req.body);
      }
      res.set_content("{}", "application/json");
    });
    server.start();
  }
  std::vector<std::string> received() {
    std::lock_guard lock(mutex);
    return bodies;
  }
  std::string dsn() const { return fmt::format("https://{}@127.0.0.1:{}/42", kKey, server.port()); }
};

// The envelope as the SDK's parser reads it: [header, [[item header, payload]]].
json parse_with_sdk(const std::string& envelope) {
  vessa::test::TempDir tmp;
  auto file = tmp.write("envelope", envelope);
  auto parser = std::filesystem::path(vessa::test::source_dir()) / "tools/sentry-envelope/parse.js";
  auto run = vessa::test::run_child({"/usr/bin/env", "node", parser.string(), file.string()});
  EXPECT_EQ(run.exit_code, 0) << run.err;
  return run.exit_code == 0 ? json::parse(run.out) : json();
}

std::optional<sn::ClientGuard> start_client(const Service& service) {
  vessa::net::set_settings(
      {.extra_ca_file = vessa::test::test_certificates().ca, .host_mappings = {}});
  return sn::init_sentry_with(vessa::test::test_settings(service.dsn()),
                              [](const sn::Dsn& dsn) { return sn::make_http_transport(dsn, {}); });
}

}  // namespace

TEST(SentryHttps, AllowListedErrorArrivesAsAValidEnvelope) {
  Service service;
  vessa::test::TempDir tmp;
  vessa::base::env::ScopedOverride env("LOG_FILE_PATH", (tmp / "main.log").string());
  auto guard = start_client(service);
  ASSERT_TRUE(guard);

  obs::log_event("ERROR", "vessa", "app.not_listed", json{{"x", 1}});
  obs::log_event("ERROR", "vessa", "updater.startup_failed",
                 json{{"error", "https://user:pw@cdn.example/x?token=1"}, {"home", "/Users/bob"}});
  sn::flush_sentry();

  auto requests = service.server.requests();
  ASSERT_EQ(requests.size(), 1u);
  const auto& request = requests[0];
  auto bodies = service.received();
  ASSERT_EQ(bodies.size(), 1u);
  const std::string& body = bodies[0];
  EXPECT_EQ(request.header("Content-Type"), "application/x-sentry-envelope");
  EXPECT_NE(request.header("X-Sentry-Auth").find("sentry_key=" + kKey), std::string::npos);

  json parsed = parse_with_sdk(body);
  ASSERT_TRUE(parsed.is_array());
  const json& header = parsed[0];
  const json& item_header = parsed[1][0][0];
  const json& event = parsed[1][0][1];
  EXPECT_EQ(header["event_id"], event["event_id"]);
  EXPECT_EQ(header["dsn"], service.dsn());
  EXPECT_EQ(item_header["type"], "event");
  EXPECT_EQ(event["level"], "error");
  EXPECT_EQ(event["message"], "updater.startup_failed");
  EXPECT_EQ(event["fingerprint"], json::array({"kestro-vessa", "updater.startup_failed"}));
  EXPECT_EQ(event["tags"], (json{{"component", "kestro-vessa"},
                                 {"event", "updater.startup_failed"},
                                 {"process", "vessa"},
                                 {"session_id", obs::initialize_session()},
                                 {"source_sha", "0123456789abcdef0123456789abcdef01234567"},
                                 {"target", "macos-universal"}}));
  EXPECT_EQ(event["release"], "kestro-vessa@2.4.0");
  EXPECT_EQ(event["environment"], "production");
  EXPECT_EQ(event["dist"], "macos-universal");
  EXPECT_EQ(event["platform"], "native");
  for (const char* absent : {"user", "request", "contexts", "extra", "breadcrumbs", "server_name"})
    EXPECT_FALSE(event.contains(absent)) << absent;
  for (const char* leak : {"bob", "cdn.example", "token", "\"/"})
    EXPECT_EQ(body.find(leak), std::string::npos) << leak;
}

TEST(SentryHttps, UncaughtExceptionInAChildArrivesBeforeItExits) {
  Service service;
  auto child =
      vessa::test::run_child({vessa::test::test_program("observability_panic_child").string(),
                              "main", service.dsn(), vessa::test::test_certificates().ca.string()});
  EXPECT_EQ(child.term_signal, SIGABRT) << child.err;
  auto bodies = service.received();
  ASSERT_EQ(bodies.size(), 1u) << child.err;
  json parsed = parse_with_sdk(bodies[0]);
  ASSERT_TRUE(parsed.is_array());
  const json& event = parsed[1][0][1];
  EXPECT_EQ(event["level"], "fatal");
  EXPECT_EQ(event["exception"]["values"][0]["type"], "panic");
  EXPECT_EQ(event["exception"]["values"][0]["value"], "runtime error");
  EXPECT_EQ(event["exception"]["values"][0]["mechanism"]["handled"], false);
  EXPECT_EQ(event["fingerprint"], json::array({"{{ default }}"}));
  EXPECT_EQ(bodies[0].find("bob"), std::string::npos);
}

TEST(SentryHttps, PanicCaughtInABaseThreadArrivesAsTheFatalEvent) {
  Service service;
  auto child = vessa::test::run_child(
      {vessa::test::test_program("observability_panic_child").string(), "base_thread",
       service.dsn(), vessa::test::test_certificates().ca.string()});
  // The thread's panic is its join error; the process itself goes on and ends normally.
  EXPECT_EQ(child.exit_code, 0) << child.err;
  EXPECT_NE(child.out.find("joined: worker exploded"), std::string::npos) << child.out;
  auto bodies = service.received();
  ASSERT_EQ(bodies.size(), 1u) << child.err;
  json parsed = parse_with_sdk(bodies[0]);
  ASSERT_TRUE(parsed.is_array());
  const json& event = parsed[1][0][1];
  EXPECT_EQ(event["level"], "fatal");
  const json& ex = event["exception"]["values"][0];
  EXPECT_EQ(ex["type"], "panic");
  EXPECT_EQ(ex["value"], "runtime error");
  EXPECT_EQ(ex["mechanism"]["type"], "panic");
  EXPECT_EQ(ex["mechanism"]["handled"], false);
  EXPECT_EQ(event["fingerprint"], json::array({"{{ default }}"}));
  EXPECT_EQ(bodies[0].find("bob"), std::string::npos);
}
