// The pages of the Chromium side of front_memory from one loopback HTTP server: the front
// stand-in (the loopback world's page) at /io.kestro/ and the shell's built-in pages, as the
// build embeds them, at their own names. Prints "serving http://127.0.0.1:<port>" once it
// listens, and serves until its standard input closes.
//   chromium_pages
#include <cstdio>
#include <string>

#include "app_config/pages.hpp"
#include "framework/assets.hpp"
#include "local/local_world.hpp"
#include "support/http_server.hpp"

int main() {
  vessa::test::HttpServer server(vessa::test::HttpServer::Scheme::http);
  server.get("/io.kestro/", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(vessa::test::local::kFrontPage, "text/html; charset=utf-8");
  });
  server.get("/.*", [](const httplib::Request& req, httplib::Response& res) {
    for (const auto& asset : vessa::app_config::pages()) {
      if (asset.key != req.path) continue;
      if (auto bytes = vessa::framework::asset_bytes(asset)) {
        res.set_content(*bytes, std::string(asset.mime));
        return;
      }
    }
    res.status = 404;
  });
  const int port = server.start();
  std::printf("serving http://127.0.0.1:%d\n", port);
  std::fflush(stdout);
  while (std::getchar() != EOF) {
  }
  return 0;
}
