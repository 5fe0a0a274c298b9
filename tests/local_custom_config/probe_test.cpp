// The probe of a document's URLs against real loopback servers.
#include "local_custom_config/probe.hpp"

#include <condition_variable>
#include <thread>

#include <gtest/gtest.h>

#include "local_custom_config/fixture.hpp"
#include "local_custom_config/runtime.hpp"
#include "support/eventually.hpp"
#include "support/http_server.hpp"
#include "support/json_array.hpp"
#include "support/temp_dir.hpp"

namespace vessa::local_custom_config::probe {
namespace {

using nlohmann::json;
using vessa::test::HttpServer;
using namespace std::chrono_literals;

// The same bound the tests use against hanging, so that a slow machine does not turn an ordinary
// answer into a timeout.
constexpr std::chrono::milliseconds kTimeout{vessa::test::kHangGuard};

// Without `computes` the member is left out altogether rather than written as an empty list, since
// the model treats the two differently.
model::LocalCustomConfig config_with(json overrides, std::optional<json> computes = std::nullopt,
                                     int schema = 2) {
  auto doc = test::document(schema);
  doc["overrides"] = std::move(overrides);
  if (computes) doc["computes"] = *computes;
  auto built = model::build_validated_config(doc, static_cast<std::uint8_t>(schema));
  EXPECT_TRUE(built);
  return *built;
}
// A braced list is the list of overrides, also with one element.
model::LocalCustomConfig config_with(std::initializer_list<json> overrides,
                                     std::optional<json> computes = std::nullopt, int schema = 2) {
  return config_with(vessa::test::json_array(overrides), std::move(computes), schema);
}

json router(const std::string& scope, json tasks) {
  return {{"scope", scope}, {"tasks", std::move(tasks)}};
}

// "status/httpStatus/cause" of a result, for compact comparisons.
std::string shape(const LocalResourceProbeResult& r) {
  // For example "reachable/404/HTTP 404" or "disabled/-/-". A dash stands for an absent value, so
  // a cause that is present but empty would show as nothing after the last slash.
  return std::string(to_string(r.status)) + "/" +
         (r.http_status ? std::to_string(*r.http_status) : "-") + "/" + r.cause.value_or("-");
}

// Some targets are known by their full name, others by a part of it: "zerka:x:front" by its
// ending, "a:aeft-router:b" by a part in the middle. Case matters, so "App:api" falls through to
// "resource", the family of whatever matches no rule.
TEST(Probe, Families) {
  const std::vector<std::pair<std::string, std::string>> rows = {
      {"app:api", "api"},           {"core:api", "api"},
      {"feature:api", "api"},       {"app:front", "front"},
      {"app:onboarding", "front"},  {"app:updater", "updater"},
      {"zerka:x:front", "front"},   {"runtime:compute-router", "compute"},
      {"x:compute", "compute"},     {"adobe:panel", "adobe"},
      {"a:aeft-router:b", "adobe"}, {"App:api", "resource"},
      {"other", "resource"},
  };
  for (const auto& [target, family] : rows) {
    EXPECT_EQ(to_string(resource_family(target)), family) << target;
  }
}

TEST(Probe, TaskRouterRules) {
  // 16384 tasks is the most a router may declare; `too_many` adds one. Keys and destinations are
  // all different, so the count alone decides.
  json many = json::object();
  for (int i = 0; i < 16384; ++i)
    many["t/" + std::to_string(i)] = "d/" + std::to_string(i) + ".cjs";
  json too_many = many;
  too_many["t/x"] = "d/x.cjs";
  std::string long_part(129, 'a');
  // A key is a path of parts joined by slashes. The loop adds 17 parts to the first, which makes
  // 18, one too many; the 16 rounds for `key17` make 17, the longest that passes. A key also needs
  // at least two parts.
  std::string key18 = "a";
  for (int i = 0; i < 17; ++i) key18 += "/a";
  std::string key17 = "a";
  for (int i = 0; i < 16; ++i) key17 += "/a";
  struct Row {
    json value;
    bool valid;
  };
  // The scope must equal the expected "s" exactly. Destinations have to end in .cjs and must be
  // able to exist side by side on disk: "x/A.cjs" and "x/a.cjs" collide where file names ignore
  // case, and "x.cjs" cannot be both a file and the directory of "x.cjs/y.cjs".
  const std::vector<Row> rows = {
      {router("s", {{"a/b", "dist/a.cjs"}}), true},
      {router("S", {{"a/b", "dist/a.cjs"}}), false},
      {json::array(), false},
      {{{"scope", "s"}}, false},
      {router("s", json::object()), false},
      {router("s", many), true},
      {router("s", too_many), false},
      {router("s", {{"a", "a.cjs"}}), false},
      {router("s", {{key17, "a.cjs"}}), true},
      {router("s", {{key18, "a.cjs"}}), false},
      {router("s", {{"a//b", "a.cjs"}}), false},
      {router("s", {{"a/b/", "a.cjs"}}), false},
      {router("s", {{"a/" + long_part, "a.cjs"}}), false},
      {router("s", {{"a/b", 5}}), false},
      {router("s", {{"a/b", "a.js"}}), false},
      {router("s", {{"a/b", "task-router.json"}}), false},
      {router("s", {{"a/b", "x/A.cjs"}, {"a/c", "x/a.cjs"}}), false},
      {router("s", {{"a/b", "x.cjs"}, {"a/c", "x.cjs/y.cjs"}}), false},
  };
  for (const auto& row : rows) {
    // Cut to 120 characters because the routers with thousands of tasks would flood the message.
    EXPECT_EQ(is_task_router(row.value, "s"), row.valid) << row.value.dump().substr(0, 120);
  }
}

// Two servers on different ports are two origins, which is what the redirect rules need. Paths on
// `server` cover the plain answers, the redirects and the router documents; `other` is only the
// far end of /hop.
class ProbeServer : public ::testing::Test {
 protected:
  void SetUp() override {
    server.get("/ok", HttpServer::status(200, "", "text/html"));
    server.get("/missing", HttpServer::status(404, "gone"));
    server.get("/no-head", HttpServer::status(405, ""));
    server.get("/empty-type", [](const httplib::Request&, httplib::Response& res) {
      res.set_header("Content-Type", "");
      res.status = 200;
    });
    // Asks `other` for its address while handling a request, when both servers have been started.
    server.get("/hop", [this](const httplib::Request&, httplib::Response& res) {
      res.status = 302;
      res.set_header("Location", other.url("/ok"));
    });
    server.get("/same-hop", HttpServer::redirect(302, "/missing"));
    // /chain/n takes n redirects to reach its 200: /chain/2 leads to /chain/1, then to /chain/0.
    server.get(R"(/chain/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
      int n = std::stoi(req.matches[1]);
      if (n == 0) {
        res.status = 200;
        return;
      }
      res.status = 302;
      res.set_header("Location", "/chain/" + std::to_string(n - 1));
    });
    server.get("/router", HttpServer::status(200, router("router", {{"a/b", "dist/a.cjs"}}).dump(),
                                             "application/json"));
    server.get("/router-redirect", HttpServer::redirect(307, "/router"));
    server.get("/router-announced", HttpServer::body_with_length(1048577, 10));
    server.get("/router-exact", [](const httplib::Request&, httplib::Response& res) {
      std::string body = router("router", {{"a/b", "dist/a.cjs"}}).dump();
      // Pads the document with spaces to exactly 1048576 bytes, the limit. Blanks after a JSON
      // value are allowed, so it remains a valid router.
      body.resize(1048576, ' ');
      res.set_content(body, "application/json");
    });
    // One byte over the limit in a chunked body, which has no Content-Length. The excess can only
    // be noticed while reading, unlike with /router-announced.
    server.get("/router-over", HttpServer::chunked(1048577));
    server.get("/not-json", HttpServer::status(200, "{", "application/json"));
    other.get("/ok", HttpServer::status(200));
    server.start();
    other.start();
  }

  HttpServer server;
  HttpServer other;
};

// For ordinary entries any HTTP answer means reachable; a 404 or 405 is only noted as the cause.
// Redirects are followed, but a front must end on its own origin: /hop makes "app:front"
// unreachable despite the 200, while "core:api" takes the same hop without complaint. Twenty
// redirects are still accepted.
TEST_F(ProbeServer, OrdinaryOverrides) {
  struct Row {
    std::string target;
    std::string path;
    bool enabled;
    std::string expected;
  };
  const std::vector<Row> rows = {
      {"app:front", "/disabled-only", false, "disabled/-/-"},
      {"slot:a", "/ok", true, "reachable/200/-"},
      {"slot:b", "/missing", true, "reachable/404/HTTP 404"},
      {"slot:c", "/no-head", true, "reachable/405/HTTP 405"},
      {"app:front", "/hop", true, "unreachable/200/Redirected outside the active front origin"},
      {"app:onboarding", "/same-hop", true, "reachable/404/HTTP 404"},
      {"core:api", "/hop", true, "reachable/200/-"},
      {"slot:d", "/chain/20", true, "reachable/200/-"},
  };
  json overrides = json::array();
  for (const auto& row : rows) {
    overrides.push_back(test::override_entry(row.target, server.url(row.path), row.enabled));
  }
  auto results = probe_local_custom_resources(config_with(overrides), kTimeout);
  ASSERT_TRUE(results) << results.error();
  ASSERT_EQ(results->size(), rows.size());
  // Results come one for each override and in the document's order, so they can be matched by
  // index. The URL reported is the configured one, not the one a redirect led to.
  for (std::size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(shape((*results)[i]), rows[i].expected) << rows[i].target << " " << rows[i].path;
    EXPECT_EQ((*results)[i].target, rows[i].target);
    EXPECT_EQ((*results)[i].url, server.url(rows[i].path));
  }
  // Absent values are written as null rather than left out, so the same members are there for a
  // disabled entry.
  EXPECT_EQ(
      to_json((*results)[0]).dump(),
      R"({"cause":null,"contentType":null,"family":"front","httpStatus":null,"status":"disabled","target":"app:front","url":")" +
          server.url("/disabled-only") + "\"}");
  EXPECT_EQ((*results)[1].content_type, "text/html");
  for (const auto& request : server.requests()) {
    EXPECT_NE(request.target, "/disabled-only") << "a disabled entry is never requested";
  }
}

// 21 redirects are one more than the probe follows. It then reports no HTTP status, although the
// server did answer each step, and the wording of the cause is left open here.
TEST_F(ProbeServer, TooManyRedirectsAndContentTypes) {
  auto results = probe_local_custom_resources(
      config_with({test::override_entry("slot:a", server.url("/chain/21")),
                   test::override_entry("slot:b", server.url("/empty-type"))}),
      kTimeout);
  ASSERT_TRUE(results);
  EXPECT_EQ((*results)[0].status, LocalResourceProbeStatus::unreachable);
  EXPECT_FALSE((*results)[0].http_status);
  EXPECT_TRUE((*results)[0].cause && !(*results)[0].cause->empty());
  // A header that is present but empty is kept as an empty string, not turned into an absent type.
  EXPECT_EQ((*results)[1].content_type, "");
}

// Compute entries are held to more than ordinary ones: the answer must be a 200 whose body is a
// valid router for the entry's id. A 404 therefore means unreachable here, and a redirect is not
// followed even within the same origin, so /router-redirect reports the 307 itself.
TEST_F(ProbeServer, ComputeEntries) {
  struct Row {
    std::string id;
    std::string path;
    std::string expected;
  };
  // The id is compared with the declared scope by case: "Router" fails against the document that
  // satisfies "router". Both oversized routers give the same cause, and the one of exactly 1048576
  // bytes passes.
  const std::vector<Row> rows = {
      {"router", "/router", "reachable/200/-"},
      {"Router", "/router",
       "unreachable/200/task-router.json must declare scope Router and at least one task"},
      {"router", "/router-redirect", "unreachable/307/HTTP 307"},
      {"router", "/router-announced", "unreachable/200/task-router.json exceeds 1048576 bytes"},
      {"router", "/router-exact", "reachable/200/-"},
      {"router", "/router-over", "unreachable/200/task-router.json exceeds 1048576 bytes"},
      {"router", "/not-json", "unreachable/200/task-router.json is not valid JSON"},
      {"router", "/missing", "unreachable/404/HTTP 404"},
  };
  json computes = json::array();
  for (std::size_t i = 0; i < rows.size(); ++i) {
    // Ids must be unique ignoring case in a real document; the probe itself does not care.
    computes.push_back({{"enabled", true}, {"id", rows[i].id}, {"url", server.url(rows[i].path)}});
  }
  // In schema 1 a compute is an override whose target starts with "runtime:compute:". What
  // follows, here "router", is the id that the document's scope must match.
  auto results = probe_local_custom_resources(
      config_with({test::override_entry("runtime:compute:router", server.url("/router"))},
                  std::nullopt, 1),
      kTimeout);
  ASSERT_TRUE(results);
  ASSERT_EQ(results->size(), 1u);
  EXPECT_EQ(shape((*results)[0]), "reachable/200/-");
  EXPECT_EQ((*results)[0].family, LocalResourceFamily::compute);
  // The document itself is needed, so the request is a GET that asks for JSON; a HEAD would bring
  // no body to check.
  EXPECT_EQ(server.requests().back().method, "GET");
  EXPECT_EQ(server.requests().back().header("Accept"), "application/json");

  // Filled in directly, without `build_validated_config`, because the rows repeat the id "router".
  // It has no overrides, so the results are those of the computes alone.
  auto v2 = model::LocalCustomConfig{
      model::LocalCustomConfigV2{"effective-remote",
                                 std::vector<model::LocalCustomCompute>{},
                                 "c",
                                 "t",
                                 model::LocalCustomConfigEnvironment::staging,
                                 {},
                                 2,
                                 "t"}};
  auto& list = *std::get<model::LocalCustomConfigV2>(v2.document).computes;
  for (const auto& c : computes) list.push_back({true, c["id"], std::nullopt, c["url"]});
  // Points at a router that exists, so "disabled" can only come from the flag.
  list.push_back({false, "off", std::nullopt, server.url("/router")});
  auto out = probe_local_custom_resources(v2, kTimeout);
  ASSERT_TRUE(out);
  ASSERT_EQ(out->size(), rows.size() + 1);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(shape((*out)[i]), rows[i].expected) << rows[i].path;
    // The target is put together from the id, in the same form that schema 1 uses for its
    // overrides.
    EXPECT_EQ((*out)[i].target, "runtime:compute:" + rows[i].id);
  }
  EXPECT_EQ(shape(out->back()), "disabled/-/-");
  EXPECT_EQ(out->back().family, LocalResourceFamily::compute);
}

// The server accepts no request in the sense of answering it, so the full 300 ms pass and the text
// names the limit that was handed in. An ordinary entry and a compute entry report it alike,
// without an HTTP status.
TEST(ProbeSilent, TimesOutWithItsOwnText) {
  vessa::test::SilentServer silent;
  auto url = "http://127.0.0.1:" + std::to_string(silent.port()) + "/x";
  auto results = probe_local_custom_resources(
      config_with(
          {test::override_entry("slot:a", url), test::override_entry("runtime:compute:r", url)},
          std::nullopt, 1),
      std::chrono::milliseconds(300));
  ASSERT_TRUE(results);
  EXPECT_EQ(shape((*results)[0]), "unreachable/-/Timeout after 300ms");
  EXPECT_EQ(shape((*results)[1]), "unreachable/-/Timeout after 300ms");
}

// Batches of eight: the ninth request leaves only after the first eight have ended.
TEST(ProbeBatches, AtMostEightInFlight) {
  HttpServer server;
  std::mutex lock;
  std::condition_variable changed;
  int in_flight = 0;
  int most = 0;
  bool released = false;
  std::vector<int> in_flight_at_arrival;
  // Holds each request until eight are in at once. If the probe sent fewer together, the wait
  // would run out after `kHangGuard` and `most` would stay below 8, so the test fails instead of
  // hanging.
  server.get("/slow/.*", [&](const httplib::Request&, httplib::Response& res) {
    std::unique_lock guard(lock);
    // Noted before this request is counted: the first eight arrivals see 0 to 7.
    in_flight_at_arrival.push_back(in_flight);
    most = std::max(most, ++in_flight);
    // Stays set, so the ninth request, which comes alone, does not wait for company.
    if (in_flight == 8) released = true;
    changed.notify_all();
    changed.wait_for(guard, vessa::test::kHangGuard, [&] { return released; });
    --in_flight;
    res.status = 204;
  });
  server.start();
  json overrides = json::array();
  for (int i = 0; i < 9; ++i) {
    overrides.push_back(test::override_entry("slot:" + std::to_string(i),
                                             server.url("/slow/" + std::to_string(i))));
  }
  auto results = probe_local_custom_resources(config_with(overrides), kTimeout);
  ASSERT_TRUE(results);
  ASSERT_EQ(results->size(), 9u);
  for (int i = 0; i < 9; ++i)
    EXPECT_EQ((*results)[static_cast<std::size_t>(i)].target, "slot:" + std::to_string(i));
  std::lock_guard guard(lock);
  EXPECT_EQ(most, 8);
  ASSERT_EQ(in_flight_at_arrival.size(), 9u);
  // The ninth found nobody else in flight. A pool that refilled each place as it became free could
  // have sent it while some of the first eight were still being answered.
  EXPECT_EQ(in_flight_at_arrival.back(), 0);
}

// Two kinds of failure are kept apart. A worker that throws spoils only its own entry, while a
// worker that cannot be started ends the whole probe with an exception and gives no partial list.
TEST(ProbeFaults, AThrowingWorkerChangesOnlyItsEntry) {
  HttpServer server;
  server.get("/ok", HttpServer::status(200));
  server.start();
  ProbeFaults faults;
  faults.on_worker_start = [](std::string_view target) {
    if (target == "slot:b") throw std::runtime_error("worker died");
  };
  auto results = probe_local_custom_resources(
      config_with({test::override_entry("slot:a", server.url("/ok")),
                   test::override_entry("app:front", server.url("/ok")),
                   test::override_entry("slot:b", server.url("/ok"))}),
      kTimeout, faults);
  ASSERT_TRUE(results);
  EXPECT_EQ(shape((*results)[0]), "reachable/200/-");
  EXPECT_EQ(shape((*results)[1]), "reachable/200/-");
  EXPECT_EQ(shape((*results)[2]), "unreachable/-/Probe worker panicked");
  // The family comes from the target, so it is known even though the worker never made a request.
  EXPECT_EQ((*results)[2].family, LocalResourceFamily::resource);

  ProbeFaults refuse;
  int spawned = 0;
  refuse.before_spawn = [&]() -> Status {
    // Refuses the second of two workers, when the first has already been let through.
    if (++spawned == 2) return fail("Resource temporarily unavailable (os error 11)");
    return ok();
  };
  EXPECT_THROW((void)probe_local_custom_resources(
                   config_with({test::override_entry("slot:a", server.url("/ok")),
                                test::override_entry("slot:b", server.url("/ok"))}),
                   kTimeout, refuse),
               std::runtime_error);
}

// A probe that waits on the network holds the runtime only while it validates.
TEST(ProbeRuntime, OtherCommandsAnswerDuringAStalledProbe) {
  vessa::test::TempDir dir;
  vessa::test::SilentServer silent;
  // The directory is empty, so the state read from it is "missing"; the assertion on `get_state`
  // below relies on that.
  auto runtime = std::make_shared<SharedLocalCustomConfigRuntime>(LocalCustomConfigRuntime(
      dir.path(), "https://app.kestro.example", model::RuntimeResourceEnvironment::staging,
      store::read_local_custom_config(dir.path(), model::RuntimeResourceEnvironment::staging, "x"),
      test::staging_build()));
  auto doc = test::document();
  doc["overrides"] = json::array(
      {test::override_entry("slot:a", "http://127.0.0.1:" + std::to_string(silent.port()) + "/")});
  // Atomic because the probe's worker sets it while the test thread reads it in a loop.
  std::atomic<bool> started{false};
  ProbeFaults faults;
  faults.on_worker_start = [&](std::string_view) { started = true; };
  std::thread probing([&] { (void)runtime->probe(doc, 1s, faults); });
  while (!started) std::this_thread::yield();
  {
    // A worker runs only once the document has been validated, and the silent server keeps it
    // waiting for up to the one second given above. The state is asked for in that time.
    auto guard = runtime->lock();
    ASSERT_TRUE(guard);
    auto state = (*guard)->get_state();
    EXPECT_EQ(state.current.status, store::LocalCustomConfigReadStatus::missing);
  }
  // The probing thread uses `runtime`, `doc` and `faults` by reference, so it has to end before
  // they go out of scope; destroying a thread that is still joinable would also end the process.
  probing.join();
  // An empty object fails validation, so the error comes back from `probe` itself and not as a
  // result for an entry.
  auto invalid = runtime->probe(json::object());
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error(), "Local resource override configuration is invalid");
}

}  // namespace
}  // namespace vessa::local_custom_config::probe
