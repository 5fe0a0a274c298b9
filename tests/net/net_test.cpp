/*
 * Exercises the HTTP client end to end against servers on the loopback address, most of it over
 * verified TLS. A test registers its routes, starts the server, and then sends requests under a
 * name that the settings in force map to that server. A failure can surface at two points: when
 * the request is sent, or later when the body is read or streamed, and the tests pin which one
 * applies. The server's record of requests shows what really went out, which is how refused hops
 * and failed handshakes are told from answered ones.
 */
#include "net/net.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <thread>

#include <gtest/gtest.h>

#include "crypto/crypto.hpp"
#include "support/http_server.hpp"
#include "support/temp_dir.hpp"

namespace vessa::net {
namespace {

using namespace std::chrono_literals;
using test::HttpServer;

// An HTTPS server reached as https://app.kestro.example:<port>, a public-looking name the
// settings map to 127.0.0.1, verified against the test CA: the real TLS path.
class NetTest : public ::testing::Test {
 protected:
  // The server starts first because the mapping needs its port. Routes are registered before this
  // call.
  void start() {
    server.start();
    scoped.emplace(Settings{test::test_certificates().ca,
                            {{"app.kestro.example", server.port(), "127.0.0.1"}}});
  }
  std::string url(const std::string& path) { return server.url(path, "app.kestro.example"); }

  HttpServer server{HttpServer::Scheme::https};
  // Filled by `start`, once the port is known. It is declared after the server, so it is destroyed
  // first.
  std::optional<ScopedSettings> scoped;
};

TEST_F(NetTest, GetHeadAndPostOverHttps) {
  server.get("/doc", HttpServer::status(200, R"({"ok":true})", "application/json"));
  server.post("/echo", [](const httplib::Request& req, httplib::Response& res) {
    res.status = 201;
    res.set_content("got " + req.body, "text/plain");
  });
  start();
  Client client;
  auto r = client.get(url("/doc"), {{"app-id", "io.kestro"}, {"Authorization", "Bearer t"}});
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->status(), 200);
  EXPECT_EQ(r->header("content-type"), "application/json");
  // The length is that of `{"ok":true}`, which is 11 bytes.
  EXPECT_EQ(r->content_length(), 11u);
  EXPECT_EQ(r->read_to_end(1024), R"({"ok":true})");
  auto seen = server.requests().back();
  EXPECT_EQ(seen.header("app-id"), "io.kestro");
  EXPECT_EQ(seen.header("Authorization"), "Bearer t");

  auto head = client.send({Method::head, url("/doc"), {}, {}});
  ASSERT_TRUE(head) << head.error().message;
  // An answer to HEAD declares the length of the body a GET would bring but carries none. The read
  // must therefore end empty instead of reporting 11 missing bytes as a truncation.
  EXPECT_EQ(head->content_length(), 11u);
  EXPECT_EQ(head->read_to_end(1024), "");
  EXPECT_EQ(server.requests().back().method, "HEAD");

  auto post = client.send({Method::post, url("/echo"), {{"Content-Type", "text/plain"}}, "hello"});
  ASSERT_TRUE(post) << post.error().message;
  EXPECT_EQ(post->status(), 201);
  EXPECT_EQ(post->status_line(), "201 Created");
  EXPECT_EQ(post->read_to_end(100), "got hello");
  EXPECT_EQ(server.requests().back().method, "POST");
  EXPECT_EQ(server.requests().back().body, "hello");
}

TEST_F(NetTest, StatusCodesAreAnswersNotErrors) {
  server.get("/missing", HttpServer::status(404, "nope"));
  server.get("/broken", HttpServer::status(500));
  start();
  Client client;
  auto r = client.get(url("/missing"));
  // An error status still makes a successful result. Callers have to look at the status
  // themselves, since errors are kept for requests that got no usable answer.
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status_line(), "404 Not Found");
  EXPECT_EQ(client.get(url("/broken"))->status_line(), "500 Internal Server Error");
}

TEST_F(NetTest, UntrustedCertificateIsRefused) {
  server.get("/doc", HttpServer::status(200, "x"));
  start();
  // The same server without its CA: the system store does not know it.
  ScopedSettings no_ca(
      Settings{std::nullopt, {{"app.kestro.example", server.port(), "127.0.0.1"}}});
  // The narrower settings keep the mapping and leave out only the CA, so the connection still
  // reaches the server and trust is the one thing that can fail.
  auto r = Client().get(url("/doc"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ErrorKind::tls) << r.error().message;
  // The handshake failed before any request, and with it its headers, was sent.
  EXPECT_EQ(server.request_count(), 0u);
  // A name the certificate does not carry is refused even with the CA.
  ScopedSettings other(
      Settings{test::test_certificates().ca, {{"other.example", server.port(), "127.0.0.1"}}});
  auto wrong = Client().get(server.url("/doc", "other.example"));
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().kind, ErrorKind::tls) << wrong.error().message;
}

// A mapping with a target port: the URL keeps the name's own port (443, written or not), the
// connection goes to the loopback server's ephemeral port, and the certificate is checked
// against the name, so the server sees the request as one for https://app.kestro.example/.
TEST_F(NetTest, MappingWithTargetPortReachesTheServerUnderTheNamesPort) {
  server.get("/io.kestro/", HttpServer::status(200, "front"));
  // Starts the server directly and not through the fixture's `start`, which would map the name at
  // the server's own port instead of 443.
  server.start();
  ScopedSettings mapped(Settings{test::test_certificates().ca,
                                 {{"app.kestro.example", 443, "127.0.0.1", server.port()}}});
  // 443 is the default port for https, so both spellings mean the same URL and have to match the
  // same mapping.
  for (const std::string url :
       {"https://app.kestro.example/io.kestro/", "https://app.kestro.example:443/io.kestro/"}) {
    auto r = Client().get(url);
    ASSERT_TRUE(r) << url << ": " << r.error().message;
    EXPECT_EQ(r->read_to_end(100), "front") << url;
    // The header carries no port in either case: the default one is left out, and the server's
    // real port does not leak into it.
    EXPECT_EQ(server.requests().back().header("Host"), "app.kestro.example") << url;
  }
  // The test CA is still what makes the certificate good.
  ScopedSettings no_ca(
      Settings{std::nullopt, {{"app.kestro.example", 443, "127.0.0.1", server.port()}}});
  auto untrusted = Client().get("https://app.kestro.example/io.kestro/");
  ASSERT_FALSE(untrusted);
  EXPECT_EQ(untrusted.error().kind, ErrorKind::tls) << untrusted.error().message;
  // The two requests are those of the loop above. The untrusted one ended in the handshake and
  // adds nothing.
  EXPECT_EQ(server.request_count(), 2u);
}

TEST_F(NetTest, ConnectAndTotalTimeouts) {
  server.get("/stall", server.stalled(100000, 1000));
  start();
  // A peer that accepts the connection and never answers the TLS handshake.
  test::SilentServer silent;
  // The same name now leads to the silent server, at that server's port.
  ScopedSettings mapped(
      Settings{test::test_certificates().ca, {{"app.kestro.example", silent.port(), "127.0.0.1"}}});
  ClientOptions connect;
  // The TCP connection itself succeeds here, so this only ends the wait because the limit also
  // covers the TLS handshake.
  connect.connect_timeout = 200ms;
  auto r = Client(connect).get("https://app.kestro.example:" + std::to_string(silent.port()) + "/");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ErrorKind::timeout) << r.error().message;

  // Puts the first server's mapping back. The one in `mapped` names the silent server's port only,
  // and the next request goes to the first server's port.
  set_settings(
      Settings{test::test_certificates().ca, {{"app.kestro.example", server.port(), "127.0.0.1"}}});
  ClientOptions total;
  total.total_timeout = 2000ms;  // generous: the TLS handshake must fit in it on a loaded machine
  auto stalled = Client(total).get(url("/stall"));
  // The head arrives in time, so the request succeeds. The same limit keeps running while the body
  // is read, and the stall is reported there.
  ASSERT_TRUE(stalled) << stalled.error().message;
  auto body = stalled->read_to_end(1 << 20);
  ASSERT_FALSE(body);
  EXPECT_EQ(body.error().kind, ErrorKind::timeout) << body.error().message;
}

class RedirectTest : public NetTest {
 protected:
  void SetUp() override {
    // Builds the chain `/r/1`, `/r/2`, `/r/3`, `/r/4`, `/end`: four redirects, so five requests to
    // reach the end.
    for (int i = 1; i <= 4; ++i)
      server.get("/r/" + std::to_string(i),
                 HttpServer::redirect(302, i < 4 ? "/r/" + std::to_string(i + 1) : "/end"));
    server.get("/end", HttpServer::status(200, "end"));
    server.post("/see-other", HttpServer::redirect(303, "/end"));
    start();
  }
};

TEST_F(RedirectTest, FollowAtMostN) {
  ClientOptions three;
  three.redirects = RedirectPolicy::follow(3);
  auto refused = Client(three).get(url("/r/1"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, ErrorKind::redirect);
  // With a limit of 3 the client asks for `/r/1` and follows three redirects, to `/r/2`, `/r/3`
  // and `/r/4`. The answer from `/r/4` is the fourth redirect, so four requests were made and
  // `/end` was not asked for.
  EXPECT_EQ(server.request_count(), 4u);  // the fourth redirect is not followed

  ClientOptions four;
  four.redirects = RedirectPolicy::follow(4);
  auto ok = Client(four).get(url("/r/1"));
  ASSERT_TRUE(ok) << ok.error().message;
  EXPECT_EQ(ok->status(), 200);
  // `url` gives the place the answer came from, not the one first asked for.
  EXPECT_EQ(ok->url(), url("/end"));
  EXPECT_EQ(ok->read_to_end(10), "end");
}

TEST_F(RedirectTest, NoneAnswersTheRedirectItself) {
  ClientOptions none;
  none.redirects = RedirectPolicy::none();
  auto r = Client(none).get(url("/r/1"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status(), 302);
  // The Location is handed over as the server wrote it, still relative. A caller who follows it
  // has to resolve it.
  EXPECT_EQ(r->header("Location"), "/r/2");
  EXPECT_EQ(server.request_count(), 1u);
}

TEST_F(RedirectTest, ManualPolicySeesEveryHopAndMayRefuse) {
  std::vector<std::pair<std::string, std::vector<std::string>>> seen;
  ClientOptions manual;
  // The callback is asked before each hop. It gets the next target and the URLs already requested,
  // oldest first, without the target itself. The first call sees `/r/2` with the chain `/r/1`, the
  // second sees `/r/3` with `/r/1` and `/r/2`, and there it refuses.
  manual.redirects = RedirectPolicy::manual(
      [&](const std::string& target, const std::vector<std::string>& chain) -> Status {
        seen.emplace_back(target, chain);
        if (target.find("/r/3") != std::string::npos) return fail("target refused by policy");
        return ok();
      });
  auto r = Client(manual).get(url("/r/1"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ErrorKind::redirect);
  EXPECT_EQ(r.error().cause, "target refused by policy");
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].first, url("/r/2"));  // targets are absolute
  EXPECT_EQ(seen[0].second, std::vector<std::string>{url("/r/1")});
  EXPECT_EQ(seen[1].second, (std::vector<std::string>{url("/r/1"), url("/r/2")}));
  // Only `/r/1` and `/r/2` were requested, since the refusal came before `/r/3` was contacted.
  EXPECT_EQ(server.request_count(), 2u);
}

TEST_F(RedirectTest, SeeOtherTurnsAPostIntoAGet) {
  auto r = Client().send({Method::post, url("/see-other"), {}, "payload"});
  ASSERT_TRUE(r) << r.error().message;
  // `/end` is registered for GET alone, so repeating the POST there would not have brought a 200.
  EXPECT_EQ(r->status(), 200);
  EXPECT_EQ(server.requests().back().method, "GET");
}

TEST_F(NetTest, BodyCapsAndTruncation) {
  // The sizes sit on both sides of the 2048-byte cap used below: 2049 is one too many and 2048 is
  // still allowed. `/short` declares 100000 bytes and sends half of them.
  server.get("/declared", HttpServer::body_with_length(2049, 2049));
  server.get("/exact", HttpServer::body_with_length(2048, 2048));
  server.get("/chunked", HttpServer::chunked(2049, 500));
  server.get("/short", HttpServer::body_with_length(100000, 50000));
  start();
  Client client;
  auto declared = client.get(url("/declared"));
  // The declared length is already over the cap, but the request knows no cap. It belongs to the
  // read, so that is where the error appears.
  ASSERT_TRUE(declared);
  auto body = declared->read_to_end(2048);
  ASSERT_FALSE(body);
  EXPECT_EQ(body.error().kind, ErrorKind::too_large);

  auto exact = client.get(url("/exact"))->read_to_end(2048);
  ASSERT_TRUE(exact);
  EXPECT_EQ(*exact, HttpServer::pattern(2048));

  auto chunked = client.get(url("/chunked"));
  ASSERT_TRUE(chunked);
  // A chunked answer has no length to check in advance, so the cap can only be enforced by
  // counting what arrives.
  EXPECT_EQ(chunked->content_length(), std::nullopt);
  auto over = chunked->read_to_end(2048);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().kind, ErrorKind::too_large);

  EXPECT_EQ(client.get(url("/chunked"))->read_at_most(2049)->size(), 2049u);

  auto truncated = client.get(url("/short"));
  ASSERT_TRUE(truncated);
  auto cut = truncated->read_to_end(1 << 20);
  ASSERT_FALSE(cut);
  // A body that ends before its declared length is an error, not a short success. The cap of 1 MiB
  // is far above it and plays no part.
  EXPECT_EQ(cut.error().kind, ErrorKind::truncated) << cut.error().message;
}

TEST_F(NetTest, StreamToFileReportsEveryChunkAndHashesOnTheWay) {
  // 263144 bytes: four full chunks of 65536 and a last one of 1000.
  constexpr std::uint64_t size = 4 * 65536 + 1000;
  server.get("/blob", HttpServer::chunked(size, 10000));  // pieces that do not line up
  start();
  test::TempDir dir;
  auto path = dir.path() / "blob";
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  auto r = Client().get(url("/blob"));
  ASSERT_TRUE(r);
  std::vector<std::uint64_t> reports;
  crypto::Digest digest(crypto::DigestAlgorithm::sha256);
  StreamOptions options;
  // `written` is the running total with the current chunk included. Returning true lets the stream
  // go on.
  options.on_chunk = [&](std::string_view chunk, std::uint64_t written) {
    digest.update(chunk);
    reports.push_back(written);
    return true;
  };
  auto written = r->stream_to(fd, options);
  ::close(fd);
  ASSERT_TRUE(written) << written.error().message;
  EXPECT_EQ(*written, size);
  // The server sends pieces of 10000, yet the reports come at multiples of 65536. The client
  // gathers the pieces into full chunks, and only the last chunk may be shorter.
  EXPECT_EQ(reports, (std::vector<std::uint64_t>{65536, 131072, 196608, 262144, size}));
  std::string expected = HttpServer::pattern(size);
  EXPECT_EQ(test::read_file(path), expected);
  // A matching digest shows that the callback saw the same bytes in the same order as the file
  // received.
  EXPECT_EQ(digest.finish_hex(), crypto::sha256_hex(expected));
}

TEST_F(NetTest, StreamLimitsAndCancellation) {
  server.get("/blob", HttpServer::chunked(1 << 20, 65536));
  server.get("/stall", server.stalled(1 << 20, 1000));
  start();
  // The data itself does not matter here, only how each stream ends.
  int fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  Client client;

  StreamOptions capped;
  // The first 65536 bytes fit under this limit and the next 65536 do not. The route is chunked, so
  // no declared length gives the excess away earlier.
  capped.max_bytes = 100000;
  auto over = client.get(url("/blob"))->stream_to(fd, capped);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().kind, ErrorKind::too_large);

  StreamOptions stop_early;
  int calls = 0;
  // The first call returns true and the second false. The count of 2 checked below shows that the
  // callback is not called again after it has refused.
  stop_early.on_chunk = [&](std::string_view, std::uint64_t) { return ++calls < 2; };
  auto cancelled = client.get(url("/blob"))->stream_to(fd, stop_early);
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().kind, ErrorKind::cancelled);
  EXPECT_EQ(calls, 2);

  // A transfer blocked on a stalled peer ends when another thread cancels it.
  auto stalled = client.get(url("/stall"));
  ASSERT_TRUE(stalled);
  std::thread canceller([&] {
    // Gives `stream_to` time to take the first bytes and block, so the cancellation meets a
    // waiting transfer.
    std::this_thread::sleep_for(100ms);
    stalled->cancel();
  });
  auto body = stalled->stream_to(fd);
  // Joined before the assertions, because one of them may leave the test, and destroying a thread
  // that is still joinable ends the program.
  canceller.join();
  ::close(fd);
  ASSERT_FALSE(body);
  EXPECT_EQ(body.error().kind, ErrorKind::cancelled);
}

TEST_F(NetTest, StreamMaximumSaturatesAndAZeroChunkIsRefused) {
  constexpr std::uint64_t size = 3 * 65536 + 7;
  server.get("/blob", HttpServer::chunked(size, 65536));
  start();
  int fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  Client client;
  // The two largest values catch arithmetic that wraps: one past `UINT64_MAX` is 0, which would
  // make any body look too large. The exact size, 196615, shows that the maximum itself is still
  // allowed.
  for (std::uint64_t max : {std::uint64_t(UINT64_MAX), std::uint64_t(UINT64_MAX - 1), size}) {
    StreamOptions o;
    o.max_bytes = max;
    auto written = client.get(url("/blob"))->stream_to(fd, o);
    ASSERT_TRUE(written) << max << ": " << written.error().message;
    EXPECT_EQ(*written, size) << max;
  }
  StreamOptions zero;
  // With chunks of 0 bytes a stream could never advance, so this is refused as a bad request and
  // not tried.
  zero.chunk_size = 0;
  auto refused = client.get(url("/blob"))->stream_to(fd, zero);
  ::close(fd);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, ErrorKind::invalid_request);
  EXPECT_EQ(refused.error().message, "the chunk size of a stream must be at least 1");
}

TEST(NetPlain, LoopbackHttpAndRefusedConnection) {
  HttpServer server;
  server.get("/", HttpServer::status(200, "plain"));
  server.start();
  EXPECT_EQ(Client().get(server.url("/"))->read_to_end(100), "plain");
  // Kept before `stop`, since the next request needs the port on which nothing listens any more.
  int port = server.port();
  server.stop();
  auto r = Client().get("http://127.0.0.1:" + std::to_string(port) + "/");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ErrorKind::connect) << r.error().message;
  // A scheme other than http and https is refused as an invalid request, so a URL cannot be used
  // to read a local file.
  auto bad = Client().get("file:///etc/passwd");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind, ErrorKind::invalid_request) << bad.error().message;
}

TEST(NetPlain, WhatIsRequestedIsTheSerialisationOfTheUrl) {
  HttpServer server;
  server.get("/a/b", HttpServer::status(200, "ab"));
  // The Location is `\a\b`. Backslashes count as slashes in an http URL, so it resolves to `/a/b`
  // on the same server.
  server.get("/from", HttpServer::redirect(302, "\\a\\b"));
  server.start();
  // The three paths reduce to `/a/b` in different ways: a backslash becomes a slash, `.`
  // disappears and `c/..` cancels out, and the last one gets there through the redirect.
  for (const char* path : {"/a\\b", "/a/./c/../b", "/from"}) {
    auto r = Client().get(server.url(path));
    ASSERT_TRUE(r) << path << ": " << r.error().message;
    EXPECT_EQ(r->read_to_end(10), "ab") << path;
    // The response reports the normalised URL, so what a caller compares or logs is what was
    // requested.
    EXPECT_EQ(r->url(), server.url("/a/b")) << path;
  }
}

}  // namespace
}  // namespace vessa::net
