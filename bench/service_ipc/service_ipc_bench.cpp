// Service IPC round trips per second against a raw socket echo of the same payloads, and framing
// throughput for 16 MiB. The IPC side is the shell's client (fresh connection, framed JSON
// request, read loop) against an in-process service that answers each request with its data;
// the baseline writes the same payload bytes through a socketpair to an echo thread and reads
// them back. Both run in this process, in the same run; the ratios are printed at the end.

#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <thread>

#include "ipc_protocol/ipc_protocol.hpp"
#include "service_ipc/transport.hpp"

namespace {

using vessa::base::json::Json;
namespace fs = std::filesystem;

std::map<std::string, double> g_rates;
constexpr const char* kRequestId = "m_0000000000000000001";

std::string payload_text(std::size_t size) {
  return std::string(size, 'p');
}

// A service that answers every request on its connection. It serves one connection at a
// time on its accept thread (the benchmark's requests come one after another), so the numbers
// show the client and the wire, not thread start-up in the stand-in service.
class EchoService {
 public:
  EchoService() {
    dir_ = fs::temp_directory_path() / ("vessa-ipc-bench-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
    path_ = (dir_ / "s.sock").string();
    listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path_.data(), path_.size());
    ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(listener_, 128);
    std::thread([fd = listener_] {
      while (true) {
        int c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) return;
        serve(c);
      }
    }).detach();
  }
  ~EchoService() {
    ::shutdown(listener_, SHUT_RDWR);
    ::close(listener_);
    fs::remove_all(dir_);
  }
  const std::string& path() const { return path_; }

 private:
  // The stand-in reads the request through the framing layer and sends a prepared answer of the
  // same size: the shell's client is what is measured, not a service's JSON handling.
  static void serve(int fd) {
    vessa::ipc_protocol::FrameDecoder frames;
    vessa::ipc_protocol::Reassembler reassembler;
    std::string buffer(65536, '\0');
    while (true) {
      ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
      if (n <= 0) break;
      auto chunks = frames.push(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
      if (!chunks) break;
      for (auto& c : *chunks) {
        auto whole = reassembler.push(c.header, c.chunk);
        if (!whole || !*whole) continue;
        const std::string& answer = answer_for((*whole)->size());
        for (std::size_t at = 0; at < answer.size();) {
          ssize_t sent = ::send(fd, answer.data() + at, answer.size() - at, MSG_NOSIGNAL);
          if (sent <= 0) break;
          at += static_cast<std::size_t>(sent);
        }
      }
    }
    ::close(fd);
  }
  // Framed {"id","messageData"} answers, one per request size seen.
  static const std::string& answer_for(std::size_t request_size) {
    static std::map<std::size_t, std::string> answers;
    auto& answer = answers[request_size];
    if (answer.empty()) {
      Json value = {{"id", kRequestId}, {"messageData", payload_text(request_size)}};
      auto frames = vessa::ipc_protocol::frame_message(kRequestId, value.dump());
      for (auto& frame : *frames) answer += frame;
    }
    return answer;
  }
  fs::path dir_;
  std::string path_;
  int listener_ = -1;
};

void BM_ServiceIpcRoundTrip(benchmark::State& state) {
  static EchoService service;
  Json data = payload_text(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    auto answer = vessa::service_ipc::transport::request_at_socket_with_timeout(
        vessa::services::ServiceKind::HostServer, service.path(), kRequestId, "ppro://bench", data,
        10);
    if (!answer) state.SkipWithError(answer.error().c_str());
    benchmark::DoNotOptimize(answer);
  }
  state.counters["round_trips_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_RawSocketEcho(benchmark::State& state) {
  int fds[2];
  ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds);
  std::thread echo([fd = fds[1]] {
    std::string buffer(65536, '\0');
    while (true) {
      ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
      if (n <= 0) break;
      for (ssize_t at = 0; at < n;)
        at += ::send(fd, buffer.data() + at, static_cast<std::size_t>(n - at), 0);
    }
  });
  const std::string payload = payload_text(static_cast<std::size_t>(state.range(0)));
  std::string back(payload.size(), '\0');
  for (auto _ : state) {
    for (std::size_t at = 0; at < payload.size();) {
      at += static_cast<std::size_t>(::send(fds[0], payload.data() + at, payload.size() - at, 0));
    }
    for (std::size_t got = 0; got < back.size();) {
      got += static_cast<std::size_t>(::recv(fds[0], back.data() + got, back.size() - got, 0));
    }
    benchmark::DoNotOptimize(back);
  }
  ::shutdown(fds[0], SHUT_RDWR);
  echo.join();
  ::close(fds[0]);
  ::close(fds[1]);
  state.counters["round_trips_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

// 16 MiB through the wire format: framed as messages of at most 1,024 chunks, cut into frames
// by the decoder and joined by the reassembler. Baseline: copying the same bytes once.
constexpr std::size_t k16MiB = 16 * 1024 * 1024;
constexpr std::size_t kMessageBytes = 1024 * 4039;

void BM_Framing16MiB(benchmark::State& state) {
  const std::string payload = payload_text(k16MiB);
  for (auto _ : state) {
    vessa::ipc_protocol::FrameDecoder decoder;
    vessa::ipc_protocol::Reassembler reassembler;
    std::size_t joined = 0;
    for (std::size_t at = 0; at < payload.size(); at += kMessageBytes) {
      auto frames = vessa::ipc_protocol::frame_message(
          "m_0000000000000000001", std::string_view(payload).substr(at, kMessageBytes));
      for (auto& frame : *frames) {
        auto chunks = decoder.push(frame);
        for (auto& c : *chunks) {
          auto whole = reassembler.push(c.header, c.chunk);
          if (*whole) joined += (*whole)->size();
        }
      }
    }
    if (joined != payload.size()) state.SkipWithError("payload lost");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * k16MiB));
}

void BM_Copy16MiB(benchmark::State& state) {
  const std::string payload = payload_text(k16MiB);
  for (auto _ : state) {
    std::string copy = payload;
    benchmark::DoNotOptimize(copy.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * k16MiB));
}

BENCHMARK(BM_ServiceIpcRoundTrip)->Arg(128)->Arg(64 * 1024)->UseRealTime();
BENCHMARK(BM_RawSocketEcho)->Arg(128)->Arg(64 * 1024)->UseRealTime();
BENCHMARK(BM_Framing16MiB)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Copy16MiB)->Unit(benchmark::kMillisecond)->UseRealTime();

// Keeps each run's rate so the ratios can be printed after the table.
class RateReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& run : runs) {
      if (run.run_type != Run::RT_Iteration || run.error_occurred) continue;
      double seconds = run.real_accumulated_time;
      if (seconds > 0)
        g_rates[run.benchmark_name()] = static_cast<double>(run.iterations) / seconds;
    }
    ConsoleReporter::ReportRuns(runs);
  }
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RateReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  auto ratio = [](const std::string& a, const std::string& b) {
    if (!g_rates.count(a) || !g_rates.count(b)) return;
    std::printf("ratio %s / %s = %.3f\n", a.c_str(), b.c_str(), g_rates[a] / g_rates[b]);
  };
  for (const char* size : {"128", "65536"}) {
    ratio(std::string("BM_ServiceIpcRoundTrip/") + size + "/real_time",
          std::string("BM_RawSocketEcho/") + size + "/real_time");
  }
  ratio("BM_Framing16MiB/real_time", "BM_Copy16MiB/real_time");
  benchmark::Shutdown();
}
