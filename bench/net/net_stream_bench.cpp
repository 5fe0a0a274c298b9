// Streaming a 256 MiB body from a loopback server to a file with its SHA-256 computed on the
// way, against the two-pass baseline `curl -s -o FILE URL && sha256sum FILE`, in alternating
// turns of the same run on the same server. Reports the ratio of the medians (goal: <= 1.0).
#include <fcntl.h>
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
#include "net/net.hpp"

namespace {

// 256 * 2^20 = 268,435,456 bytes; the server announces this length and ours checks the written
// count against it.
constexpr std::size_t kBodySize = 256u << 20;
constexpr int kTurns = 3;

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Takes a copy because sorting would disturb the order of the rounds, which main still passes on.
// With three values it picks index 1, the middle one; an even count would give the upper of the
// two middle values. The vector must not be empty.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

std::string ours(const std::string& url, const std::filesystem::path& file) {
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) std::abort();
  vessa::crypto::Digest digest(vessa::crypto::DigestAlgorithm::sha256);
  vessa::net::StreamOptions options;
  // Hashes each chunk as it is streamed, so the file is never read back; this is the single pass
  // being measured.
  options.on_chunk = [&](std::string_view chunk, std::uint64_t) {
    digest.update(chunk);
    return true;
  };
  auto response = vessa::net::Client().get(url);
  if (!response || response->status() != 200) std::abort();
  auto written = response->stream_to(fd, options);
  ::close(fd);
  // A short body aborts the benchmark, so an incomplete transfer never yields a time.
  if (!written || *written != kBodySize) std::abort();
  return digest.finish_hex();
}

std::string baseline(const std::string& url, const std::filesystem::path& file) {
  // The && makes the shell's status cover both commands: if curl fails, sha256sum does not run and
  // pclose returns nonzero.
  std::string line =
      "curl -s -o '" + file.string() + "' '" + url + "' && sha256sum '" + file.string() + "'";
  FILE* p = ::popen(line.c_str(), "r");
  if (!p) std::abort();
  char buf[128] = {};
  // sha256sum prints 64 hex digits before the file name, so only those are read.
  std::size_t n = std::fread(buf, 1, 64, p);
  if (::pclose(p) != 0 || n != 64) std::abort();
  return std::string(buf, 64);
}

}  // namespace

int main() {
  std::string block(1 << 20, '\0');
  // Fills 1 MiB with a pattern that shifts every 251 bytes: index 1 gives 7, and index 251 gives
  // (1757 + 1) & 0xFF = 222.
  for (std::size_t i = 0; i < block.size(); ++i)
    block[i] = static_cast<char>((i * 7 + i / 251) & 0xFF);
  httplib::Server server;
  server.Get("/blob", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content_provider(kBodySize, "application/octet-stream",
                             [&](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                               // The body is the block repeated 256 times, and one call never
                               // crosses a block's end. At offset 1,572,864, at is 524,288 and at
                               // most 524,288 bytes are sent; the next call continues from there.
                               std::size_t at = offset % block.size();
                               std::size_t n = std::min(length, block.size() - at);
                               return sink.write(block.data() + at, n);
                             });
  });
  // The port is bound before the thread starts, so its number is known here without waiting.
  int port = server.bind_to_any_port("127.0.0.1");
  std::thread serving([&] { server.listen_after_bind(); });
  while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  std::string url = "http://127.0.0.1:" + std::to_string(port) + "/blob";

  auto dir =
      std::filesystem::temp_directory_path() / ("vessa-net-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::vector<double> mine, theirs;
  std::string digest_mine, digest_theirs;
  // Both sides run in every turn, so a slow spell of the machine is less likely to hit only one of
  // them.
  for (int turn = 0; turn < kTurns; ++turn) {
    auto start = std::chrono::steady_clock::now();
    digest_mine = ours(url, dir / "ours.bin");
    mine.push_back(seconds_since(start));
    start = std::chrono::steady_clock::now();
    digest_theirs = baseline(url, dir / "curl.bin");
    theirs.push_back(seconds_since(start));
  }
  std::filesystem::remove_all(dir);
  // stop makes listen_after_bind return; without it the join would wait forever.
  server.stop();
  serving.join();
  // Compares the digests of the last turn, as each turn overwrites the one before. Differing
  // digests mean the two sides did not process the same bytes, so no ratio is printed.
  if (digest_mine != digest_theirs) {
    std::fprintf(stderr, "digests differ: %s vs %s\n", digest_mine.c_str(), digest_theirs.c_str());
    return 1;
  }
  double a = median(mine), b = median(theirs);
  std::printf("stream 256 MiB + SHA-256 (one pass): %.3f s (median of %d)\n", a, kTurns);
  std::printf("curl -o + sha256sum (two passes):    %.3f s (median of %d)\n", b, kTurns);
  vessa::bench::print_ratio_of_rounds("stream_sha256/curl_sha256sum", "s", mine, theirs,
                                      vessa::bench::at_most(1.0));
  return 0;
}
