// The onboarding probe against a loopback server: a 2xx answer after redirects is reachable and
// echoes the URL as given; anything else is unreachable with nothing echoed.
#include <gtest/gtest.h>

#include "launcher/launcher.hpp"
#include "net/net.hpp"
#include "support/http_server.hpp"

namespace vessa::launcher {
namespace {

TEST(PingFront, ReachableOnlyOnASuccessStatus) {
  test::HttpServer server;
  server.get("/ok", test::HttpServer::status(200, "fine"));
  server.get("/missing", test::HttpServer::status(404, "no"));
  server.get("/down", test::HttpServer::status(503, "later"));
  server.get("/hop", test::HttpServer::redirect(302, "/ok"));
  server.start();

  // The probe starts at /hop, which answers 302 to /ok, so the status that counts is the final
  // 200. The echoed URL must still be the /hop address, not the one the redirect led to.
  auto ok = ping_front(server.url("/hop"));
  EXPECT_TRUE(ok.reachable);
  EXPECT_EQ(ok.echoed_url, server.url("/hop"));
  for (const char* path : {"/missing", "/down"}) {
    auto answer = ping_front(server.url(path));
    EXPECT_FALSE(answer.reachable) << path;
    EXPECT_FALSE(answer.echoed_url) << path;
  }
  // Covers failure without any HTTP response: the test expects nothing to listen on loopback port
  // 1, so no status ever arrives.
  auto refused = ping_front("http://127.0.0.1:1/");
  EXPECT_FALSE(refused.reachable);
}

TEST(PingFront, RedirectsAreFollowedAsTheClientDoesByDefault) {
  // Read from the client's default options, so the test follows the default if it changes.
  const std::size_t limit = net::ClientOptions{}.redirects.max_redirects;
  test::HttpServer server;
  server.get("/ok", test::HttpServer::status(200, "fine"));
  // A path /chain/n takes n redirects to reach /ok: /chain/2 leads to /chain/1, which leads to
  // /ok.
  server.get(R"(/chain/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
    std::size_t left = std::stoul(req.matches[1]);
    res.status = 302;
    res.set_header("Location", left <= 1 ? "/ok" : "/chain/" + std::to_string(left - 1));
  });
  server.start();
  // Exactly the limit must pass and one more must fail, which pins the boundary from both sides.
  EXPECT_TRUE(ping_front(server.url("/chain/" + std::to_string(limit))).reachable);
  EXPECT_FALSE(ping_front(server.url("/chain/" + std::to_string(limit + 1))).reachable);
}

}  // namespace
}  // namespace vessa::launcher
