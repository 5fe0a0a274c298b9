#include "electron_storage_import/source.hpp"

#include <cerrno>
#include <iterator>
#include <mutex>
#include <set>
#include <system_error>
#include <utility>

#include <sys/stat.h>

#include <fmt/format.h>

#include "base/json.hpp"
#include "base/json_writer.hpp"
#include "base/os_error.hpp"
#include "base/utf8.hpp"
#include "observability/event_log.hpp"

namespace vessa::electron_storage_import {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

// Strictly inside: below `root` and not `root` itself.
bool strictly_inside(const fs::path& path, const fs::path& root) {
  auto p = path.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++p) {
    if (r->empty()) continue;  // a trailing separator of `root`
    if (p == path.end() || *p != *r) return false;
  }
  return p != path.end() && !p->empty();
}

Result<fs::path> resolve_canonical(const fs::path& path) {
  std::error_code error;
  fs::path resolved = fs::canonical(path, error);
  if (error) return fail(base::os_error(error.value()));
  return resolved;
}

}  // namespace

Result<fs::path> canonical_regular_directory(const fs::path& path, std::string_view label) {
  if (!path.is_absolute()) return fail(fmt::format("{} must be an absolute path", label));
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) {
    return fail(
        fmt::format("cannot inspect {} {}: {}", label, path.string(), base::os_error(errno)));
  }
  if (!S_ISDIR(info.st_mode)) return fail(fmt::format("{} must be a regular directory", label));
  auto resolved = resolve_canonical(path);
  if (!resolved) {
    return fail(fmt::format("cannot resolve {} {}: {}", label, path.string(), resolved.error()));
  }
  return resolved;
}

bool paths_overlap(const fs::path& a, const fs::path& b) {
  auto within = [](const fs::path& inner, const fs::path& outer) {
    auto i = inner.begin();
    for (const auto& part : outer) {
      if (part.empty()) continue;
      if (i == inner.end() || *i != part) return false;
      ++i;
    }
    return true;
  };
  return within(a, b) || within(b, a);
}

Result<std::optional<fs::path>> canonical_storage_directory(const fs::path& root) {
  const fs::path storage = root / "storage";
  struct stat info {};
  if (::lstat(storage.c_str(), &info) != 0) {
    if (errno == ENOENT) return std::optional<fs::path>();
    return fail(fmt::format("cannot inspect Electron storage directory {}: {}", storage.string(),
                            base::os_error(errno)));
  }
  if (!S_ISDIR(info.st_mode)) return fail("Electron storage directory must be a regular directory");
  auto resolved = resolve_canonical(storage);
  if (!resolved) {
    return fail(fmt::format("cannot resolve Electron storage directory {}: {}", storage.string(),
                            resolved.error()));
  }
  if (!strictly_inside(*resolved, root)) {
    return fail("Electron storage directory escapes its user-data root");
  }
  return std::optional(std::move(*resolved));
}

namespace {

// Why a source file was not read: the file itself cannot be used (it is left out), or the system
// failed to inspect, resolve or read it (returned: that may pass, and leaving the file out would
// be for good).
enum class SourceFault { file, system };

struct SourceReadError {
  SourceFault fault;
  std::string text;
};

template <typename T>
using SourceRead = tl::expected<T, SourceReadError>;

tl::unexpected<SourceReadError> source_fault(SourceFault fault, std::string text) {
  return tl::unexpected(SourceReadError{fault, std::move(text)});
}

// The bytes of a regular file strictly inside `root`, at most `cap` of them; none when absent.
SourceRead<std::optional<std::string>> read_source_bytes(const fs::path& path, const fs::path& root,
                                                         std::uint64_t cap) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) {
    if (errno == ENOENT) return std::optional<std::string>();
    return source_fault(SourceFault::system,
                        fmt::format("cannot inspect {}: {}", path.string(), base::os_error(errno)));
  }
  if (!S_ISREG(info.st_mode)) {
    return source_fault(
        SourceFault::file,
        fmt::format("Electron storage import source is not a regular file: {}", path.string()));
  }
  auto resolved = resolve_canonical(path);
  if (!resolved) {
    return source_fault(SourceFault::system,
                        fmt::format("cannot resolve {}: {}", path.string(), resolved.error()));
  }
  if (!strictly_inside(*resolved, root)) {
    return source_fault(
        SourceFault::file,
        fmt::format("Electron storage import source escapes its expected root: {}", path.string()));
  }
  const std::string too_large =
      fmt::format("Electron storage import source exceeds {} bytes: {}", cap, path.string());
  if (static_cast<std::uint64_t>(info.st_size) > cap) {
    return source_fault(SourceFault::file, too_large);
  }
  base::json::ReadOptions options;
  options.cap = static_cast<std::size_t>(cap);
  options.too_large = [&](std::size_t, std::uint64_t) { return std::string(too_large); };
  auto bytes = base::json::read_file_capped(*resolved, options);
  if (!bytes) {
    using Kind = base::json::FileReadError::Kind;
    if (bytes.error().kind == Kind::too_large) return source_fault(SourceFault::file, too_large);
    // Replaced by something else since it was inspected: the file, not the system, is at fault.
    const SourceFault fault =
        bytes.error().kind == Kind::not_regular ? SourceFault::file : SourceFault::system;
    return source_fault(fault,
                        fmt::format("cannot read {}: {}", path.string(), bytes.error().message));
  }
  return std::optional(std::move(*bytes));
}

// The previous app wrote these with its own serialiser; a repeated key keeps the last value.
base::json::ParseOptions source_parse_options() {
  base::json::ParseOptions parse;
  parse.refuse_duplicate_keys = false;
  return parse;
}

std::string invalid_json_text(const fs::path& path, const std::string& reason) {
  return fmt::format("Electron storage import JSON is invalid at {}: {}", path.string(), reason);
}

}  // namespace

Result<std::optional<Json>> read_optional_json(const fs::path& path, const fs::path& root,
                                               std::uint64_t cap) {
  auto bytes = read_source_bytes(path, root, cap);
  if (!bytes) return fail(std::move(bytes.error().text));
  if (!*bytes) return std::optional<Json>();
  auto parsed = base::json::parse_strict(**bytes, source_parse_options());
  if (!parsed) return fail(invalid_json_text(path, parsed.error()));
  return std::optional(std::move(*parsed));
}

namespace {

// Whether `text` could be a JSON document at all: after white space, a value's first byte. Most
// plain texts fail here, without a parse.
bool may_be_json(std::string_view text) {
  auto first = text.find_first_not_of(" \t\n\r");
  if (first == std::string_view::npos) return false;
  char c = text[first];
  return c == '{' || c == '[' || c == '"' || c == '-' || (c >= '0' && c <= '9') || c == 't' ||
         c == 'f' || c == 'n';
}

// A JSON string with nothing to unescape: between its quotes only bytes the parser keeps as they
// are (no quote, backslash or control character; well-formed UTF-8). Its value is what lies
// between the quotes, so it needs no parse. About half of what the page stores is such a text.
bool is_plain_json_string(std::string_view text) {
  if (text.size() < 2 || text.front() != '"' || text.back() != '"') return false;
  const std::string_view inner = text.substr(1, text.size() - 2);
  bool ascii = true;
  for (char ch : inner) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == '"' || c == '\\') return false;
    ascii = ascii && c < 0x80;
  }
  return ascii || base::utf8::is_valid(inner);
}

// The stored texts that are JSON of the plainest kind, read in one pass without the general
// parser: objects, arrays, strings with nothing to unescape, integers of at most 18 digits, true,
// false and null. For any other text it answers none, without a verdict: the strict parser then
// reads it, so what it answers is always what that parser would have answered. The page stores
// its objects as such texts, and the general parser costs several times as much per byte.
class PlainStoredJsonReader {
 public:
  explicit PlainStoredJsonReader(std::string_view text)
      : p_(text.data()), end_(text.data() + text.size()) {}

  std::optional<Json> read() {
    Json value;
    skip_space();
    if (!value_here(value, 0)) return std::nullopt;
    skip_space();
    if (p_ != end_) return std::nullopt;
    return value;
  }

 private:
  // Far inside the strict parser's nesting limit: what lies deeper is left to it.
  static constexpr std::size_t kDeepest = 64;
  static constexpr std::size_t kMostDigits = 18;

  void skip_space() {
    while (p_ != end_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\n' || *p_ == '\r')) ++p_;
  }
  bool take(char c) {
    if (p_ == end_ || *p_ != c) return false;
    ++p_;
    return true;
  }

  bool value_here(Json& out, std::size_t depth) {
    if (p_ == end_) return false;
    switch (*p_) {
      case '{':
        return object_here(out, depth + 1);
      case '[':
        return array_here(out, depth + 1);
      case '"': {
        std::string text;
        if (!string_here(text)) return false;
        out = std::move(text);
        return true;
      }
      case 't':
        return word_here("true", out, true);
      case 'f':
        return word_here("false", out, false);
      case 'n':
        return word_here("null", out, nullptr);
      default:
        return integer_here(out);
    }
  }

  template <typename Value>
  bool word_here(std::string_view word, Json& out, Value value) {
    if (static_cast<std::size_t>(end_ - p_) < word.size() ||
        std::string_view(p_, word.size()) != word) {
      return false;
    }
    p_ += word.size();
    out = value;
    return true;
  }

  // -?(0|[1-9][0-9]*) with no fraction or exponent; -0 and longer numbers are left to the parser,
  // which tells the integer kinds and floating point apart on its own terms.
  bool integer_here(Json& out) {
    const bool negative = take('-');
    const char* digits = p_;
    std::uint64_t magnitude = 0;
    while (p_ != end_ && *p_ >= '0' && *p_ <= '9') {
      magnitude = magnitude * 10 + static_cast<std::uint64_t>(*p_ - '0');
      ++p_;
    }
    const auto count = static_cast<std::size_t>(p_ - digits);
    if (count == 0 || count > kMostDigits || (digits[0] == '0' && (count > 1 || negative))) {
      return false;
    }
    if (p_ != end_ && (*p_ == '.' || *p_ == 'e' || *p_ == 'E')) return false;
    if (negative) {
      out = -static_cast<std::int64_t>(magnitude);
    } else {
      out = magnitude;
    }
    return true;
  }

  // A string without escapes or control characters, in well-formed UTF-8.
  bool string_here(std::string& out) {
    if (!take('"')) return false;
    const char* start = p_;
    bool ascii = true;
    while (true) {
      p_ += base::json::plain_run(p_, end_);
      if (p_ == end_) return false;
      const auto c = static_cast<unsigned char>(*p_);
      if (c == '"') break;
      if (c < 0x80) return false;  // an escape or a control character
      ascii = false;
      ++p_;
    }
    const std::string_view text(start, static_cast<std::size_t>(p_ - start));
    ++p_;
    if (!ascii && !base::utf8::is_valid(text)) return false;
    out.assign(text);
    return true;
  }

  bool object_here(Json& out, std::size_t depth) {
    if (depth > kDeepest) return false;
    ++p_;
    out = Json::object();
    auto& members = *out.get_ptr<Json::object_t*>();
    skip_space();
    if (take('}')) return true;
    while (true) {
      skip_space();
      std::string key;
      if (!string_here(key)) return false;
      skip_space();
      if (!take(':')) return false;
      skip_space();
      Json value;
      if (!value_here(value, depth)) return false;
      // A repeated key keeps its last value, as the strict parser keeps it for these texts.
      members.insert_or_assign(std::move(key), std::move(value));
      skip_space();
      if (take('}')) return true;
      if (!take(',')) return false;
    }
  }

  bool array_here(Json& out, std::size_t depth) {
    if (depth > kDeepest) return false;
    ++p_;
    out = Json::array();
    auto& elements = *out.get_ptr<Json::array_t*>();
    skip_space();
    if (take(']')) return true;
    while (true) {
      skip_space();
      Json value;
      if (!value_here(value, depth)) return false;
      elements.push_back(std::move(value));
      skip_space();
      if (take(']')) return true;
      if (!take(',')) return false;
    }
  }

  const char* p_;
  const char* end_;
};

// The stored value as the page meant it, taken over without a copy.
Json decode_owned(Json value) {
  if (!value.is_string() || !may_be_json(value.get_ref<const std::string&>())) return value;
  if (auto& text = value.get_ref<std::string&>(); is_plain_json_string(text)) {
    text.pop_back();
    text.erase(0, 1);
    return value;
  }
  if (auto plain = PlainStoredJsonReader(value.get_ref<const std::string&>()).read()) {
    return std::move(*plain);
  }
  auto parsed =
      base::json::parse_strict(value.get_ref<const std::string&>(), source_parse_options());
  if (!parsed) return value;
  return std::move(*parsed);
}

}  // namespace

Json decode_stored_value(const Json& value) {
  return decode_owned(value);
}

Result<std::optional<Json>> load_onboarding(const fs::path& source_root) {
  auto document = read_optional_json(source_root / "onboarding.json", source_root, kOnboardingCap);
  if (!document) return fail(document.error());
  if (!*document) return std::optional<Json>();
  const Json& source = **document;
  if (!source.is_object()) return fail("Electron onboarding state must be a JSON object");
  Json taken = Json::object();
  for (const char* key : {"onboarded", "ringOnboarded"}) {
    auto member = source.find(key);
    if (member == source.end()) continue;
    if (!member->is_boolean()) {
      return fail(fmt::format("Electron onboarding field {} must be a boolean", key));
    }
    taken[key] = *member;
  }
  if (auto seen = source.find("seenAnnouncements"); seen != source.end()) {
    if (!seen->is_array())
      return fail("Electron onboarding field seenAnnouncements must be an array");
    bool strings = seen->size() <= kMaxSeenAnnouncements;
    for (const auto& entry : *seen) strings = strings && entry.is_string();
    if (!strings) {
      return fail("Electron onboarding field seenAnnouncements must contain at most 128 strings");
    }
    taken["seenAnnouncements"] = *seen;
  }
  return std::optional(std::move(taken));
}

Result<std::optional<LoadedStorage>> load_storage(const fs::path& source_root) {
  auto directory = canonical_storage_directory(source_root);
  if (!directory) return fail(directory.error());
  if (!*directory) return std::optional<LoadedStorage>();
  LoadedStorage loaded;
  for (std::string_view name : kNamespaces) {
    const fs::path file = **directory / fmt::format("{}.json", name);
    auto bytes = read_source_bytes(file, **directory, kNamespaceCap);
    if (!bytes) {
      if (bytes.error().fault == SourceFault::system) return fail(std::move(bytes.error().text));
      loaded.skipped.push_back({file, std::move(bytes.error().text)});
      continue;
    }
    if (!*bytes) continue;
    // Each member goes straight into the items as the parser completes it: the namespace's own
    // object is never built, copied from and freed.
    const bool common = name == "common";
    // Only a hint: what the page stores runs to hundreds of bytes an item, so the table is sized
    // once per namespace instead of doubling its way up.
    loaded.items.reserve(loaded.items.size() + (*bytes)->size() / 256);
    auto object = base::json::parse_strict_members(
        **bytes,
        [&](std::string& member, Json&& value) {
          // The analytics id travels its own way, once, at setup.
          if (common && (member == kPosthogMember || member == kPosthogConsumedMember)) return;
          std::string key;
          key.reserve(name.size() + 2 + member.size());
          key.append(name).append("::").append(member);
          loaded.items.insert_or_assign(std::move(key), decode_owned(std::move(value)));
        },
        source_parse_options());
    if (!object || !*object) {
      // A file broken after some members leaves none of them: the namespace is left out whole.
      const std::string prefix = fmt::format("{}::", name);
      for (auto item = loaded.items.begin(); item != loaded.items.end();) {
        item = item->first.rfind(prefix, 0) == 0 ? loaded.items.erase(item) : std::next(item);
      }
      loaded.skipped.push_back(
          {file, !object ? invalid_json_text(file, object.error())
                         : fmt::format("Electron storage namespace must be a JSON object: {}",
                                       file.string())});
      continue;
    }
    ++loaded.namespaces_read;
  }
  if (loaded.namespaces_read == 0 && loaded.skipped.empty()) {
    return std::optional<LoadedStorage>();
  }
  return std::optional(std::move(loaded));
}

std::optional<Json> load_usable_onboarding(const fs::path& source_root) {
  auto onboarding = load_onboarding(source_root);
  if (onboarding) return std::move(*onboarding);
  record_skipped_source_file({source_root / "onboarding.json", onboarding.error()});
  return std::nullopt;
}

void record_skipped_source_file(const SkippedSourceFile& skipped) {
  static std::mutex recorded_mutex;
  static std::set<std::pair<std::string, std::string>> recorded;
  {
    std::lock_guard lock(recorded_mutex);
    if (!recorded.emplace(skipped.path.string(), skipped.reason).second) return;
  }
  observability::log_event("WARN", "vessa", "migration.source_file_skipped",
                           {{"file", skipped.path.string()}, {"reason", skipped.reason}});
}

Result<bool> source_completed_onboarding(const fs::path& source) {
  auto root = canonical_regular_directory(source, kSourceLabel);
  if (!root) return fail(root.error());
  auto onboarding = load_usable_onboarding(*root);
  if (!onboarding) return false;
  auto onboarded = onboarding->find("onboarded");
  return onboarded != onboarding->end() && *onboarded == true;
}

StorageReading read_storage(const fs::path& source) {
  StorageReading reading;
  reading.root = canonical_regular_directory(source, kSourceLabel);
  if (!reading.root) {
    reading.storage = fail(reading.root.error());
    return reading;
  }
  reading.storage = load_storage(*reading.root);
  return reading;
}

Result<std::optional<bool>> auto_launch_preference(const StorageReading& reading) {
  if (!reading.storage) return fail(reading.storage.error());
  if (!*reading.storage) return std::optional<bool>();
  const auto& items = (*reading.storage)->items;
  auto item = items.find("default::autoLaunchEnabled");
  if (item == items.end() || item->second.is_null()) return std::optional<bool>();
  if (!item->second.is_boolean()) return fail("Electron auto-launch preference must be a boolean");
  return std::optional(item->second.get<bool>());
}

Result<std::optional<bool>> source_auto_launch_preference(const fs::path& source) {
  return auto_launch_preference(read_storage(source));
}

}  // namespace vessa::electron_storage_import
