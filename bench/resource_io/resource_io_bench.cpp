// Two measurements in one run, each beside its baseline in alternating turns:
// - a verified download of 256 MiB (stream to a temporary file, flush, SHA-256 check from disk,
//   durable replace) against `curl -s -o FILE URL && sha256sum FILE` on the same loopback
//   server (goal: ratio <= 1.0);
// - extraction of a 2,000-file archive (limits, staging folder, one flush of the tree, promotion)
//   against `unzip -q -o ARCHIVE -d DIR` (goal: ratio <= 1.5), twice: into an absent folder
//   (both sides start from nothing), and over the previous extraction (ours swaps the new tree
//   in and removes the old one; the baseline is `rm -rf DIR && unzip`, the same work without
//   the durability).
// Ratios are of the medians. Growth row: extraction into an absent folder of archives of 20, 200
// and 2,000 such files, the median time per file at the largest over that at the smallest.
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

#include "archive/archive.hpp"
#include "common/ratio_line.hpp"
#include "crypto/crypto.hpp"
#include "resource_io/extract.hpp"
#include "resource_io/verified_download.hpp"

namespace {
namespace fs = std::filesystem;

constexpr std::size_t kBodySize = 256u << 20;
constexpr int kTurns = 3;
constexpr int kExtractTurns = 7;  // short runs on a shared disk: more turns for a steadier median

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

int shell(const std::string& line) {
  return std::system(line.c_str());
}

}  // namespace

int main() {
  std::string block(1 << 20, '\0');
  for (std::size_t i = 0; i < block.size(); ++i)
    block[i] = static_cast<char>((i * 7 + i / 251) & 0xFF);
  vessa::crypto::Digest whole(vessa::crypto::DigestAlgorithm::sha256);
  for (std::size_t i = 0; i < kBodySize / block.size(); ++i) whole.update(block);
  const std::string digest = whole.finish_hex();

  httplib::Server server;
  server.Get("/blob", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content_provider(kBodySize, "application/octet-stream",
                             [&](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                               std::size_t at = offset % block.size();
                               std::size_t n = std::min(length, block.size() - at);
                               return sink.write(block.data() + at, n);
                             });
  });
  int port = server.bind_to_any_port("127.0.0.1");
  std::thread serving([&] { server.listen_after_bind(); });
  while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  std::string url = "http://127.0.0.1:" + std::to_string(port) + "/blob";

  auto dir = fs::temp_directory_path() / ("vessa-resource-io-bench-" + std::to_string(::getpid()));
  fs::create_directories(dir);

  std::vector<double> mine, theirs;
  for (int turn = 0; turn < kTurns; ++turn) {
    auto start = std::chrono::steady_clock::now();
    // Loopback HTTP is what the policy admits outside a packaged build.
    auto r = vessa::resource_io::download_verified_artifact(
        {url, kBodySize, digest, dir / "ours.bin", false, false});
    if (!r) {
      std::fprintf(stderr, "download failed: %s\n", r.error().text.c_str());
      return 1;
    }
    mine.push_back(seconds_since(start));
    start = std::chrono::steady_clock::now();
    std::string line = "curl -s -o '" + (dir / "curl.bin").string() + "' '" + url +
                       "' && sha256sum '" + (dir / "curl.bin").string() + "' > /dev/null";
    if (shell(line) != 0) return 1;
    theirs.push_back(seconds_since(start));
  }
  server.stop();
  serving.join();
  double a = median(mine), b = median(theirs);
  std::printf("verified download 256 MiB (stream, flush, SHA-256, replace): %.3f s\n", a);
  std::printf("curl -o + sha256sum:                                         %.3f s\n", b);
  vessa::bench::print_ratio_of_rounds("verified_download/curl_sha256sum", "s", mine, theirs,
                                      vessa::bench::at_most(1.0));

  // 2,000 files of a few KiB in 40 folders.
  auto writer = vessa::archive::Writer::create(dir / "many.zip");
  if (!writer) return 1;
  for (int i = 0; i < 2000; ++i) {
    std::string name = "dir" + std::to_string(i % 40) + "/file" + std::to_string(i) + ".js";
    std::string content(static_cast<std::size_t>(2000 + (i * 37) % 6000),
                        static_cast<char>('a' + i % 26));
    if (!writer->add(name, std::move(content))) return 1;
  }
  if (!writer->finish()) return 1;
  const std::string unzip_line =
      "unzip -q -o '" + (dir / "many.zip").string() + "' -d '" + (dir / "theirs").string() + "'";
  auto ours = [&]() -> bool {
    auto s = vessa::resource_io::extract_archive_with_renderer_policy(dir / "many.zip",
                                                                      dir / "ours", nullptr);
    if (!s) std::fprintf(stderr, "extraction failed: %s\n", s.error().c_str());
    return static_cast<bool>(s);
  };
  // Into an absent folder: the previous trees are removed (and flushed) outside the timing.
  std::vector<double> fresh_mine, fresh_theirs;
  for (int turn = 0; turn < kExtractTurns; ++turn) {
    fs::remove_all(dir / "ours");
    fs::remove_all(dir / "theirs");
    ::sync();
    auto start = std::chrono::steady_clock::now();
    if (!ours()) return 1;
    fresh_mine.push_back(seconds_since(start));
    start = std::chrono::steady_clock::now();
    if (shell(unzip_line) != 0) return 1;
    fresh_theirs.push_back(seconds_since(start));
  }
  // Over the previous tree, which is on disk.
  std::vector<double> over_mine, over_theirs;
  for (int turn = 0; turn < kExtractTurns; ++turn) {
    ::sync();
    auto start = std::chrono::steady_clock::now();
    if (!ours()) return 1;
    over_mine.push_back(seconds_since(start));
    start = std::chrono::steady_clock::now();
    if (shell("rm -rf '" + (dir / "theirs").string() + "' && " + unzip_line) != 0) return 1;
    over_theirs.push_back(seconds_since(start));
  }
  // Growth: the same kind of files, 20, 200 and 2,000 of them.
  std::vector<vessa::bench::GrowthPoint> growth;
  for (int files : {20, 200, 2000}) {
    const fs::path archive = dir / ("growth-" + std::to_string(files) + ".zip");
    auto sized = vessa::archive::Writer::create(archive);
    if (!sized) return 1;
    for (int i = 0; i < files; ++i) {
      std::string name = "dir" + std::to_string(i % 40) + "/file" + std::to_string(i) + ".js";
      std::string content(static_cast<std::size_t>(2000 + (i * 37) % 6000),
                          static_cast<char>('a' + i % 26));
      if (!sized->add(name, std::move(content))) return 1;
    }
    if (!sized->finish()) return 1;
    std::vector<double> turns;
    for (int turn = 0; turn < kExtractTurns; ++turn) {
      fs::remove_all(dir / "grown");
      ::sync();
      auto start = std::chrono::steady_clock::now();
      if (!vessa::resource_io::extract_archive_with_renderer_policy(archive, dir / "grown",
                                                                    nullptr))
        return 1;
      turns.push_back(seconds_since(start));
    }
    growth.push_back({static_cast<double>(files), median(turns) * 1e3});
  }
  fs::remove_all(dir);
  double c = median(fresh_mine), d = median(fresh_theirs);
  std::printf(
      "extraction of 2,000 files into an absent folder (staged, flushed, promoted): %.3f s\n", c);
  std::printf("unzip -q:                                                                 %.3f s\n",
              d);
  vessa::bench::print_ratio_of_rounds("extraction/unzip", "s", fresh_mine, fresh_theirs,
                                      vessa::bench::at_most(1.5));
  double e = median(over_mine), f = median(over_theirs);
  std::printf("extraction of 2,000 files over the previous tree (swap, old tree removed): %.3f s\n",
              e);
  std::printf("rm -rf + unzip -q:                                                        %.3f s\n",
              f);
  vessa::bench::print_ratio_of_rounds("replacing_extraction/rm_unzip", "s", over_mine, over_theirs,
                                      vessa::bench::at_most(1.5));
  vessa::bench::print_growth("extraction_growth_2000/20_files", "ms/file", growth);
  return 0;
}
