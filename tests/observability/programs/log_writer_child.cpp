// A child process that appends to a shared event log: `log_writer_child <log> <go-file> <count>`
// waits until <go-file> exists (so that every child starts at the same moment), then writes
// <count> records numbered from 0.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>

#include <unistd.h>

#include "observability/event_log.hpp"

int main(int argc, char** argv) {
  if (argc != 4) return 2;
  std::filesystem::path log = argv[1], go = argv[2];
  int count = std::stoi(argv[3]);
  for (int waited = 0; !std::filesystem::exists(go); ++waited) {
    if (waited > 20'000) return 3;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  for (int i = 0; i < count; ++i) {
    auto written = vessa::observability::write_event_at(
        log, "INFO", "vessa", "child.write",
        nlohmann::json{{"child", ::getpid()}, {"i", i}, {"pad", std::string(200, 'p')}});
    if (!written) {
      std::fprintf(stderr, "%s\n", written.error().c_str());
      return 1;
    }
  }
  return 0;
}
