// Service IPC round trips per second against a raw socket echo of the same payloads, and framing
// throughput for 16 MiB. The IPC side is the shell's client (fresh connection, peer check,
// framed JSON request, read loop) against the test service program of the tests
// (tests/support/fake_service.cpp, built beside this benchmark and started for the run), which
// reads the request, echoes its data in a JSON answer and frames it back. The baseline writes the
// same payload bytes through a socketpair to an echo thread and reads them back. A second
// reference does what the client's shape costs without any framing or JSON: connect to a Unix
// socket, echo the payload, close. All rows run in the same run, five times each in random
// order; the ratios of the median and of the best repetitions are printed at the end. The goal
// (at least 0.6, at 128 B and at 64 KiB) is held against the echo of the same shape: every request
// owns a fresh connection, so the socketpair echo, which never connects, bounds the ratio at what
// connect_echo/socketpair_echo shows and is printed without a goal. Growth row: the round trip
// of 1 KiB, 10 KiB and 100 KiB, the median time per KiB at the largest over that at the
// smallest.

#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/env.hpp"
#include "common/ratio_line.hpp"
#include "ipc_protocol/ipc_protocol.hpp"
#include "process/process.hpp"
#include "service_ipc/transport.hpp"

namespace {

using vessa::base::json::Json;
namespace fs = std::filesystem;

// The rate of every repetition of each row.
std::map<std::string, std::vector<double>> g_rates;
constexpr const char* kRequestId = "m_0000000000000000001";

std::string payload_text(std::size_t size) {
  return std::string(size, 'p');
}

fs::path bench_directory() {
  static const fs::path dir = [] {
    fs::path d = fs::temp_directory_path() / ("vessa-ipc-bench-" + std::to_string(::getpid()));
    fs::create_directories(d);
    fs::permissions(d, fs::perms::owner_all);
    return d;
  }();
  return dir;
}

bool connects(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.data(), path.size());
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return ok;
}

// The test service program, with a standard-input pipe so it ends with this process.
class TestService {
 public:
  TestService() {
    path_ = (bench_directory() / "service.sock").string();
    vessa::process::Command command;
    command.program = VESSA_BENCH_SERVICE;
    command.args = {"--socket", path_};
    auto environment = vessa::base::env::snapshot();
    environment["KESTRO_PARENT_LIFETIME_STDIN"] = "1";
    command.environment = environment;
    command.input = vessa::process::Redirect::pipe();
    command.output = vessa::process::Redirect::null();
    auto child = vessa::process::spawn(std::move(command));
    if (!child) {
      error_ = "test service did not start: " + child.error();
      return;
    }
    child_.emplace(std::move(*child));
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!connects(path_)) {
      if (std::chrono::steady_clock::now() > deadline) {
        error_ = "test service never listened";
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  ~TestService() {
    if (child_) (void)child_->kill();
  }
  const std::string& path() const { return path_; }
  const std::string& error() const { return error_; }

 private:
  std::string path_;
  std::string error_;
  std::optional<vessa::process::Child> child_;
};

void BM_ServiceIpcRoundTrip(benchmark::State& state) {
  static TestService service;
  if (!service.error().empty()) {
    state.SkipWithError(service.error().c_str());
    return;
  }
  const std::size_t size = static_cast<std::size_t>(state.range(0));
  Json data = payload_text(size);
  for (auto _ : state) {
    auto answer = vessa::service_ipc::transport::request_at_socket_with_timeout(
        vessa::services::ServiceKind::HostServer, service.path(), kRequestId, "ppro://bench", data,
        10);
    if (!answer) {
      state.SkipWithError(answer.error().c_str());
      break;
    }
    // The service answers {"echo": data, "event": route}.
    if ((*answer)["echo"].get_ref<const std::string&>().size() != size) {
      state.SkipWithError("payload lost");
      break;
    }
    benchmark::DoNotOptimize(answer);
  }
  state.counters["round_trips_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void send_all(int fd, std::string_view bytes) {
  for (std::size_t at = 0; at < bytes.size();) {
    ssize_t n = ::send(fd, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
    if (n <= 0) return;
    at += static_cast<std::size_t>(n);
  }
}

// Echoes what it reads until the peer closes.
void echo_until_closed(int fd) {
  std::string buffer(65536, '\0');
  while (true) {
    ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
    if (n <= 0) break;
    send_all(fd, std::string_view(buffer.data(), static_cast<std::size_t>(n)));
  }
}

// The client's shape with nothing in it: a fresh Unix-socket connection per payload, the echo,
// the close. An accept thread serves one connection at a time.
void BM_RawConnectEcho(benchmark::State& state) {
  static const std::string path = (bench_directory() / "echo.sock").string();
  static const bool listening = [] {
    int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.data(), path.size());
    if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener, 128) != 0)
      return false;
    std::thread([listener] {
      while (true) {
        int c = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) return;
        echo_until_closed(c);
        ::close(c);
      }
    }).detach();
    return true;
  }();
  if (!listening) {
    state.SkipWithError("echo socket did not listen");
    return;
  }
  const std::string payload = payload_text(static_cast<std::size_t>(state.range(0)));
  std::string back(payload.size(), '\0');
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.data(), path.size());
  for (auto _ : state) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      state.SkipWithError("connect failed");
      ::close(fd);
      break;
    }
    send_all(fd, payload);
    for (std::size_t got = 0; got < back.size();) {
      ssize_t n = ::recv(fd, back.data() + got, back.size() - got, 0);
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    ::close(fd);
    benchmark::DoNotOptimize(back);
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
constexpr std::size_t k16MiB = std::size_t{16} * 1024 * 1024;
constexpr std::size_t kMessageBytes = std::size_t{1024} * 4039;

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

constexpr std::int64_t kLargePayload = std::int64_t{64} * 1024;

BENCHMARK(BM_ServiceIpcRoundTrip)
    ->Arg(128)
    ->Arg(kLargePayload)
    ->Arg(1024)
    ->Arg(10 * 1024)
    ->Arg(100 * 1024)
    ->UseRealTime();
BENCHMARK(BM_RawSocketEcho)->Arg(128)->Arg(kLargePayload)->UseRealTime();
BENCHMARK(BM_RawConnectEcho)->Arg(128)->Arg(kLargePayload)->UseRealTime();
BENCHMARK(BM_Framing16MiB)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Copy16MiB)->Unit(benchmark::kMillisecond)->UseRealTime();

// Keeps each run's rate so the ratios can be printed after the table.
class RateReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& run : runs) {
      if (run.run_type != Run::RT_Iteration || run.error_occurred) continue;
      double seconds = run.real_accumulated_time;
      if (seconds <= 0) continue;
      // Every repetition of each row: a row's rate swings with where the scheduler puts the
      // peer's thread (a wake-up on another CPU of a virtual machine costs tens of microseconds),
      // and the best run is the one least disturbed by that.
      g_rates[run.benchmark_name()].push_back(static_cast<double>(run.iterations) / seconds);
    }
    ConsoleReporter::ReportRuns(runs);
  }
};

}  // namespace

int main(int argc, char** argv) {
  // Unless told otherwise: five repetitions of every row, taken in random order so that the rows
  // see the same state of the machine; the ratios compare the medians and the best repetitions.
  std::vector<char*> args(argv, argv + argc);
  std::string repetitions = "--benchmark_repetitions=5";
  std::string interleaving = "--benchmark_enable_random_interleaving=true";
  bool told = false;
  for (int i = 1; i < argc; ++i) told = told || std::strstr(argv[i], "repetitions") != nullptr;
  if (!told) {
    args.push_back(repetitions.data());
    args.push_back(interleaving.data());
  }
  int count = static_cast<int>(args.size());
  benchmark::Initialize(&count, args.data());
  RateReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const auto no_goal = vessa::bench::no_goal(vessa::bench::Better::higher);
  auto ratio = [](const std::string& name, const char* unit, const std::string& a,
                  const std::string& b, vessa::bench::Goal goal) {
    if (!g_rates.count(a) || !g_rates.count(b)) return;
    vessa::bench::print_ratio_of_repetitions(name, unit, g_rates[a], g_rates[b], goal);
  };
  for (const char* size : {"128", "65536"}) {
    std::string ipc = std::string("BM_ServiceIpcRoundTrip/") + size + "/real_time";
    std::string echo = std::string("BM_RawSocketEcho/") + size + "/real_time";
    std::string connect_echo = std::string("BM_RawConnectEcho/") + size + "/real_time";
    std::string bytes = std::string("_") + size + "B";
    ratio("service_ipc" + bytes + "/socketpair_echo", "round_trips/s", ipc, echo, no_goal);
    ratio("service_ipc" + bytes + "/connect_echo", "round_trips/s", ipc, connect_echo,
          vessa::bench::at_least(0.6));
    ratio("connect_echo" + bytes + "/socketpair_echo", "round_trips/s", connect_echo, echo,
          no_goal);
  }
  ratio("framing_16MiB/copy_16MiB", "passes/s", "BM_Framing16MiB/real_time",
        "BM_Copy16MiB/real_time", no_goal);
  std::vector<vessa::bench::GrowthPoint> growth;
  for (int kib : {1, 10, 100}) {
    auto rates =
        g_rates.find("BM_ServiceIpcRoundTrip/" + std::to_string(kib * 1024) + "/real_time");
    if (rates == g_rates.end()) break;
    growth.push_back({static_cast<double>(kib), 1e6 / vessa::bench::median_of(rates->second)});
  }
  if (growth.size() == 3)
    vessa::bench::print_growth("service_ipc_growth_100KiB/1KiB", "us/KiB", growth);
  benchmark::Shutdown();
  std::error_code ignored;
  fs::remove_all(bench_directory(), ignored);
}
