// One measurement beside its baseline in alternating turns: a 256 MiB full package through the
// Core feed source's download (streamed through one buffer into SHA-256 and the file, size and
// digest checked, the file flushed) against `curl -s -o FILE URL && sha256sum FILE` on the same
// loopback server. Goal: ratio <= 1.0. Ratios are of the medians.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>

#include "common/ratio_line.hpp"
#include "crypto/crypto.hpp"
#include "updater/http_source.hpp"

namespace {
namespace fs = std::filesystem;
namespace uf = vessa::update_framework;

// Serves a generated package and its matching feed from an HTTP server on a second thread, then
// times two ways of fetching that package, one after the other, in each turn. The body exists only
// as one 1 MiB block that is hashed and sent repeatedly, so the digests and size in the feed
// describe the very bytes a client receives. Each turn adds one time to both vectors, which end in
// two medians and a ratio line.
constexpr std::size_t kBodySize = 256u << 20;
constexpr int kTurns = 3;

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Takes its vector by value, so sorting leaves the caller's rounds in turn order for the ratio
// line printed later. Needs at least one element; with three turns it picks index 1, and an even
// count would give the upper of the two middle values.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main() {
  std::string block(1 << 20, '\0');
  // The i / 251 term keeps the bytes from repeating every 256: i = 0 gives 0, while i = 256 gives
  // 1792 + 1, masked to 1.
  for (std::size_t i = 0; i < block.size(); ++i)
    block[i] = static_cast<char>((i * 7 + i / 251) & 0xFF);
  vessa::crypto::Digest sha256(vessa::crypto::DigestAlgorithm::sha256);
  vessa::crypto::Digest sha1(vessa::crypto::DigestAlgorithm::sha1);
  // Hashes the block 256 times, once for each MiB of the body. This matches what is served only
  // while kBodySize is a whole multiple of the block size.
  for (std::size_t i = 0; i < kBodySize / block.size(); ++i) {
    sha256.update(block);
    sha1.update(block);
  }
  const std::string feed = R"({"Assets":[{"PackageId":"io.kestro.vessa","Version":"2.5.0",)"
                           R"("Type":"Full","FileName":"Kestro-2.5.0-full.nupkg","SHA1":")" +
                           sha1.finish_hex() + R"(","SHA256":")" + sha256.finish_hex() +
                           R"(","Size":)" + std::to_string(kBodySize) +
                           R"(,"NotesMarkdown":"","NotesHTML":""}]})";

  httplib::Server server;
  server.Get("/v3/updater/velopack/io.kestro/vessa/feed",
             [&](const httplib::Request&, httplib::Response& res) {
               res.set_header("X-Kestro-Velopack-Release-Id", "rel-1");
               res.set_content(feed, "application/json");
             });
  const std::string package_path =
      "/v3/updater/velopack/io.kestro/vessa/releases/rel-1/osx-x64/assets/Kestro-2.5.0-full.nupkg";
  server.Get(package_path, [&](const httplib::Request&, httplib::Response& res) {
    res.set_content_provider(kBodySize, "application/octet-stream",
                             [&](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                               // The body wraps around the block. At offset 1,572,864 (1.5 MiB)
                               // this gives 524,288, so at most the remaining 524,288 bytes are
                               // written; the server asks again from the new offset for the rest.
                               std::size_t at = offset % block.size();
                               std::size_t n = std::min(length, block.size() - at);
                               return sink.write(block.data() + at, n);
                             });
  });
  // Binding before the thread starts makes the port known here; the loop below then holds back the
  // first request until the server is running.
  int port = server.bind_to_any_port("127.0.0.1");
  std::thread serving([&] { server.listen_after_bind(); });
  while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  const std::string origin = "http://127.0.0.1:" + std::to_string(port);

  auto dir = fs::temp_directory_path() / ("vessa-updater-bench-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  uf::InstalledApp app;
  app.id = "io.kestro.vessa";
  app.version = *vessa::semver::Version::parse("2.4.0");

  std::vector<double> mine, theirs;
  for (int turn = 0; turn < kTurns; ++turn) {
    auto source = vessa::updater::CoreHttpSource::with_timeouts_for_runtime(
        *vessa::url::Url::parse(origin), "io.kestro", "osx-x64", "stable",
        vessa::updater::FeedRuntime::Vessa);
    if (!source) return 1;
    auto offered = (*source)->get_release_feed("vessa", app, "bench");
    if (!offered) {
      std::fprintf(stderr, "feed failed: %s\n", offered.error().display().c_str());
      return 1;
    }
    // Removed before the clock starts, so each turn downloads to a path with no file; on the first
    // turn there is nothing to remove and that is no error.
    fs::remove(dir / "ours.nupkg");
    auto start = std::chrono::steady_clock::now();
    auto done = (*source)->download_release_entry(offered->assets.front(), dir / "ours.nupkg",
                                                  std::nullopt);
    if (!done) {
      std::fprintf(stderr, "download failed: %s\n", done.error().display().c_str());
      return 1;
    }
    mine.push_back(seconds_since(start));
    start = std::chrono::steady_clock::now();
    // Because of &&, a failure of either command gives a nonzero status and ends the run. The time
    // includes starting the shell and both programs.
    std::string line = "curl -s -o '" + (dir / "curl.bin").string() + "' '" + origin +
                       package_path + "' && sha256sum '" + (dir / "curl.bin").string() +
                       "' > /dev/null";
    if (std::system(line.c_str()) != 0) return 1;
    theirs.push_back(seconds_since(start));
  }
  // Stopping the server lets listen_after_bind return, without which join would wait forever.
  server.stop();
  serving.join();
  fs::remove_all(dir);
  double a = median(mine), b = median(theirs);
  std::printf("download_release_entry 256 MiB (stream, SHA-256, size, flush): %.3f s\n", a);
  std::printf("curl -o + sha256sum:                                          %.3f s\n", b);
  vessa::bench::print_ratio_of_rounds("package_download/curl_sha256sum", "s", mine, theirs,
                                      vessa::bench::at_most(1.0));
  return 0;
}
