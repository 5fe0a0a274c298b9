#pragma once

// A loopback HTTPS Core API for the updater's tests: the feed document of one release, the
// package answered in scripted chunks, and an installed application folder for the manager.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "crypto/crypto.hpp"
#include "net/net.hpp"
#include "support/http_server.hpp"
#include "support/temp_dir.hpp"
#include "update_framework/manager.hpp"

namespace vessa::test {

inline constexpr const char* kFeedPath = "/v3/updater/velopack/io.kestro/vessa/feed";

inline std::string package_path_of(const std::string& version,
                                   const std::string& release = "rel-1") {
  return "/v3/updater/velopack/io.kestro/vessa/releases/" + release + "/osx-x64/assets/Kestro-" +
         version + "-full.nupkg";
}

inline std::string feed_document(const std::string& package,
                                 const std::string& id = "io.kestro.vessa", std::uint64_t size = 0,
                                 const std::string& version = "2.5.0") {
  return nlohmann::json{{"Assets",
                         {{{"PackageId", id},
                           {"Version", version},
                           {"Type", "Full"},
                           {"FileName", "Kestro-" + version + "-full.nupkg"},
                           {"SHA1", crypto::sha1_hex(package)},
                           {"SHA256", crypto::sha256_hex(package)},
                           {"Size", size != 0 ? size : package.size()},
                           {"NotesMarkdown", ""},
                           {"NotesHTML", ""}}}}}
      .dump();
}

inline HttpServer::Handler json_answer(std::string body, std::string release_id = "rel-1",
                                       std::string type = "application/json; charset=utf-8") {
  return [=](const httplib::Request&, httplib::Response& res) {
    if (!release_id.empty()) res.set_header("X-Kestro-Velopack-Release-Id", release_id);
    res.set_content(body, type);
  };
}

// Sends `chunks` of the body one write each, with or without a declared length; `after` runs
// once each chunk is written, with the bytes sent so far.
inline HttpServer::Handler in_chunks(std::string body, std::vector<std::size_t> chunks,
                                     std::optional<std::size_t> declared,
                                     std::function<void(std::size_t)> after = {},
                                     std::string release_id = {}) {
  return [=](const httplib::Request&, httplib::Response& res) {
    if (!release_id.empty()) res.set_header("X-Kestro-Velopack-Release-Id", release_id);
    auto send = [body, chunks, after, chunked = !declared](std::size_t, httplib::DataSink& sink) {
      std::size_t at = 0;
      for (auto n : chunks) {
        sink.write(body.data() + at, n);
        at += n;
        if (after) after(at);
      }
      if (chunked) sink.done();  // a declared length ends the body by itself
      return true;
    };
    if (declared) {
      res.set_content_provider(*declared, "application/octet-stream",
                               [send](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                 return offset == 0 ? send(offset, sink) : false;
                               });
    } else {
      res.set_chunked_content_provider(
          release_id.empty() ? "application/octet-stream" : "application/json",
          [send](std::size_t offset, httplib::DataSink& sink) { return send(offset, sink); });
    }
  };
}

inline constexpr const char* kInstalledRecord =
    R"({"id":"io.kestro.vessa","version":"2.4.0","channel":"vessa"})";

struct CoreApi {
  HttpServer server{HttpServer::Scheme::https};
  net::ScopedSettings tls{net::Settings{test_certificates().ca, {}}};
  TempDir dir;
  update_framework::Locator locator;
  std::string package = HttpServer::pattern(200);
  HttpServer::Handler feed = json_answer(feed_document(package));
  HttpServer::Handler pkg = in_chunks(package, {1, 1, 98, 100}, 200);

  CoreApi() {
    (void)dir.write("app/kestro-package.json", kInstalledRecord);
    locator.executable = dir / "app/kestro";
    server.get(kFeedPath, [this](const auto& q, auto& r) { feed(q, r); });
    server.get(package_path_of("2.5.0"), [this](const auto& q, auto& r) { pkg(q, r); });
    server.start();
  }
  std::string origin() const { return "https://localhost:" + std::to_string(server.port()); }
};

}  // namespace vessa::test
