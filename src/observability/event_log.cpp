#include "observability/event_log.hpp"

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <optional>
#include <set>
#include <system_error>
#include <variant>

#include <fcntl.h>
#include <fmt/format.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/os_error.hpp"
#include "base/sync.hpp"
#include "base/utf8.hpp"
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

// The value with every text (keys included) made valid UTF-8 by the project's decoder.
nlohmann::json valid_texts(const nlohmann::json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::string:
      return text::to_valid_utf8(value.get_ref<const std::string&>());
    case nlohmann::json::value_t::array: {
      nlohmann::json out = nlohmann::json::array();
      for (const auto& element : value) out.push_back(valid_texts(element));
      return out;
    }
    case nlohmann::json::value_t::object: {
      nlohmann::json out = nlohmann::json::object();
      for (auto it = value.begin(); it != value.end(); ++it)
        out[text::to_valid_utf8(it.key())] = valid_texts(it.value());
      return out;
    }
    default:
      return value;
  }
}

// Appends a string as JSON text the way nlohmann's compact dump writes it (quotation mark,
// backslash and control characters escaped, everything else as UTF-8); false when the bytes are
// not valid UTF-8.
// Bytes that a JSON string holds as they are: printable ASCII but the quotation mark and backslash.
constexpr std::array<bool, 256> kPlain = [] {
  std::array<bool, 256> plain{};
  for (int c = 0x20; c < 0x80; ++c) plain[static_cast<size_t>(c)] = c != '"' && c != '\\';
  return plain;
}();

bool append_string(std::string& out, std::string_view text) {
  out.push_back('"');
  size_t run = 0;  // start of the bytes not yet copied
  for (size_t i = 0; i < text.size();) {
    auto c = static_cast<unsigned char>(text[i]);
    if (kPlain[c]) {
      ++i;
      continue;
    }
    if (c >= 0x80) {
      size_t length;
      char32_t cp = base::utf8::decode_at(text, i, &length);
      if (cp == base::utf8::kReplacement && text.substr(i, length) != "\xEF\xBF\xBD") return false;
      i += length;
      continue;
    }
    out.append(text.substr(run, i - run));
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\r':
        out += "\\r";
        break;
      default: {
        static constexpr char kHex[] = "0123456789abcdef";
        out += "\\u00";
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 0xF]);
      }
    }
    run = ++i;
  }
  out.append(text.substr(run));
  out.push_back('"');
  return true;
}

// The compact dump of nlohmann (`dump()`), written straight into `out`: the event log's hot path.
// False when a text is not valid UTF-8. Floating-point numbers keep nlohmann's own formatting.
bool append_compact(std::string& out, const nlohmann::json& value) {
  using value_t = nlohmann::json::value_t;
  switch (value.type()) {
    case value_t::null:
      out += "null";
      return true;
    case value_t::boolean:
      out += value.get<bool>() ? "true" : "false";
      return true;
    case value_t::number_integer:
      out += fmt::format_int(value.get<int64_t>()).c_str();
      return true;
    case value_t::number_unsigned:
      out += fmt::format_int(value.get<uint64_t>()).c_str();
      return true;
    case value_t::string:
      return append_string(out, value.get_ref<const std::string&>());
    case value_t::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& element : value) {
        if (!first) out.push_back(',');
        first = false;
        if (!append_compact(out, element)) return false;
      }
      out.push_back(']');
      return true;
    }
    case value_t::object: {
      out.push_back('{');
      bool first = true;
      for (const auto& [key, inner] : value.get_ref<const nlohmann::json::object_t&>()) {
        if (!first) out.push_back(',');
        first = false;
        if (!append_string(out, key)) return false;
        out.push_back(':');
        if (!append_compact(out, inner)) return false;
      }
      out.push_back('}');
      return true;
    }
    default:  // floating point, binary, discarded
      out += value.dump();
      return true;
  }
}

Result<std::string> serialise(const nlohmann::json& value) {
  try {
    std::string out;
    out.reserve(1024);
    if (append_compact(out, value)) return out;
    // A C++ string may hold bytes that are not UTF-8 (a path, a child's output); they are written
    // as U+FFFD, one for each ill-formed sequence, rather than costing the whole record.
    out.clear();
    append_compact(out, valid_texts(value));
    return out;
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
  // O_NONBLOCK: a FIFO planted at the log path would otherwise block the open, under the writer
  // lock, for every thread that logs. A regular file ignores the flag.
  return ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK,
                0600);
}

std::atomic<LogFileOps::Write> write_call{&::write};

// Paths whose last append failed part-way and whose cut line could not be taken back; their
// next record starts with a newline unless the file already ends with one. Writer lock held.
std::set<fs::path>& unfinished_lines() {
  static std::set<fs::path> paths;
  return paths;
}

// Writes all of `bytes`; on a failure `*written` tells how many reached the file.
Status write_all(int fd, std::string_view bytes, size_t* written) {
  auto call = write_call.load(std::memory_order_relaxed);
  *written = 0;
  while (!bytes.empty()) {
    ssize_t n = call(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(os_error(errno));
    }
    if (n == 0) return fail(os_error(EIO));
    bytes.remove_prefix(static_cast<size_t>(n));
    *written += static_cast<size_t>(n);
  }
  return ok();
}

// Folders already made or checked in this process (their paths as text). Writer lock held.
std::set<std::string, std::less<>>& checked_directories() {
  static std::set<std::string, std::less<>> folders;
  return folders;
}

// The folder part of a log path as text ("" when it has none), without building path objects.
std::string_view folder_of(const fs::path& path) {
  std::string_view text = path.native();
  auto slash = text.rfind('/');
  if (slash == std::string_view::npos) return {};
  return text.substr(0, slash == 0 ? 1 : slash);
}

// The folder of a log is made, or checked, the way every runtime folder is: a real directory of
// this user, once per folder and process (its parent folders are ours too, so nobody else can
// swap it afterwards) and again after an append to it failed to open.
Status check_log_directory(const fs::path& path) {
  std::string_view folder = folder_of(path);
  if (folder.empty()) return ok();
  auto& checked = checked_directories();
  if (checked.find(folder) != checked.end()) return ok();
  if (auto made = runtime_paths::ensure_private_directory(fs::path(folder)); !made) return made;
  checked.emplace(folder);
  return ok();
}

bool known_log_directory(const fs::path& path) {
  std::string_view folder = folder_of(path);
  return !folder.empty() && checked_directories().find(folder) != checked_directories().end();
}

void forget_log_directory(const fs::path& path) {
  auto& checked = checked_directories();
  if (auto it = checked.find(folder_of(path)); it != checked.end()) checked.erase(it);
}

Result<int> open_regular(const fs::path& path, struct stat* st) {
  int fd = open_for_append(path);
  if (fd < 0) return fail(os_error(errno));
  if (::fstat(fd, st) != 0) {
    int error = errno;
    ::close(fd);
    return fail(os_error(error));
  }
  if (!S_ISREG(st->st_mode)) {
    ::close(fd);
    return fail(fmt::format("{} is not a regular file", path.string()));
  }
  return fd;
}

int lock_file(int fd, int operation) {
  int rc;
  do rc = ::flock(fd, operation);
  while (rc != 0 && errno == EINTR);
  return rc;
}

// Moves a full log to its "log.old" sibling. Child processes append to the same file, so the size
// is checked again under a file lock on the open file, and the name is renamed only while it still
// names that file: a process that waited for the lock finds the file already moved and appends to
// the new one instead of moving it over the generation just rotated. A rotation that fails keeps
// the record: it is appended to the current file and the next record tries again.
void rotate_if_full(int fd, const fs::path& path) {
  if (lock_file(fd, LOCK_EX) != 0) return;
  struct stat held {};
  struct stat named {};
  if (::fstat(fd, &held) == 0 && static_cast<uint64_t>(held.st_size) >= kRotationThreshold &&
      ::lstat(path.c_str(), &named) == 0 && named.st_dev == held.st_dev &&
      named.st_ino == held.st_ino) {
    auto rotated = filesystem::replace_file(path, old_log_path(path));
    if (!rotated)
      std::fprintf(stderr, "[observability] failed to rotate %s: %s\n", path.c_str(),
                   rotated.error().c_str());
  }
  lock_file(fd, LOCK_UN);
}

// Opens the log for one append, creating its directory on first use and rotating a full file.
Result<int> open_log(const fs::path& path, struct stat* st) {
  bool known = known_log_directory(path);
  if (auto checked = check_log_directory(path); !checked) return fail(checked.error());
  auto fd = open_regular(path, st);
  if (!fd) {
    forget_log_directory(path);
    // The folder may have gone since it was checked: make or check it again, then retry once.
    if (!known) return fd;
    if (auto checked = check_log_directory(path); !checked) return fail(checked.error());
    fd = open_regular(path, st);
    if (!fd) {
      forget_log_directory(path);
      return fd;
    }
  }
  if (static_cast<uint64_t>(st->st_size) < kRotationThreshold) return fd;
  rotate_if_full(*fd, path);
  ::close(*fd);
  return open_regular(path, st);
}

bool ends_with_newline(int fd, const struct stat& st) {
  if (st.st_size == 0) return true;
  char last = 0;
  ssize_t n;
  do n = ::pread(fd, &last, 1, st.st_size - 1);
  while (n < 0 && errno == EINTR);
  return n != 1 || last == '\n';
}

// Appends one line. A write cut short (a full disk) may leave part of the line behind: it is
// taken back when nothing was appended after it, else the next record starts on a line of its own.
Status append_line(const fs::path& path, std::string_view line) {
  struct stat st {};
  auto fd = open_log(path, &st);
  if (!fd) return fail(fd.error());
  auto& unfinished = unfinished_lines();
  bool check_end = !unfinished.empty() && unfinished.count(path) != 0;
  if (check_end && !ends_with_newline(*fd, st)) {
    size_t ignored;
    if (auto ended = write_all(*fd, "\n", &ignored); !ended) {
      ::close(*fd);
      return ended;
    }
  }
  size_t written = 0;
  auto appended = write_all(*fd, line, &written);
  if (!appended && written > 0) {
    off_t end = ::lseek(*fd, 0, SEEK_CUR);
    struct stat now {};
    bool taken_back = end >= static_cast<off_t>(written) && ::fstat(*fd, &now) == 0 &&
                      now.st_size == end &&
                      ::ftruncate(*fd, end - static_cast<off_t>(written)) == 0;
    if (!taken_back) unfinished.insert(path);
  } else if (appended && check_end) {
    unfinished.erase(path);
  }
  ::close(*fd);
  return appended;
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

LogFileOps set_log_file_ops_for_testing(LogFileOps ops) {
  return LogFileOps{write_call.exchange(ops.write ? ops.write : &::write)};
}

Status set_log_path(const fs::path& path) {
  if (path.has_parent_path()) {
    if (auto made = runtime_paths::ensure_private_directory(path.parent_path()); !made) return made;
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
  text.push_back('\n');
  if (auto appended = append_line(path, text); !appended) return fail(appended.error());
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
  redact_value_in_place(fields);
  auto written = write_event(level, process, event, std::move(fields));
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
