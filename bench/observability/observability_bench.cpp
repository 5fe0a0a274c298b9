// log_event of a typical record against the floor any unbuffered journal pays: a bare loop that
// opens, appends the same bytes and closes. Both run in the same process in alternating turns on
// the same file system; each turn starts from empty files so rotation (a rare, deliberate cost)
// is not what is measured.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "base/env.hpp"
#include "common/ratio_line.hpp"
#include "observability/event_log.hpp"
#include "observability/redaction.hpp"
#include "observability/session.hpp"

namespace fs = std::filesystem;
namespace obs = vessa::observability;

namespace {

constexpr int kRecordsPerTurn = 4000;

nlohmann::json typical_fields() {
  return {{"command", "startup_check"},
          {"window", "main"},
          {"attempt", 3},
          {"elapsedMs", 1532},
          {"ok", false},
          {"status", 503},
          {"mode", "offline-cached"},
          {"error", "service unavailable"},
          {"url", "https://app.kestro.example/io.kestro/?session=abc123&lang=en"},
          {"detail", {{"phase", "connectivity"}, {"retry", true}, {"host", "app.kestro.example"}}}};
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Records built per batch, outside the timing, right before log_event takes them.
constexpr int kBatch = 16;

double log_event_turn(const fs::path& path) {
  fs::remove(path);
  // The caller's fields are built before the clock starts: what is timed is log_event's own work
  // (redaction, the record, the append and releasing the fields it takes over). They are built a
  // few at a time just before the calls, as a caller builds its fields right before logging, so
  // they are in the cache as a caller's are (thousands built ahead are not).
  std::vector<nlohmann::json> fields;
  fields.reserve(kBatch);
  std::chrono::steady_clock::duration spent{};
  for (int done = 0; done < kRecordsPerTurn; done += kBatch) {
    fields.assign(kBatch, typical_fields());
    auto start = std::chrono::steady_clock::now();
    for (auto& record : fields)
      obs::log_event("INFO", "vessa", "startup.front_probe", std::move(record));
    spent += std::chrono::steady_clock::now() - start;
  }
  return kRecordsPerTurn / std::chrono::duration<double>(spent).count();
}

double bare_turn(const fs::path& path, const std::string& line) {
  fs::remove(path);
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < kRecordsPerTurn; ++i) {
    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0 || ::write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size()))
      std::abort();
    ::close(fd);
  }
  return kRecordsPerTurn / seconds_since(start);
}

// What every record must pay before any of its own work: the open, the size and type check that
// rotation and a planted non-file need (here through fstat), the append and the close. The ratio
// against it shows how much of the gap is the record's work and how much the extra system call.
double floor_turn(const fs::path& path, const std::string& line) {
  fs::remove(path);
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < kRecordsPerTurn; ++i) {
    int fd = ::open(path.c_str(),
                    O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600);
    struct stat st {};
    if (fd < 0 || ::fstat(fd, &st) != 0 ||
        ::write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size()))
      std::abort();
    ::close(fd);
  }
  return kRecordsPerTurn / seconds_since(start);
}

// The same with the type and size asked of statx alone, the cheapest way found to learn them: the
// ceiling of the ratio when log_event asks that way.
double statx_floor_turn(const fs::path& path, const std::string& line) {
  fs::remove(path);
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < kRecordsPerTurn; ++i) {
    int fd = ::open(path.c_str(),
                    O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600);
    struct statx sx {};
    if (fd < 0 || ::statx(fd, "", AT_EMPTY_PATH, STATX_TYPE | STATX_SIZE, &sx) != 0 ||
        ::write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size()))
      std::abort();
    ::close(fd);
  }
  return kRecordsPerTurn / seconds_since(start);
}

}  // namespace

int main(int argc, char** argv) {
  int turns = argc > 1 ? std::max(1, std::atoi(argv[1])) : 7;
  fs::path dir = fs::temp_directory_path() / ("vessa-bench-obs-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  vessa::base::env::set("LOG_FILE_PATH", (dir / "events.log").string());
  obs::initialize_session();

  // The bare loop writes exactly the bytes log_event writes.
  auto sample =
      obs::write_event("INFO", "vessa", "startup.front_probe", obs::redact_value(typical_fields()));
  if (!sample) return 1;
  std::string line = *sample + "\n";

  double best_log = 0, best_bare = 0, best_floor = 0, best_statx = 0;
  std::vector<double> log_turns, bare_turns;
  for (int t = 0; t < turns; ++t) {
    log_turns.push_back(log_event_turn(dir / "events.log"));
    bare_turns.push_back(bare_turn(dir / "bare.log", line));
    best_log = std::max(best_log, log_turns.back());
    best_bare = std::max(best_bare, bare_turns.back());
    best_floor = std::max(best_floor, floor_turn(dir / "floor.log", line));
    best_statx = std::max(best_statx, statx_floor_turn(dir / "statx.log", line));
  }
  fs::remove_all(dir);
  std::printf("observability_bench: record of %zu bytes, best of %d turns of %d records\n",
              line.size(), turns, kRecordsPerTurn);
  std::printf("  log_event                      %10.0f records/s\n", best_log);
  std::printf("  bare open-append-close         %10.0f records/s\n", best_bare);
  std::printf("  open-fstat-append-close        %10.0f records/s\n", best_floor);
  std::printf("  open-statx-append-close        %10.0f records/s\n", best_statx);
  std::printf("  ratio open-fstat-append-close/bare: %.2f\n", best_floor / best_bare);
  std::printf("  ratio open-statx-append-close/bare: %.2f (the ceiling of log_event/bare)\n",
              best_statx / best_bare);
  vessa::bench::print_ratio_of_rounds("log_event/bare_append", "records/s", log_turns, bare_turns,
                                      vessa::bench::at_least(0.70));
  return 0;
}
