#include "observability/event_log.hpp"

#include <algorithm>
#include <array>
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

// The record under construction. Its string's size is its capacity: bytes are written through a
// pointer, and the string is zero-filled only when it grows, so a thread reuses one allocation.
class RecordBuffer {
 public:
  char* room(size_t count) {
    if (count > bytes_.size() - used_) bytes_.resize(std::max(used_ + count, 2 * bytes_.size()));
    return bytes_.data() + used_;
  }
  void commit(char* end) { used_ = static_cast<size_t>(end - bytes_.data()); }
  void put(char c) { *room(1) = c, ++used_; }
  void put(std::string_view text) {
    std::memcpy(room(text.size()), text.data(), text.size());
    used_ += text.size();
  }
  size_t size() const { return used_; }
  void cut_to(size_t size) { used_ = size; }
  std::string_view view() const { return {bytes_.data(), used_}; }
  // A record far above the usual size does not keep its memory in the thread afterwards.
  void release_if_large() {
    used_ = 0;
    if (bytes_.size() > kKeptCapacity) std::string().swap(bytes_);
  }

 private:
  static constexpr size_t kKeptCapacity = 16'384;
  std::string bytes_;
  size_t used_ = 0;
};

// Bytes that a JSON string holds as they are: printable ASCII but the quotation mark and backslash.
constexpr std::array<bool, 256> kPlain = [] {
  std::array<bool, 256> plain{};
  for (int c = 0x20; c < 0x80; ++c) plain[static_cast<size_t>(c)] = c != '"' && c != '\\';
  return plain;
}();

// Whether eight bytes are all plain: no control character, quotation mark, backslash or byte
// above ASCII (each test is exact for "some byte is", which is all that is asked).
constexpr bool plain_word(uint64_t word) {
  constexpr uint64_t kOnes = 0x0101010101010101u, kHigh = 0x8080808080808080u;
  auto has_zero = [](uint64_t v) { return ((v - kOnes) & ~v & kHigh) != 0; };
  bool control = ((word - 0x20 * kOnes) & ~word & kHigh) != 0;
  return (word & kHigh) == 0 && !control && !has_zero(word ^ ('"' * kOnes)) &&
         !has_zero(word ^ ('\\' * kOnes));
}

enum class Dumped { whole, too_long, not_utf8 };

// The compact dump of nlohmann (`dump()`), written straight into the record: quotation mark,
// backslash and control characters escaped (the short forms, else \u00xx), everything else as
// UTF-8, integers in decimal, floating-point numbers in nlohmann's own form. Past `limit` bytes
// nothing more is written, but the texts are still checked, so that a value that is not UTF-8
// is told apart from one that is merely too long.
class CompactWriter {
 public:
  CompactWriter(RecordBuffer& out, size_t limit) : out_(out), start_(out.size()), limit_(limit) {}

  Dumped dump(const nlohmann::json& value) {
    value_(value);
    if (not_utf8_) return Dumped::not_utf8;
    return over_ || out_.size() - start_ > limit_ ? Dumped::too_long : Dumped::whole;
  }

 private:
  // Input bytes per step of a string, so the room asked for stays small for long texts.
  static constexpr size_t kChunk = 4096;

  void check_size() { over_ = over_ || out_.size() - start_ > limit_; }

  void put(std::string_view text) {
    if (!over_) out_.put(text);
  }
  void put(char c) {
    if (!over_) out_.put(c);
  }

  void value_(const nlohmann::json& value) {
    using value_t = nlohmann::json::value_t;
    switch (value.type()) {
      case value_t::null:
        put("null");
        break;
      case value_t::boolean:
        put(value.get<bool>() ? "true" : "false");
        break;
      case value_t::number_integer:
        put(fmt::format_int(value.get<int64_t>()).c_str());
        break;
      case value_t::number_unsigned:
        put(fmt::format_int(value.get<uint64_t>()).c_str());
        break;
      case value_t::string:
        string(value.get_ref<const std::string&>());
        break;
      case value_t::array: {
        put('[');
        bool first = true;
        for (const auto& element : value.get_ref<const nlohmann::json::array_t&>()) {
          if (!first) put(',');
          first = false;
          value_(element);
          if (not_utf8_) return;
        }
        put(']');
        break;
      }
      case value_t::object: {
        put('{');
        bool first = true;
        for (const auto& [key, inner] : value.get_ref<const nlohmann::json::object_t&>()) {
          if (!first) put(',');
          first = false;
          string(key);
          put(':');
          value_(inner);
          if (not_utf8_) return;
        }
        put('}');
        break;
      }
      default:  // floating point, binary, discarded
        if (!over_) put(value.dump());
        break;
    }
    check_size();
  }

  void string(std::string_view text) {
    if (over_) {
      not_utf8_ = not_utf8_ || !base::utf8::is_valid(text);
      return;
    }
    out_.put('"');
    for (size_t begin = 0; begin < text.size() && !not_utf8_;) {
      // A chunk ends early rather than inside a multi-byte sequence.
      size_t end = std::min(text.size(), begin + kChunk);
      while (end < text.size() && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80 &&
             end - begin < kChunk + 3)
        ++end;
      begin = chunk(text, begin, end);
      // A long text past the cap is only checked from here on: the record holds no more of it.
      check_size();
      if (over_ && !not_utf8_) {
        not_utf8_ = !base::utf8::is_valid(text.substr(begin));
        return;
      }
    }
    out_.put('"');
    check_size();
  }

  // Escapes text[begin, end) (six output bytes at most per input byte) and answers where it
  // stopped: `end`, or past a sequence that runs beyond `end`.
  size_t chunk(std::string_view text, size_t begin, size_t end) {
    static constexpr char kHex[] = "0123456789abcdef";
    char* p = out_.room((end - begin) * 6 + 4);
    const char* bytes = text.data();
    size_t i = begin;
    while (i < end) {
      // Eight bytes at a time while none of them needs a look of its own; a shorter rest is
      // padded with spaces (plain) and written whole, the room having at least six bytes per
      // input byte.
      while (i < end) {
        size_t take = std::min<size_t>(8, end - i);
        uint64_t word = 0x2020202020202020u;
        std::memcpy(&word, bytes + i, take);
        if (!plain_word(word)) break;
        std::memcpy(p, &word, 8);
        p += take, i += take;
      }
      if (i == end) break;
      auto c = static_cast<unsigned char>(bytes[i]);
      if (kPlain[c]) {
        *p++ = static_cast<char>(c);
        ++i;
        continue;
      }
      if (c >= 0x80) {
        auto decoded = base::utf8::decode(text, i);
        if (!decoded.valid) {
          not_utf8_ = true;
          break;
        }
        for (size_t k = 0; k < decoded.length; ++k) *p++ = bytes[i + k];
        i += decoded.length;
        continue;
      }
      *p++ = '\\';
      switch (c) {
        case '"':
          *p++ = '"';
          break;
        case '\\':
          *p++ = '\\';
          break;
        case '\b':
          *p++ = 'b';
          break;
        case '\t':
          *p++ = 't';
          break;
        case '\n':
          *p++ = 'n';
          break;
        case '\f':
          *p++ = 'f';
          break;
        case '\r':
          *p++ = 'r';
          break;
        default:
          *p++ = 'u', *p++ = '0', *p++ = '0';
          *p++ = kHex[c >> 4];
          *p++ = kHex[c & 0xF];
      }
      ++i;
    }
    out_.commit(p);
    return i;
  }

  RecordBuffer& out_;
  size_t start_;
  size_t limit_;
  bool over_ = false;
  bool not_utf8_ = false;
};

// Writes the fields at the end of `out`: their dump, or {"truncated":true} when it is longer than
// `limit`. A C++ string may hold bytes that are not UTF-8 (a path, a child's output); they are
// written as U+FFFD, one for each ill-formed sequence, rather than costing the whole record.
Status append_fields(RecordBuffer& out, const nlohmann::json& fields, size_t limit) {
  size_t start = out.size();
  try {
    Dumped dumped = CompactWriter(out, limit).dump(fields);
    if (dumped == Dumped::not_utf8) {
      out.cut_to(start);
      dumped = CompactWriter(out, limit).dump(valid_texts(fields));
    }
    if (dumped == Dumped::too_long) {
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

// The type and size of an open log, the two things an append needs (st_mode and st_size of `*st`
// are set). Asked of statx for these alone, which costs the kernel markedly less than fstat's full
// record, the next cheapest system call per record.
int type_and_size(int fd, struct stat* st) {
  if (!statx_refused.load(std::memory_order_relaxed)) {
    struct statx sx {};
    constexpr unsigned kWanted = STATX_TYPE | STATX_SIZE;
    if (::statx(fd, "", AT_EMPTY_PATH, kWanted, &sx) == 0) {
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
    scratch_->record.release_if_large();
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
