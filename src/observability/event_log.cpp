#include "observability/event_log.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <system_error>
#include <utility>
#include <variant>

#include <fcntl.h>
#include <fmt/format.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "base/json_writer.hpp"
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

// The record under construction, reused by its thread.
using RecordBuffer = base::json::TextBuffer;
// A record far above the usual size does not keep its memory in the thread afterwards.
constexpr size_t kKeptRecordCapacity = 16'384;

// Writes the fields at the end of `out`: their dump, or {"truncated":true} when it is longer than
// `limit`. A C++ string may hold bytes that are not UTF-8 (a path, a child's output); they are
// written as U+FFFD, one for each ill-formed sequence, rather than costing the whole record.
Status append_fields(RecordBuffer& out, const nlohmann::json& fields, size_t limit) {
  using base::json::Written;
  size_t start = out.size();
  const base::json::WriteOptions options{.limit = limit};
  try {
    Written written = base::json::write_compact(fields, out, options);
    if (written == Written::not_utf8) {
      out.cut_to(start);
      written = base::json::write_compact(valid_texts(fields), out, options);
    }
    if (written == Written::too_long) {
      out.cut_to(start);
      out.put(R"({"truncated":true})");
    }
    return ok();
  } catch (const nlohmann::json::exception& e) {
    return fail(e.what());
  }
}

// The record's keys after `fields`, in the order a JSON object of them dumps in, up to its
// closing brace. None of these values needs escaping: the level is one of three words, process and
// event are checked identifiers and the session identifier is "ses_" and hex digits.
class RecordTail {
 public:
  RecordTail(std::string_view level, uint32_t pid, std::string_view process,
             std::string_view session_id, uint64_t timestamp_ms) {
    add(",\"level\":\"");
    add(level);
    add("\",\"pid\":");
    add(fmt::format_int(pid).c_str());
    add(",\"process\":\"");
    add(process);
    add("\",\"sessionId\":\"");
    add(session_id);
    add("\",\"timestampMs\":");
    add(fmt::format_int(timestamp_ms).c_str());
    add("}");
  }
  std::string_view view() const { return {bytes_, size_}; }

 private:
  void add(std::string_view text) {
    std::memcpy(bytes_ + size_, text.data(), text.size());
    size_ += text.size();
  }
  // 62 bytes of keys and quotes, a level word, two numbers of at most 20 digits, a name of at
  // most 128 bytes (checked before a tail is made) and a 36-byte session identifier.
  static constexpr size_t kLongest = 62 + 5 + 20 + 128 + 36 + 20;
  char bytes_[kLongest];
  size_t size_ = 0;
};

int open_for_append(const std::string& path) {
  // O_NONBLOCK: a FIFO planted at the log path would otherwise block the open, under the writer
  // lock, for every thread that logs. A regular file ignores the flag.
  return ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK,
                0600);
}

std::atomic<LogFileOps::Write> write_call{&::write};

// Paths whose last append failed part-way and whose cut line could not be taken back; their
// next record starts with a newline unless the file already ends with one. Writer lock held.
std::set<std::string, std::less<>>& unfinished_lines() {
  static std::set<std::string, std::less<>> paths;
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
std::string_view folder_of(std::string_view text) {
  auto slash = text.rfind('/');
  if (slash == std::string_view::npos) return {};
  return text.substr(0, slash == 0 ? 1 : slash);
}

// The folder of a log is made, or checked, the way every runtime folder is: a real directory of
// this user, once per folder and process (its parent folders are ours too, so nobody else can
// swap it afterwards) and again after an append to it failed to open.
Status check_log_directory(std::string_view path) {
  std::string_view folder = folder_of(path);
  if (folder.empty()) return ok();
  auto& checked = checked_directories();
  if (checked.find(folder) != checked.end()) return ok();
  if (auto made = runtime_paths::ensure_private_directory(fs::path(folder)); !made) return made;
  checked.emplace(folder);
  return ok();
}

bool known_log_directory(std::string_view path) {
  std::string_view folder = folder_of(path);
  return !folder.empty() && checked_directories().find(folder) != checked_directories().end();
}

void forget_log_directory(std::string_view path) {
  auto& checked = checked_directories();
  if (auto it = checked.find(folder_of(path)); it != checked.end()) checked.erase(it);
}

// statx is not offered everywhere (an older kernel, or a sandbox that filters it); once refused,
// this process uses fstat.
std::atomic<bool> statx_refused{false};
// A null path with AT_EMPTY_PATH (Linux 6.11 and later) spares the kernel copying and looking up
// the empty name, a tenth of the call's cost; an older kernel refuses it with EFAULT, and this
// process passes "" from then on.
std::atomic<bool> statx_null_path_refused{false};

// The type and size of an open log, the two things an append needs (st_mode and st_size of `*st`
// are set). Asked of statx for these alone, which costs the kernel markedly less than fstat's full
// record, the next cheapest system call per record.
int type_and_size(int fd, struct stat* st) {
  if (!statx_refused.load(std::memory_order_relaxed)) {
    struct statx sx {};
    constexpr unsigned kWanted = STATX_TYPE | STATX_SIZE;
    int rc = -1;
    if (!statx_null_path_refused.load(std::memory_order_relaxed)) {
      // Through syscall: the C library's wrapper declares the path never null.
      rc = static_cast<int>(::syscall(SYS_statx, fd, nullptr, AT_EMPTY_PATH, kWanted, &sx));
      if (rc != 0 && (errno == EFAULT || errno == EINVAL))
        statx_null_path_refused.store(true, std::memory_order_relaxed);
    }
    if (rc != 0 && statx_null_path_refused.load(std::memory_order_relaxed))
      rc = ::statx(fd, "", AT_EMPTY_PATH, kWanted, &sx);
    if (rc == 0) {
      if ((sx.stx_mask & kWanted) == kWanted) {
        st->st_mode = sx.stx_mode;
        st->st_size = static_cast<off_t>(sx.stx_size);
        return 0;
      }
    } else if (errno == ENOSYS || errno == EPERM) {
      statx_refused.store(true, std::memory_order_relaxed);
    } else {
      return -1;
    }
  }
  return ::fstat(fd, st);
}

Result<int> open_regular(const std::string& path, struct stat* st) {
  int fd = open_for_append(path);
  if (fd < 0) return fail(os_error(errno));
  if (type_and_size(fd, st) != 0) {
    int error = errno;
    ::close(fd);
    return fail(os_error(error));
  }
  if (!S_ISREG(st->st_mode)) {
    ::close(fd);
    return fail(fmt::format("{} is not a regular file", path));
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
void rotate_if_full(int fd, const std::string& path) {
  if (lock_file(fd, LOCK_EX) != 0) return;
  struct stat held {};
  struct stat named {};
  if (::fstat(fd, &held) == 0 && static_cast<uint64_t>(held.st_size) >= kRotationThreshold &&
      ::lstat(path.c_str(), &named) == 0 && named.st_dev == held.st_dev &&
      named.st_ino == held.st_ino) {
    fs::path named_path(path);
    auto rotated = filesystem::replace_file(named_path, old_log_path(named_path));
    if (!rotated)
      std::fprintf(stderr, "[observability] failed to rotate %s: %s\n", path.c_str(),
                   rotated.error().c_str());
  }
  lock_file(fd, LOCK_UN);
}

// Opens the log for one append, creating its directory on first use and rotating a full file.
Result<int> open_log(const std::string& path, struct stat* st) {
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
Status append_line(const std::string& path, std::string_view line) {
  struct stat st {};
  auto fd = open_log(path, &st);
  if (!fd) return fail(fd.error());
  auto& unfinished = unfinished_lines();
  bool check_end = !unfinished.empty() && unfinished.find(path) != unfinished.end();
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
    unfinished.erase(unfinished.find(path));
  }
  ::close(*fd);
  return appended;
}

// current_log_path as text, into `out`.
Status current_log_path_into(std::string& out) {
  {
    auto guard = log_path_slot().lock("logger path lock poisoned");
    if (!guard) return fail(guard.error());
    if (guard->get()) {
      out.assign(guard->get()->native());
      return ok();
    }
  }
  runtime_paths::main_log_path_into(out);
  return ok();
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
  std::string path;
  if (auto known = current_log_path_into(path); !known) return fail(known.error());
  return fs::path(std::move(path));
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

std::optional<fs::path> exchange_log_path_for_testing(std::optional<fs::path> path) {
  auto guard = log_path_slot().lock("logger path lock poisoned");
  if (!guard) return std::nullopt;
  std::swap(guard->get(), path);
  return path;
}

namespace {

// The level as normalize_level answers it, without building a string.
std::string_view level_word(std::string_view level) {
  auto is = [&](std::string_view word) {
    if (level.size() != word.size()) return false;
    for (size_t i = 0; i < word.size(); ++i) {
      char c = level[i];
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
      if (c != word[i]) return false;
    }
    return true;
  };
  if (is("ERROR")) return "ERROR";
  if (is("WARN")) return "WARN";
  return "INFO";
}

// Set when this thread's scratch is destroyed at thread exit; a destructor that logs later still
// gets storage of its own. Trivially destructible, so readable until the thread is gone.
thread_local bool scratch_gone = false;

// What one thread reuses from record to record: the record, the log path's text and the session
// identifier. A record written while another is being built on the same thread (logging from
// inside the writer) uses storage of its own.
struct Scratch {
  RecordBuffer record;
  std::string path;
  std::string session_id;
  bool busy = false;
};

struct ThreadScratch {
  ThreadScratch() = default;
  ThreadScratch(const ThreadScratch&) = delete;
  ThreadScratch& operator=(const ThreadScratch&) = delete;
  ~ThreadScratch() { scratch_gone = true; }
  Scratch scratch;
};

class ScratchLease {
 public:
  ScratchLease() {
    Scratch* mine = nullptr;
    if (!scratch_gone) {
      thread_local ThreadScratch shared;
      mine = &shared.scratch;
    }
    if (mine != nullptr && !mine->busy) {
      scratch_ = mine;
    } else {
      own_ = std::make_unique<Scratch>();
      scratch_ = own_.get();
    }
    scratch_->busy = true;
  }
  ~ScratchLease() {
    scratch_->record.clear(kKeptRecordCapacity);
    scratch_->busy = false;
  }
  ScratchLease(const ScratchLease&) = delete;
  ScratchLease& operator=(const ScratchLease&) = delete;
  Scratch& operator*() const { return *scratch_; }
  Scratch* operator->() const { return scratch_; }

 private:
  Scratch* scratch_;
  std::unique_ptr<Scratch> own_;
};

// Builds, caps and appends one record at `path`; the record text (without its newline) goes to
// `*answer` when one is asked for.
Status append_record(Scratch& scratch, const std::string& path, std::string_view level,
                     std::string_view process, std::string_view event, const nlohmann::json& fields,
                     std::string* answer) {
  std::string_view normalised = level_word(level);
  if (!text::valid_identifier(process) || !text::valid_identifier(event))
    return fail("observability process or event identifier is invalid");

  uint64_t timestamp_ms = now_unix_ms();
  uint32_t pid = process_id();
  initialize_session_into(scratch.session_id);
  // The session identifier is well-formed here: one taken from the environment is checked.
  if (scratch.session_id.size() != 36) return fail("observability session identifier is invalid");
  RecordTail tail(normalised, pid, process, scratch.session_id, timestamp_ms);

  RecordBuffer& line = scratch.record;
  line.cut_to(0);
  line.put("{\"event\":\"");
  line.put(event);
  line.put("\",\"fields\":");
  // The cap counts the whole record text: what is left of it for the fields.
  size_t fixed = line.size() + tail.view().size();
  if (auto written = append_fields(line, fields, kRecordCap - fixed); !written) return written;
  line.put(tail.view());
  line.put('\n');

  {
    auto guard = log_write_lock().lock("log writer lock poisoned");
    if (!guard) return fail(guard.error());
    if (auto appended = append_line(path, line.view()); !appended) return appended;
  }
  if (answer) {
    std::string_view text = line.view();
    answer->assign(text.substr(0, text.size() - 1));
  }
  return ok();
}

}  // namespace

Result<std::string> write_event_at(const fs::path& path, std::string_view level,
                                   std::string_view process, std::string_view event,
                                   nlohmann::json fields) {
  ScratchLease scratch;
  std::string text;
  if (auto appended = append_record(*scratch, path.native(), level, process, event, fields, &text);
      !appended)
    return fail(appended.error());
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
  Status written = ok();
  {
    ScratchLease scratch;
    written = current_log_path_into(scratch->path);
    if (written)
      written = append_record(*scratch, scratch->path, level, process, event, fields, nullptr);
  }
  if (!written) {
    std::string line =
        fmt::format("[observability] failed to write {}: {}\n", event, written.error());
    std::fwrite(line.data(), 1, line.size(), stderr);
  }
  bool error_level = level.size() == 5 && level_word(level) == "ERROR";
  if (error_level && text::valid_identifier(event) && sentry_native::remote_error_event(event))
    sentry_native::capture_log_event(event, "kestro-vessa");
}

}  // namespace vessa::observability
