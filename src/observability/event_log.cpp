#include "observability/event_log.hpp"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <optional>
#include <system_error>
#include <variant>

#include <fcntl.h>
#include <fmt/format.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/os_error.hpp"
#include "base/sync.hpp"
#include "filesystem/replace_file.hpp"
#include "observability/redaction.hpp"
#include "observability/sentry_native/sentry_native.hpp"
#include "observability/session.hpp"
#include "observability/text.hpp"
#include "runtime_paths/runtime_paths.hpp"

namespace vessa::observability {
namespace fs = std::filesystem;
namespace {

base::Poisonable<std::optional<fs::path>>& log_path_slot() {
  static base::Poisonable<std::optional<fs::path>> slot;
  return slot;
}

// Guards no data: every append of every log file, rotation included, happens under it.
base::Poisonable<std::monostate>& log_write_lock() {
  static base::Poisonable<std::monostate> lock;
  return lock;
}

using base::os_error;

// getpid is a system call on every record otherwise; a forked child refreshes the cached value.
std::atomic<pid_t> cached_pid{0};
uint32_t process_id() {
  pid_t pid = cached_pid.load(std::memory_order_relaxed);
  if (pid == 0) {
    static std::once_flag once;
    std::call_once(once, [] { ::pthread_atfork(nullptr, nullptr, [] { cached_pid.store(0); }); });
    pid = ::getpid();
    cached_pid.store(pid, std::memory_order_relaxed);
  }
  return static_cast<uint32_t>(pid);
}

uint64_t now_unix_ms() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  return ms < 0 ? 0 : static_cast<uint64_t>(ms);
}

Result<std::string> serialise(const nlohmann::json& value) {
  try {
    // A C++ string may hold bytes that are not UTF-8 (a path, a child's output); they are written
    // as U+FFFD rather than costing the whole record.
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  } catch (const nlohmann::json::exception& e) {
    return fail(e.what());
  }
}

// The record line, its keys in the order a JSON object of them dumps in. Every value but the
// fields needs no escaping: the level is one of three words, process and event are checked
// identifiers and the session identifier is "ses_" and hex digits.
std::string record_line(uint64_t timestamp_ms, std::string_view level, std::string_view process,
                        std::string_view event, uint32_t pid, std::string_view session_id,
                        std::string_view fields) {
  std::string line;
  line.reserve(fields.size() + event.size() + process.size() + session_id.size() + 112);
  line += "{\"event\":\"";
  line += event;
  line += "\",\"fields\":";
  line += fields;
  line += ",\"level\":\"";
  line += level;
  line += "\",\"pid\":";
  line += fmt::format_int(pid).c_str();
  line += ",\"process\":\"";
  line += process;
  line += "\",\"sessionId\":\"";
  line += session_id;
  line += "\",\"timestampMs\":";
  line += fmt::format_int(timestamp_ms).c_str();
  line += '}';
  return line;
}

int open_for_append(const fs::path& path) {
  return ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
}

Status write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(os_error(errno));
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return ok();
}

// Opens the log for one append, creating its directory on first use and moving a full file to
// its "log.old" sibling first. A rotation that fails keeps the record: it is appended to the
// current file and the next record tries the rotation again.
Result<int> open_log(const fs::path& path) {
  int fd = open_for_append(path);
  if (fd < 0 && errno == ENOENT && path.has_parent_path()) {
    if (auto made = runtime_paths::create_private_directories(path.parent_path()); !made)
      return fail(made.error());
    fd = open_for_append(path);
  }
  if (fd < 0) return fail(os_error(errno));
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
      static_cast<uint64_t>(st.st_size) >= kRotationThreshold) {
    ::close(fd);
    auto rotated = filesystem::replace_file(path, old_log_path(path));
    if (!rotated)
      std::fprintf(stderr, "[observability] failed to rotate %s: %s\n", path.c_str(),
                   rotated.error().c_str());
    fd = open_for_append(path);
    if (fd < 0) return fail(os_error(errno));
  }
  return fd;
}

}  // namespace

std::string normalize_level(std::string_view level) {
  std::string upper(level);
  for (char& c : upper)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  if (upper == "ERROR" || upper == "WARN") return upper;
  return "INFO";
}

fs::path old_log_path(const fs::path& path) {
  fs::path old = path;
  old.replace_extension("log.old");
  return old;
}

Result<fs::path> current_log_path() {
  {
    auto guard = log_path_slot().lock("logger path lock poisoned");
    if (!guard) return fail(guard.error());
    if (guard->get()) return *guard->get();
  }
  return runtime_paths::main_log_path();
}

Status set_log_path(const fs::path& path) {
  if (path.has_parent_path()) {
    if (auto made = runtime_paths::create_private_directories(path.parent_path()); !made)
      return made;
  }
  auto guard = log_path_slot().lock("logger path lock poisoned");
  if (!guard) return fail(guard.error());
  guard->get() = path;
  return ok();
}

Result<std::string> write_event_at(const fs::path& path, std::string_view level,
                                   std::string_view process, std::string_view event,
                                   nlohmann::json fields) {
  std::string normalised = normalize_level(level);
  if (!text::valid_identifier(process) || !text::valid_identifier(event))
    return fail("observability process or event identifier is invalid");

  uint64_t timestamp_ms = now_unix_ms();
  uint32_t pid = process_id();
  std::string session_id = initialize_session();
  auto dumped = serialise(fields);
  if (!dumped) return fail(dumped.error());
  std::string text =
      record_line(timestamp_ms, normalised, process, event, pid, session_id, *dumped);
  if (text.size() > kRecordCap)
    text = record_line(timestamp_ms, normalised, process, event, pid, session_id,
                       R"({"truncated":true})");

  auto guard = log_write_lock().lock("log writer lock poisoned");
  if (!guard) return fail(guard.error());
  auto fd = open_log(path);
  if (!fd) return fail(fd.error());
  text.push_back('\n');
  auto written = write_all(*fd, text);
  ::close(*fd);
  if (!written) return fail(written.error());
  text.pop_back();
  return text;
}

Result<std::string> write_event(std::string_view level, std::string_view process,
                                std::string_view event, nlohmann::json fields) {
  auto path = current_log_path();
  if (!path) return fail(path.error());
  return write_event_at(*path, level, process, event, std::move(fields));
}

void log_event(std::string_view level, std::string_view process, std::string_view event,
               nlohmann::json fields) {
  auto written = write_event(level, process, event, redact_value(fields));
  if (!written) {
    std::string line =
        fmt::format("[observability] failed to write {}: {}\n", event, written.error());
    std::fwrite(line.data(), 1, line.size(), stderr);
  }
  bool error_level = level.size() == 5 && normalize_level(level) == "ERROR";
  if (error_level && text::valid_identifier(event) && sentry_native::remote_error_event(event))
    sentry_native::capture_log_event(event, "kestro-vessa");
}

}  // namespace vessa::observability
