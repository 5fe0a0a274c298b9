/*
 * The constructor lays out the directories, points the environment at them and starts the server.
 * A test then adds bodies with `serve` and entries with `slot`, and calls `activate` to install
 * the finished document, so an entry added later needs another `activate`. One handler answers
 * requests from `files_` as they come in, on the server's side, so `mutex_` guards the bodies, the
 * stalled paths, the stall count and the release flag that it shares with the test. `stall`,
 * `wait_for_stall` and `release` let a test hold a download and act while it waits.
 */
#pragma once

// A machine for host setup: a user-data directory, a temporary folder and a HOME of the test's
// own, an App Resources document naming the Core tools and the After Effects artifacts at a
// loopback HTTPS server reached under a public-looking name, and helpers to serve and read files.

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/env.hpp"
#include "net/net.hpp"
#include "resources/fixture.hpp"
#include "resources/signature.hpp"
#include "support/eventually.hpp"
#include "support/http_server.hpp"
#include "support/temp_dir.hpp"
#include "support/zip_builder.hpp"

namespace vessa::host_setup_resources::test_world {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using test::HttpServer;

inline constexpr const char* kHost = "artifacts.kestro.example";

// A file that is missing or can't be opened reads as an empty string, just like an empty file, so
// a test that cares must check that it exists.
inline std::string read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Parent folders are made first because std::ofstream doesn't make them. What the file held before
// is replaced.
inline void write(const fs::path& path, const std::string& content) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

class World {
 public:
  // Passing the `home` of another World gives two machines one HOME but separate user data.
  explicit World(const fs::path& shared_home = {}) {
    // canonical resolves symbolic links, such as /tmp on macOS, so paths built from `base` compare
    // equal to paths that were resolved elsewhere.
    base = fs::canonical(dir.path());
    user_data = base / "ud";
    home = shared_home.empty() ? base / "home" : shared_home;
    fs::create_directories(user_data);
    fs::create_directories(base / "tmp");
    fs::create_directories(home);
    env.set("KESTRO_USER_DATA_DIR", user_data.string())
        .set("TEMP_FOLDER_PATH", (base / "tmp").string())
        .set("HOME", home.string())
        .set("VESSA_PACKAGED", std::nullopt)
        .set("CURRENT_ENV", std::nullopt)
        .set("PPRO_DOWNLOAD_URL", std::nullopt)
        .set("PPRO_EXTENSION_VERSION", std::nullopt);
    resources::signature::reset_active_state_for_testing();
    server.get("/.*", [this](const httplib::Request& req, httplib::Response& res) {
      std::unique_lock lock(mutex_);
      if (stalled_.count(req.path) != 0) {
        ++stalls_;
        cv_.notify_all();
        // The wait gives up the mutex, so `serve` and other requests go on meanwhile. The body is
        // looked up only afterwards, so one replaced during the stall is the one sent.
        cv_.wait(lock, [&] { return released_ || stalled_.count(req.path) == 0; });
      }
      auto it = files_.find(req.path);
      if (it == files_.end()) {
        res.status = 404;
        return;
      }
      res.set_content(it->second, "application/octet-stream");
    });
    server.start();
    // Built here because the port is known only once the server has started.
    mapping.emplace(
        net::Settings{test::test_certificates().ca, {{kHost, server.port(), "127.0.0.1"}}});
  }
  ~World() {
    // A handler still parked in its wait would keep its request open, so it is let go before the
    // server stops.
    release();
    server.stop();
    resources::signature::reset_active_state_for_testing();
  }
  World(const World&) = delete;
  World& operator=(const World&) = delete;

  std::string url(const std::string& path) const { return server.url(path, kHost); }

  // Serves `body` at `path` and answers its URL.
  std::string serve(const std::string& path, std::string body) {
    std::lock_guard lock(mutex_);
    files_[path] = std::move(body);
    return url(path);
  }
  // Requests of `path` wait until `release`; `wait_for_stall` sees one arrive.
  void stall(const std::string& path) {
    std::lock_guard lock(mutex_);
    stalled_.insert(path);
  }
  // `stalls_` only grows, so after the first stalled request this returns true at once. False
  // means that none came before the time-out.
  bool wait_for_stall() {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, vessa::test::kHangGuard, [&] { return stalls_ > 0; });
  }
  // `released_` is never set back: a path stalled after this call still counts its requests but no
  // longer holds them.
  void release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    cv_.notify_all();
  }
  std::size_t requests_of(const std::string& path) const {
    std::size_t n = 0;
    for (const auto& r : server.requests()) n += r.path == path ? 1 : 0;
    return n;
  }

  // Adds a "url" artifact to the document that `activate` installs.
  void slot(const std::string& name, const std::string& url, const std::string& version,
            Json metadata = Json::object()) {
    test::resources::slots(document)[name] =
        test::resources::artifact(name, "url", url, version, std::move(metadata));
  }
  static Json tool(const std::string& id, const std::string& platform, const std::string& arch) {
    return Json{{"toolId", id}, {"platform", platform}, {"arch", arch}};
  }

  // The three Core tools, served and named in the document.
  void add_core_tools() {
    ffmpeg = serve("/ffmpeg.zip", test::build_zip({{"ffmpeg", "ffmpeg binary"}}));
    ffprobe = serve("/ffprobe.zip", test::build_zip({{"ffprobe", "ffprobe binary"}}));
    preset = serve("/wav.epr", "preset bytes");
    slot("app:resource:ffmpeg.darwin.x64", ffmpeg, "6.1", tool("ffmpeg", "darwin", "x64"));
    slot("app:resource:ffprobe.darwin.x64", ffprobe, "6.1", tool("ffprobe", "darwin", "x64"));
    slot("app:resource:wav-epr", preset, "2", tool("wav-epr", "win32", "arm64"));
  }
  std::size_t core_downloads() const {
    return requests_of("/ffmpeg.zip") + requests_of("/ffprobe.zip") + requests_of("/wav.epr");
  }

  // ASSERT_TRUE leaves only this method, so the test goes on after a failed activation unless it
  // checks for the failure itself.
  void activate() const {
    auto activated = resources::signature::activate_core_v3_document(
        document, resources::signature::AppResourceResolutionSource::Official);
    ASSERT_TRUE(activated) << activated.error().message();
  }

  fs::path resources_folder() const { return user_data / "resources"; }
  fs::path manifest_path() const { return resources_folder() / "manifest.json"; }
  fs::path setup_root() const { return user_data / "host-setup-resources"; }

  // Members are destroyed from last to first: the mapping goes before the server it points at, and
  // the server before the mutex and maps its handler uses.
  std::mutex mutex_;
  std::condition_variable cv_;
  std::map<std::string, std::string> files_;
  std::set<std::string> stalled_;
  std::size_t stalls_ = 0;
  bool released_ = false;

  test::TempDir dir;
  base::env::ScopedOverride env;
  fs::path base, user_data, home;
  resources::ScopedSettings settings{test::resources::test_settings()};
  HttpServer server{HttpServer::Scheme::https};
  std::optional<net::ScopedSettings> mapping;
  Json document = test::resources::valid_document();
  std::string ffmpeg, ffprobe, preset;
};

}  // namespace vessa::host_setup_resources::test_world
