// The client against servers that lie, stall, reset and try to make it misbehave.
#include <fcntl.h>
#include <unistd.h>

#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "net/net.hpp"
#include "support/eventually.hpp"
#include "support/http_server.hpp"
#include "support/raw_server.hpp"

namespace vessa::net {
namespace {

using namespace std::chrono_literals;
using test::HttpServer;
using test::RawServer;

// One answer a hostile server sends, and what the client must make of it.
struct HeadCase {
  const char* name;
  std::string response;
  ErrorKind kind;
  std::string text;  // after "request to <url> failed: "
};

// Builds a head that is too large only as a whole. Each of the 2000 lines is under 100 bytes, but
// together they come to more than 180,000 bytes, past the 131072-byte limit. A check on single
// lines alone would let it through.
std::string big_head() {
  std::vector<std::string> lines;
  lines.reserve(2000);
  for (int i = 0; i < 2000; ++i)
    lines.push_back("X-Filler-" + std::to_string(i) + ": " + std::string(80, 'f'));
  return RawServer::head("HTTP/1.1 200 OK", lines) + "ok";
}

TEST(HostileServer, RefusesHeadsThatWouldChangeHowTheBodyIsRead) {
  // 1 KiB of zeros, gzip-compressed: a coding the client never asked for.
  const std::string gzip_body(
      "\x1f\x8b\x08\x00\x00\x00\x00\x00\x02\xff\x63\x60\x18\x05\xa3\x60"
      "\x14\x8c\x54\x00\x00\x2e\xaf\xb5\xef\x00\x04\x00\x00",
      29);
  // Three cases share this text because one limit of 128 KiB covers them: many small lines, one
  // line of 200 KiB, and a long run of interim answers.
  const std::string too_big = "the response head is larger than 131072 bytes";
  // The expected texts pin details as well as the refusal. The coding named is the one that is not
  // chunked, wherever it stands in the list or in whichever field, and the two lengths are given
  // in the order they arrived, so `7, 5` reads as "7 and 5".
  std::vector<HeadCase> cases = {
      {"gzip transfer coding",
       RawServer::head("HTTP/1.1 200 OK", {"Transfer-Encoding: gzip", "Content-Length: 29"}) +
           gzip_body,
       ErrorKind::protocol,
       "the response uses the transfer coding `gzip`; only chunked is accepted"},
      {"gzip under chunked",
       RawServer::head("HTTP/1.1 200 OK", {"Transfer-Encoding: gzip, chunked"}) +
           RawServer::chunk(gzip_body) + "0\r\n\r\n",
       ErrorKind::protocol,
       "the response uses the transfer coding `gzip`; only chunked is accepted"},
      {"chunked then deflate in a second field",
       RawServer::head("HTTP/1.1 200 OK",
                       {"Transfer-Encoding: chunked", "transfer-encoding: deflate"}) +
           "0\r\n\r\n",
       ErrorKind::protocol,
       "the response uses the transfer coding `deflate`; only chunked is accepted"},
      {"two different lengths",
       RawServer::head("HTTP/1.1 200 OK", {"Content-Length: 5", "Content-Length: 7"}) + "abcdefg",
       ErrorKind::protocol, "the response declares two different lengths (5 and 7)"},
      {"two lengths in one field",
       RawServer::head("HTTP/1.1 200 OK", {"Content-Length: 7, 5"}) + "abcdefg",
       ErrorKind::protocol, "the response declares two different lengths (7 and 5)"},
      {"many header lines", big_head(), ErrorKind::too_large, too_big},
      {"one huge header line",
       RawServer::head("HTTP/1.1 200 OK",
                       {"X-Huge: " + std::string(std::size_t{200} * 1024, 'h')}) +
           "ok",
       ErrorKind::too_large, too_big},
      {"endless interim answers",
       [] {
         // Each interim block is 25 bytes, so 8000 of them make 200,000 bytes and pass the limit
         // before the final head begins. The 200 answer after them is well formed, so a client
         // that started its count afresh with each block would accept it.
         std::string s;
         for (int i = 0; i < 8000; ++i) s += "HTTP/1.1 100 Continue\r\n\r\n";
         return s + RawServer::head("HTTP/1.1 200 OK", {"Content-Length: 2"}) + "ok";
       }(),
       ErrorKind::too_large, too_big},
  };
  // Each case gets its own server, whose handler holds `c` by reference. The server is destroyed
  // at the end of the pass, while `c` is still alive.
  for (const auto& c : cases) {
    RawServer server([&](RawServer::Connection& conn) { conn.send(c.response); });
    auto r = Client().get(server.url("/x"));
    // The refusal has to come from `get` itself, before a caller can read any body. The streamed
    // `r->status()` is evaluated only when the assertion fails, which is just when `r` holds a
    // response.
    ASSERT_FALSE(r) << c.name << ": answered " << r->status();
    EXPECT_EQ(r.error().kind, c.kind) << c.name << ": " << r.error().message;
    EXPECT_EQ(r.error().message, "request to " + server.url("/x") + " failed: " + c.text) << c.name;
  }
}

TEST(HostileServer, AcceptsTheSameLengthSaidTwiceAndInterimAnswers) {
  RawServer server([](RawServer::Connection& conn) {
    // `/twice` states the length 5 three times over two fields, once as a list. Any other target
    // gets an interim 103 with a Link field, followed by the real 201.
    if (conn.target() == "/twice")
      conn.send(RawServer::head("HTTP/1.1 200 OK", {"Content-Length: 5", "Content-Length: 5, 5"}) +
                "hello");
    else
      conn.send("HTTP/1.1 103 Early Hints\r\nLink: </a>\r\n\r\n" +
                RawServer::head("HTTP/1.1 201 Created", {"Content-Length: 2"}) + "ok");
  });
  auto twice = Client().get(server.url("/twice"));
  ASSERT_TRUE(twice) << twice.error().message;
  EXPECT_EQ(twice->content_length(), 5u);
  // The result is compared directly with the text, so a failed read also fails this line.
  EXPECT_EQ(twice->read_to_end(100), "hello");
  auto hints = Client().get(server.url("/hints"));
  ASSERT_TRUE(hints) << hints.error().message;
  // The status is that of the final answer, not the 103 which came first.
  EXPECT_EQ(hints->status(), 201);
  EXPECT_EQ(hints->header("Link"), std::nullopt);  // the interim block's fields are dropped
  EXPECT_EQ(hints->read_to_end(100), "ok");
}

TEST(HostileServer, TrailersNeverChangeTheHead) {
  RawServer server([](RawServer::Connection& conn) {
    conn.send(RawServer::head("HTTP/1.1 200 OK",
                              {"Transfer-Encoding: chunked", "Content-Type: text/plain"}) +
              RawServer::chunk("first ") + RawServer::chunk("second") + "0\r\n" +
              // The transport passes on trailer lines that have a colon.
              "HTTP/1.1 503 Service Unavailable: now\r\nContent-Type: evil/type\r\n"
              "X-Trailer: late\r\n\r\n");
  });
  auto r = Client().get(server.url("/t"));
  ASSERT_TRUE(r) << r.error().message;
  // Trailers arrive after the last chunk, so the body has to be read to its end before the checks
  // on the head below mean anything. Made earlier, they would pass without the trailers having
  // been seen.
  auto body = r->read_to_end(1000);
  ASSERT_TRUE(body) << body.error().message;
  EXPECT_EQ(*body, "first second");
  EXPECT_EQ(r->status(), 200);
  // One trailer line is shaped like a status line. The status line must still be the one that
  // opened the response.
  EXPECT_EQ(r->status_line(), "200 OK");
  EXPECT_EQ(r->header("Content-Type"), "text/plain");
  EXPECT_EQ(r->header("X-Trailer"), std::nullopt);
  EXPECT_EQ(r->headers().size(), 3u);  // the two above and Connection
}

TEST(HostileServer, AResetInMidBodyIsTruncated) {
  // The promise makes the order certain: the server resets only after the client has read part of
  // the body. A reset can discard bytes still on their way, so an early one might fail the `get`
  // instead of the read. The promise and its future are declared before the server because its
  // handler uses them by reference.
  std::promise<void> client_has_bytes;
  auto go = client_has_bytes.get_future();
  RawServer server([&](RawServer::Connection& conn) {
    // The head declares 100000 bytes and only 50000 follow, so the body is incomplete when the
    // connection goes down.
    conn.send(RawServer::head("HTTP/1.1 200 OK", {"Content-Length: 100000"}) +
              std::string(50000, 'b'));
    // The wait has a bound because an assertion below can leave the test before `set_value` is
    // called. The handler would otherwise wait for ever.
    go.wait_for(vessa::test::kHangGuard);
    conn.reset();
  });
  auto r = Client().get(server.url("/reset"));
  ASSERT_TRUE(r) << r.error().message;
  char first[100];
  // These 100 bytes show that the head and the start of the body arrived, so the failure that
  // follows belongs to the body.
  ASSERT_EQ(r->read(first, sizeof first), 100u);
  client_has_bytes.set_value();
  auto rest = r->read_to_end(1 << 20);
  ASSERT_FALSE(rest);
  EXPECT_EQ(rest.error().kind, ErrorKind::truncated) << rest.error().message;
  // `rfind` with position 0 tests for a prefix. The rest of the message is left open, and the kind
  // above is what callers can rely on.
  EXPECT_EQ(rest.error().message.rfind(
                "request to " + server.url("/reset") + " failed: the body was cut short: ", 0),
            0u)
      << rest.error().message;
}

TEST(HostileServer, AServerThatNeverAnswersIsBounded) {
  // The defaults bound every request without the caller asking.
  ClientOptions defaults;
  // The defaults are checked as bounds, not exact values, so they can be tuned without touching
  // this test as long as neither wait goes beyond a minute.
  ASSERT_TRUE(defaults.connect_timeout);
  EXPECT_LE(*defaults.connect_timeout, 60s);
  EXPECT_LE(defaults.low_speed.window, 60s);
  // No rate is below 0 bytes per second, so a threshold of 0 would never count a silent peer as
  // too slow.
  EXPECT_GE(defaults.low_speed.bytes_per_second, 1u);

  // Accepts, reads the request and stays silent: only the low-speed limit can end the wait.
  RawServer server([](RawServer::Connection& conn) { conn.hold(); });
  ClientOptions quick;
  // A short window keeps the test quick. The other options stay at their defaults.
  quick.low_speed.window = 1s;
  auto started = std::chrono::steady_clock::now();
  auto r = Client(quick).get(server.url("/silent"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ErrorKind::timeout) << r.error().message;
  // The margin over the 1 s window is wide on purpose. The line checks that the wait ends, not how
  // precisely it does, so a loaded machine does not fail it.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
  // The request did reach the server, so the timeout was spent waiting for an answer. A count of
  // one also shows that the client did not try again.
  EXPECT_EQ(server.requests().size(), 1u);
}

TEST(HostileServer, AReaderThatPausesLongerThanTheLowSpeedWindowIsNotCutOff) {
  HttpServer server;
  // The 4 MiB body is far more than the 64 KiB read before the pause, so most of it is still to be
  // taken when the reader stops.
  server.get("/big", HttpServer::body_with_length(4 << 20, 4 << 20));
  server.start();
  ClientOptions quick;
  // The later sleep of 2.5 s is two and a half of these windows. Time in which the reader takes
  // nothing must not be counted as a slow server.
  quick.low_speed.window = 1s;
  auto r = Client(quick).get(server.url("/big"));
  ASSERT_TRUE(r) << r.error().message;
  std::string first(65536, '\0');
  ASSERT_EQ(r->read(first.data(), first.size()), 65536u);
  // The buffer fills and the transfer pauses while this reader is busy elsewhere.
  std::this_thread::sleep_for(2500ms);
  auto rest = r->read_to_end(8 << 20);
  ASSERT_TRUE(rest) << rest.error().message;
  // Comparing the whole pattern shows that no byte was lost, repeated or moved across the pause.
  EXPECT_EQ(first + *rest, HttpServer::pattern(4 << 20));
}

TEST(HostileServer, HeaderInjectionIsRefusedBeforeAnythingIsSent) {
  struct Row {
    const char* name;
    Header header;
    std::string text;
  };
  // The values with a NUL are built with an explicit length. `Bearer a\0b` is 10 bytes, and
  // without the 10 the string would end at the NUL and the row would test an ordinary value. A bad
  // value is reported with the header's name, while a bad name gets a text that does not repeat
  // it.
  std::vector<Row> rows = {
      {"CR LF in a value",
       {"X-A", "1\r\nX-Injected: yes"},
       "request header `X-A` holds a CR, LF or NUL"},
      {"LF in a value",
       {"X-A", "1\nX-Injected: yes"},
       "request header `X-A` holds a CR, LF or NUL"},
      {"CR in a value",
       {"X-A", "1\rX-Injected: yes"},
       "request header `X-A` holds a CR, LF or NUL"},
      {"NUL in a value",
       {"Authorization", std::string("Bearer a\0b", 10)},
       "request header `Authorization` holds a CR, LF or NUL"},
      {"CR LF in a name",
       {"X-A\r\nX-Injected", "yes"},
       "a request header name must be a non-empty token"},
      {"NUL in a name",
       {std::string("X-A\0B", 5), "yes"},
       "a request header name must be a non-empty token"},
      {"colon in a name",
       {"X-A: 1\r\nX-B", "2"},
       "a request header name must be a non-empty token"},
      {"space in a name", {"X A", "1"}, "a request header name must be a non-empty token"},
      {"empty name", {"", "1"}, "a request header name must be a non-empty token"},
  };
  // This server would answer 200 to anything, so a header that slipped through would show up as a
  // success.
  RawServer server([](RawServer::Connection& conn) {
    conn.send(RawServer::head("HTTP/1.1 200 OK", {"Content-Length: 0"}));
  });
  for (const auto& row : rows) {
    // A valid header goes first, so the check has to look past it to the one under test.
    auto r = Client().get(server.url("/h"), {{"X-Fine", "ok"}, row.header});
    ASSERT_FALSE(r) << row.name;
    EXPECT_EQ(r.error().kind, ErrorKind::invalid_request) << row.name;
    EXPECT_EQ(r.error().message, row.text) << row.name;
  }
  // One server serves all the rows, so this single check covers them together: none of the refused
  // requests was sent.
  EXPECT_TRUE(server.requests().empty());
  // Tabs, quotes and UTF-8 in a value are ordinary bytes on the wire.
  auto fine = Client().get(server.url("/h"), {{"X-Ok", "a\tb \"c\" \xc3\xa9"}});
  ASSERT_TRUE(fine) << fine.error().message;
  ASSERT_EQ(server.requests().size(), 1u);
  // The CR LF on both sides is part of the search, so the value must be a complete header line,
  // with nothing escaped, trimmed or added.
  EXPECT_NE(server.requests()[0].find("\r\nX-Ok: a\tb \"c\" \xc3\xa9\r\n"), std::string::npos);
}

TEST(HostileServer, AManualPolicyWithoutACallbackIsRefused) {
  RawServer server([](RawServer::Connection& conn) {
    conn.send(RawServer::head("HTTP/1.1 302 Found", {"Location: /again", "Content-Length: 0"}));
  });
  ClientOptions options;
  // Building the policy with a null callback is allowed. The refusal comes when a request is made
  // with it, before anything is sent, so it does not depend on the server's answering with a
  // redirect.
  options.redirects = RedirectPolicy::manual(nullptr);
  auto r = Client(options).get(server.url("/loop"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ErrorKind::invalid_request);
  EXPECT_EQ(r.error().message, "a manual redirect policy needs a decision callback");
  EXPECT_TRUE(server.requests().empty());
}

// Two plain servers are two origins (ports differ); a mapped name on the first server's port is
// a third (the host differs).
class CredentialRedirectTest : public ::testing::Test {
 protected:
  // The handlers that redirect across origins build their Location when a request arrives, since
  // the ports in it belong to running servers. The mapping comes last because it needs the first
  // server's port.
  void SetUp() override {
    first.get("/same", HttpServer::redirect(302, "/landed"));
    first.get("/landed", HttpServer::status(200, "same origin"));
    first.get("/back", HttpServer::status(200, "back home"));
    first.get("/to-name", [this](const httplib::Request&, httplib::Response& res) {
      res.status = 302;
      res.set_header("Location", first.url("/landed", "other.kestro.example"));
    });
    first.get("/away", [this](const httplib::Request&, httplib::Response& res) {
      res.status = 307;
      res.set_header("Location", second.url("/elsewhere"));
    });
    second.get("/elsewhere", [this](const httplib::Request&, httplib::Response& res) {
      res.status = 302;
      res.set_header("Location", first.url("/back"));
    });
    first.start();
    second.start();
    // The mapped name leads to the first server's own address and port. Only the host in the URL
    // differs, which isolates the host part of the origin comparison.
    mapped.emplace(Settings{std::nullopt, {{"other.kestro.example", first.port(), "127.0.0.1"}}});
  }

  // `cookie` is in lower case here and looked up as `Cookie` below, so dropping it must not depend
  // on case. `X-Client` is the control: it must survive each hop, which shows that only the
  // credentials are removed.
  std::vector<Header> credentials() const {
    return {{"Authorization", "Bearer secret-token"},
            {"cookie", "session=abc"},
            {"Proxy-Authorization", "Basic cHJveHk="},
            {"X-Client", "kept"}};
  }
  static void expect_credentials(const test::RecordedRequest& seen, bool present,
                                 const std::string& where) {
    // An empty value stands for a header that was not sent. All three must agree with `present`,
    // so dropping just one or two of them fails.
    for (const char* name : {"Authorization", "Cookie", "Proxy-Authorization"})
      EXPECT_EQ(!seen.header(name).empty(), present) << name << " at " << where;
    EXPECT_EQ(seen.header("X-Client"), "kept") << where;
  }

  HttpServer first, second;
  // Optional because the mapping cannot be built until the first server has a port.
  std::optional<ScopedSettings> mapped;
};

TEST_F(CredentialRedirectTest, SameOriginKeepsThem) {
  auto r = Client().get(first.url("/same"), credentials());
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->read_to_end(100), "same origin");
  auto seen = first.requests();
  ASSERT_EQ(seen.size(), 2u);
  // Index 0 is the request for `/same`, index 1 the one made after the redirect.
  expect_credentials(seen[1], true, "/landed");
}

TEST_F(CredentialRedirectTest, AnotherHostOrPortNeverSeesThemAndTheyStayDropped) {
  auto named = Client().get(first.url("/to-name"), credentials());
  ASSERT_TRUE(named) << named.error().message;
  // Both requests land on the first server, since the other name maps to it. The first carries the
  // credentials and the second, under the new host, must not.
  auto seen = first.requests();
  ASSERT_EQ(seen.size(), 2u);
  expect_credentials(seen[0], true, "/to-name");
  expect_credentials(seen[1], false, "other.kestro.example/landed");

  // first -> second -> first again: the way back does not bring them back.
  auto away = Client().get(first.url("/away"), credentials());
  ASSERT_TRUE(away) << away.error().message;
  EXPECT_EQ(away->read_to_end(100), "back home");
  ASSERT_EQ(second.requests().size(), 1u);
  expect_credentials(second.requests()[0], false, "/elsewhere");
  seen = first.requests();
  // The list goes on from the part above: two requests from `/to-name`, then `/away` and `/back`.
  // That makes four, with `/back` at index 3.
  ASSERT_EQ(seen.size(), 4u);
  expect_credentials(seen[3], false, "/back");
}

TEST(HostileRedirect, HttpsNeverRedirectsToHttp) {
  // Declared before the secure server, whose handler builds its Location from this one's URL.
  HttpServer plain;
  plain.get("/catch", HttpServer::status(200, "caught"));
  plain.start();
  HttpServer secure(HttpServer::Scheme::https);
  secure.get("/down", [&](const httplib::Request&, httplib::Response& res) {
    res.status = 302;
    res.set_header("Location", plain.url("/catch"));
  });
  secure.start();
  // The CA has to be in the settings so that the handshake succeeds. Without it the request would
  // fail as a TLS error and never see the redirect.
  ScopedSettings ca(Settings{test::test_certificates().ca, {}});
  // The manual policy agrees to any target, so the refusal cannot come from the policy. The ban on
  // leaving https stands above both.
  for (const auto& policy :
       {RedirectPolicy::follow(10),
        RedirectPolicy::manual(
            [](const std::string&, const std::vector<std::string>&) -> Status { return ok(); })}) {
    ClientOptions options;
    options.redirects = policy;
    auto r = Client(options).get(secure.url("/down", "localhost"),
                                 {{"Authorization", "Bearer secret-token"}});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ErrorKind::redirect) << r.error().message;
    // `cause` holds the bare reason, and `message` wraps it with the target that was refused.
    EXPECT_EQ(r.error().cause, "a redirect from https to http is not followed");
    EXPECT_EQ(r.error().message, "redirect to " + plain.url("/catch") +
                                     " refused: a redirect from https to http is not followed");
  }
  EXPECT_EQ(plain.request_count(), 0u);
  // One request for each of the two policies. The redirect was received both times and followed
  // neither time.
  EXPECT_EQ(secure.request_count(), 2u);
}

// A Location that libcurl and the URL standard read as two different places is never followed:
// a policy would judge one reading while the connection went by the other.
TEST(HostileRedirect, ALocationReadTwoWaysIsRefusedAndReachesNeitherPlace) {
  HttpServer service;  // the loopback service the hostile redirects aim at
  // The pattern matches any path, so a request that gets here is answered whatever its path became
  // on the way.
  service.get(".*", HttpServer::status(200, "secret"));
  service.start();
  const std::string at = "127.0.0.1:" + std::to_string(service.port());
  // The URL standard treats a backslash in an http URL as a slash, so in the first entry the host
  // ends before the `@`. A reader that takes the backslash as an ordinary character sees a user
  // name there and connects to the loopback address. The third and fourth name a new host under
  // the standard, but look like a path on the same server to the other reading.
  const std::string locations[] = {
      "http://public.kestro.example\\@" + at + "/secret",
      "http://public.kestro.example\t\\@" + at + "/secret",
      "/\\" + at + "/secret",
      "\\\\" + at + "/secret",
      "http://public.kestro.example%40" + at + "/secret",
  };
  for (const auto& location : locations) {
    RawServer hostile([&](RawServer::Connection& conn) {
      conn.send(
          RawServer::head("HTTP/1.1 302 Found", {"Location: " + location, "Content-Length: 0"}));
    });
    auto r = Client().get(hostile.url("/start"));
    ASSERT_FALSE(r) << location;
    EXPECT_EQ(r.error().kind, ErrorKind::redirect) << location << ": " << r.error().message;
    // Only `/start` was requested, so the Location was not tried as a path on the same server
    // either.
    EXPECT_EQ(hostile.requests().size(), 1u) << location;
  }
  EXPECT_EQ(service.request_count(), 0u);
}

}  // namespace
}  // namespace vessa::net
