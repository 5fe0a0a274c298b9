// The loopback front proxy: sessions, and every request rule against a real loopback server.
#include "local_custom_config/front_proxy.hpp"

#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "support/http_server.hpp"

namespace vessa::local_custom_config::front_proxy {
namespace {

using vessa::test::HttpServer;
using vessa::test::unused_loopback_port;

// Uses EXPECT because gtest's ASSERT macros return without a value and so do not compile in a
// function that returns one.
std::shared_ptr<LocalFrontProxyRuntime> make_runtime() {
  auto runtime = LocalFrontProxyRuntime::create();
  EXPECT_TRUE(runtime) << runtime.error();
  return *runtime;
}

// Puts a cookie and an authorization header on each request, so that a test can look at what the
// loopback server received and see that neither was passed on.
framework::SchemeResponse ask(const LocalFrontProxyRuntime& runtime, const std::string& method,
                              const std::string& url) {
  framework::SchemeRequest request;
  request.method = method;
  request.url = url;
  request.headers = {{"Cookie", "secret"}, {"Authorization", "Bearer x"}};
  return runtime.respond(request);
}

std::string header(const framework::SchemeResponse& response, const std::string& name) {
  for (const auto& [n, v] : response.headers) {
    if (n == name) return v;
  }
  return "<none>";
}

TEST(FrontProxyPrepare, Rows) {
  auto runtime = make_runtime();
  auto session = runtime->prepare("a.b-c_D9", "  http://LOCALHOST:5173/app \t");
  ASSERT_TRUE(session) << session.error();
  EXPECT_EQ(session->token.size(), 32u);
  EXPECT_EQ(session->token.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(session->base_url, "kestro-local-front://localhost/" + session->token);
  EXPECT_EQ(to_json(*session).dump(), R"({"baseUrl":"kestro-local-front://localhost/)" +
                                          session->token + R"(","token":")" + session->token +
                                          R"("})");
  // The same pair again: the same token.
  EXPECT_EQ(runtime->prepare("a.b-c_D9", "http://localhost:5173/app/")->token, session->token);
  // Another base for the same item is another session.
  EXPECT_NE(runtime->prepare("a.b-c_D9", "http://localhost:5174/app/")->token, session->token);

  // One call of `prepare`. `error` is compared as a prefix, so the row for an unparsable URL can
  // leave open the detail that follows the colon.
  struct Row {
    std::string id;
    std::string url;
    std::string error;  // empty: accepted
  };
  const std::string bad_id = "invalid Zerka id for local front proxy";
  const std::string not_loopback =
      "local front proxy accepts only credential-free HTTP loopback URLs";
  const std::string query = "local front proxy base URL cannot contain a query or fragment";
  const std::vector<Row> rows = {
      {"", "http://localhost/", bad_id},
      {std::string(200, 'a'), "http://localhost/", ""},
      {std::string(201, 'a'), "http://localhost/", bad_id},
      {"a/b", "http://localhost/", bad_id},
      {"a b", "http://localhost/", bad_id},
      {"id", "https://localhost/", not_loopback},
      {"id", "http://user@localhost/", not_loopback},
      {"id", "http://:pw@localhost/", not_loopback},
      {"id", "http://localhost./", not_loopback},
      {"id", "http://example.com/", not_loopback},
      {"id", "http://192.168.1.2/", not_loopback},
      {"id", "http://localhost/?", query},
      {"id", "http://localhost/#", query},
      {"id", "http://127.1.2.3:9/", ""},
      {"id", "http://[::1]:9/", ""},
      {"id", "not a url", "invalid local front proxy URL: "},
  };
  for (const auto& row : rows) {
    auto got = runtime->prepare(row.id, row.url);
    if (row.error.empty()) {
      EXPECT_TRUE(got) << row.url << ": " << got.error();
    } else {
      ASSERT_FALSE(got) << row.id << " " << row.url;
      EXPECT_EQ(got.error().substr(0, row.error.size()), row.error) << row.url;
    }
  }
}

// The limit counts sessions, not items: one id with the ports 4000 to 4015 fills the table, and
// port 5000 is the seventeenth. A full table still answers pairs it already holds, so reuse has to
// be looked up before the limit is applied.
TEST(FrontProxyPrepare, SixteenSessionsThenOnlyReuse) {
  auto runtime = make_runtime();
  std::vector<std::string> tokens;
  for (int i = 0; i < 16; ++i) {
    auto s = runtime->prepare("item", "http://localhost:" + std::to_string(4000 + i) + "/");
    ASSERT_TRUE(s) << i << ": " << s.error();
    tokens.push_back(s->token);
  }
  auto refused = runtime->prepare("item", "http://localhost:5000/");
  ASSERT_FALSE(refused);
  EXPECT_EQ(
      refused.error(),
      "too many local front proxy sessions; restart Kestro before adding another local front");
  for (int i = 0; i < 16; ++i) {
    // Written without the final slash this time, so reuse in a full table also relies on the
    // normalised URL.
    auto again = runtime->prepare("item", "http://localhost:" + std::to_string(4000 + i));
    ASSERT_TRUE(again) << i;
    EXPECT_EQ(again->token, tokens[static_cast<std::size_t>(i)]);
  }
}

// Looking up a pair and inserting it must be one step under the table's lock. If they were two,
// several threads could each miss the pair and create a token of their own, and the set would hold
// more than one.
TEST(FrontProxyPrepare, ConcurrentCallsForOnePairGetOneToken) {
  auto runtime = make_runtime();
  std::mutex lock;
  std::set<std::string> tokens;
  std::vector<std::thread> threads;
  threads.reserve(8);
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      auto s = runtime->prepare("item", "http://127.0.0.1:3000/app");
      ASSERT_TRUE(s);
      // Guards only the set of tokens. It is taken after `prepare` has returned, so the calls
      // themselves can overlap.
      std::lock_guard guard(lock);
      tokens.insert(s->token);
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(tokens.size(), 1u);
}

// An exception that leaves a `write` callback marks the table as poisoned, because the map may
// have been left half changed. From then on new sessions are refused and requests for sessions
// issued earlier get a 500.
TEST(FrontProxyPrepare, APoisonedTableRefusesForGood) {
  auto runtime = make_runtime();
  // Taken before the table is poisoned; afterwards `prepare` would return an error and there would
  // be no known token to ask with.
  auto token = runtime->prepare("item", "http://127.0.0.1:3000/")->token;
  EXPECT_THROW((void)runtime->sessions().write(
                   [](SessionTable::Map&) -> int { throw std::runtime_error("boom"); }),
               std::runtime_error);
  auto refused = runtime->prepare("other", "http://127.0.0.1:3001/");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "local front proxy runtime poisoned");
  auto answer = ask(*runtime, "GET", "kestro-local-front://localhost/" + token + "/x");
  EXPECT_EQ(answer.status, 500);
  EXPECT_EQ(answer.body, "local front proxy runtime poisoned");
}

// A session whose base is /app on a real server that also serves /other outside that base. A
// request that slipped out of the base would therefore find a page there and be counted, instead
// of failing for some other reason.
class FrontProxyRespond : public ::testing::Test {
 protected:
  void SetUp() override {
    server.get("/app/.*", [](const httplib::Request& req, httplib::Response& res) {
      // An upstream redirect. The proxy is expected to hand on the status and body but neither
      // follow the redirect nor show its Location to the page.
      if (req.path == "/app/redirect") {
        res.status = 302;
        res.set_header("Location", "http://127.0.0.1:1/elsewhere");
        res.set_content("moved", "text/plain");
        return;
      }
      if (req.path == "/app/missing") {
        res.status = 404;
        res.set_content("not here", "text/html; charset=utf-8");
        return;
      }
      // The byte 0xE9 is outside ASCII, which makes this content type unusable as a header value
      // for the proxy's answer.
      if (req.path == "/app/odd-type") {
        res.set_content("x", "text/plain\xe9");
        return;
      }
      // Exactly the largest body allowed; the next path serves one byte more.
      if (req.path == "/app/big") {
        res.set_content(std::string(kMaxBodyBytes, 'b'), "application/octet-stream");
        return;
      }
      if (req.path == "/app/bigger") {
        res.set_content(std::string(kMaxBodyBytes + 1, 'b'), "application/octet-stream");
        return;
      }
      // Must not turn up in the proxy's answer; the test that compares the whole header list would
      // fail if it did.
      res.set_header("X-Upstream", "dropped");
      // Echoes the path and the `v` parameter, so the body shows which address the proxy asked
      // for.
      res.set_content(
          "asset " + req.path + (req.has_param("v") ? "?v=" + req.get_param_value("v") : ""),
          "application/javascript");
    });
    server.get("/other", HttpServer::status(200, "other"));
    server.start();
    runtime = make_runtime();
    auto session = runtime->prepare("item", server.url("/app"));
    ASSERT_TRUE(session) << session.error();
    base = session->base_url;
  }

  HttpServer server;
  std::shared_ptr<LocalFrontProxyRuntime> runtime;
  std::string base;
};

// Checks each request rule together with whether the server was contacted: a refusal has to be
// decided before anything is sent upstream.
TEST_F(FrontProxyRespond, Table) {
  struct Row {
    std::string method;
    std::string url;  // after the base URL when it starts with "/"
    int status;
    std::string body;  // prefix
    bool upstream;     // whether the loopback server was asked
  };
  const std::string refused_path = "invalid local front asset path";
  const std::string escaped = "local front asset escaped its authorized base URL";
  const std::vector<Row> rows = {
      {"OPTIONS", "kestro-local-front://localhost/", 204, "", false},
      {"POST", "/app.js", 405, "local front proxy accepts only GET and HEAD", false},
      {"DELETE", "/app.js", 405, "local front proxy accepts only GET and HEAD", false},
      {"GET", "kestro-local-front://localhost", 400, "missing local front proxy session", false},
      {"GET", "kestro-local-front://localhost/", 400, "missing local front proxy session", false},
      {"GET", "kestro-local-front://localhost/0123456789abcdef0123456789abcdef/x", 404,
       "unknown local front proxy session", false},
      {"GET", "/app.js", 200, "asset /app/app.js", true},
      {"GET", "/app.js?v=1", 200, "asset /app/app.js?v=1", true},
      {"GET", "/a//b.js", 200, "asset /app/a//b.js", true},
      {"GET", "/..", 400, refused_path, false},
      {"GET", "/a/./b", 400, refused_path, false},
      {"GET", "/%2E%2e/other", 400, refused_path, false},
      {"GET", "/.%2E", 400, refused_path, false},
      {"GET", "/%2e./x", 400, refused_path, false},
      {"GET", "/a%2Fb", 400, refused_path, false},
      {"GET", "/a%5cb", 400, refused_path, false},
      {"GET", "/a\\b", 400, refused_path, false},
      {"GET", "//other", 403, escaped, false},  // names /other on the same origin
      {"GET", "/http:%2F%2Fx", 400, refused_path, false},
      {"GET", "/http://127.0.0.1:1/app/x", 403, escaped, false},
      {"GET", "/redirect", 302, "moved", true},
      {"GET", "/missing", 404, "not here", true},
  };
  for (const auto& row : rows) {
    // The server's count runs on through the table, so each row compares it with the value just
    // before its own request.
    std::size_t before = server.request_count();
    // Rows that start with "/" go below the session's base URL; the others are complete URLs, for
    // requests with no token or an unknown one.
    std::string url = row.url.front() == '/' ? base + row.url : row.url;
    auto response = ask(*runtime, row.method, url);
    EXPECT_EQ(response.status, row.status) << row.method << " " << url << ": " << response.body;
    EXPECT_EQ(response.body.substr(0, row.body.size()), row.body) << url;
    EXPECT_EQ(server.request_count() > before, row.upstream) << url;
    // Holds for the proxy's own refusals as much as for upstream answers: the length is that of
    // the body actually handed back.
    EXPECT_EQ(header(response, "Content-Length"), std::to_string(response.body.size())) << url;
    EXPECT_EQ(header(response, "Location"), "<none>") << url;
  }
}

TEST_F(FrontProxyRespond, HeadersInOrderAndOnlyTheContentTypePassedOn) {
  auto response = ask(*runtime, "GET", base + "/app.js?v=1");
  ASSERT_EQ(response.status, 200);
  std::vector<std::pair<std::string, std::string>> expected = {
      {"Access-Control-Allow-Origin", "*"},
      {"Access-Control-Allow-Methods", "GET, HEAD, OPTIONS"},
      {"Cache-Control", "no-store"},
      {"Content-Length", std::to_string(response.body.size())},
      {"Content-Type", "application/javascript"}};
  // Compares vectors of pairs, so order, spelling and the absence of any further header all count.
  EXPECT_EQ(response.headers, expected);
  EXPECT_EQ(response.mime_type, "application/javascript");
  auto requests = server.requests();
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests.back().target, "/app/app.js?v=1");
  EXPECT_EQ(requests.back().header("Accept"), "*/*");
  // `ask` sent both of these with a value; neither may reach the loopback server.
  EXPECT_EQ(requests.back().header("Cookie"), "");
  EXPECT_EQ(requests.back().header("Authorization"), "");

  auto options = ask(*runtime, "OPTIONS", base + "/whatever");
  // One fewer than the GET above: an OPTIONS answer has no body, so it carries neither a content
  // type nor a MIME type.
  EXPECT_EQ(options.headers.size(), 4u);
  EXPECT_FALSE(options.mime_type);

  auto odd = ask(*runtime, "GET", base + "/odd-type");
  // An unusable content type does not spoil the asset. The body is still delivered, and the type
  // is left out of both the headers and `mime_type`.
  EXPECT_EQ(odd.status, 200);
  EXPECT_FALSE(odd.mime_type);
  EXPECT_EQ(header(odd, "Content-Type"), "<none>");

  auto error = ask(*runtime, "GET", base + "/..");
  EXPECT_EQ(error.mime_type, "text/plain; charset=utf-8");
}

// HEAD is sent upstream as HEAD rather than as a GET whose body is thrown away. The length
// reported is therefore "0", the size of the empty body in hand, while the content type still
// comes from the server.
TEST_F(FrontProxyRespond, HeadAndTheTokenAlone) {
  auto head = ask(*runtime, "HEAD", base + "/app.js");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.body, "");
  EXPECT_EQ(header(head, "Content-Length"), "0");
  EXPECT_EQ(head.mime_type, "application/javascript");
  EXPECT_EQ(server.requests().back().method, "HEAD");
  // The token alone, with or without a slash, and with extra leading slashes, is the base URL.
  for (const std::string& url : std::vector<std::string>{
           base, base + "/",
           "kestro-local-front://localhost//" + base.substr(base.rfind('/') + 1)}) {
    // The last of the three URLs puts two slashes before the token, which `rfind` cuts from the
    // end of the base URL. The server must see "/app/" each time, with the final slash that the
    // session added to the "/app" it was given.
    auto index = ask(*runtime, "GET", url);
    EXPECT_EQ(index.status, 200) << url;
    EXPECT_EQ(server.requests().back().target, "/app/") << url;
  }
}

// The limit is inclusive: a body of exactly `kMaxBodyBytes` passes whole, and one more byte turns
// the answer into a 413 rather than a shortened asset.
TEST_F(FrontProxyRespond, BodiesUpTo64MiB) {
  auto big = ask(*runtime, "GET", base + "/big");
  EXPECT_EQ(big.status, 200);
  EXPECT_EQ(big.body.size(), kMaxBodyBytes);
  auto bigger = ask(*runtime, "GET", base + "/bigger");
  EXPECT_EQ(bigger.status, 413);
  EXPECT_EQ(bigger.body, "local front asset exceeds 64 MiB");
}

TEST(FrontProxyRespondUpstream, ForeignOriginsAndClosedPorts) {
  HttpServer server;
  server.get("/.*", HttpServer::status(200, "root"));
  server.start();
  auto runtime = make_runtime();
  auto root = runtime->prepare("item", server.url("/"))->base_url;
  // With the base path "/", a leading slash stays inside.
  EXPECT_EQ(ask(*runtime, "GET", root + "//other").status, 200);
  // Another port of the same host is another origin.
  auto other_port = ask(*runtime, "GET", root + "/http:%2f%2f127.0.0.1:1/x");
  // The escaped slashes decide this answer: it is the 400 for a malformed path, as in the table,
  // and not the 403 for a foreign origin.
  EXPECT_EQ(other_port.status, 400);
  auto absolute =
      ask(*runtime, "GET", root + "/http://localhost:" + std::to_string(server.port()) + "/x");
  // The port is the server's own and localhost is the same machine, yet this is refused: hosts are
  // compared as written, not by the address they resolve to.
  EXPECT_EQ(absolute.status, 403);

  // `prepare` does not connect, so a session can be made for a port where nothing listens. The
  // failure appears only with a request, as a 502.
  auto closed =
      runtime->prepare("item", "http://127.0.0.1:" + std::to_string(unused_loopback_port()) + "/")
          ->base_url;
  auto failed = ask(*runtime, "GET", closed + "/x");
  EXPECT_EQ(failed.status, 502);
  // The prefix is 34 characters long; what follows it is the reason the connection failed and is
  // left open.
  EXPECT_EQ(failed.body.substr(0, 34), "local front asset request failed: ");
}

}  // namespace
}  // namespace vessa::local_custom_config::front_proxy
