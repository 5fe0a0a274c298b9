#include "base/json.hpp"
#include "base/json_writer.hpp"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <unordered_set>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "base/os_error.hpp"

namespace vessa::base::json {

// ---- size caps ----

std::string default_too_large_text(std::size_t cap, std::uint64_t /*size*/) {
  return fmt::format("the file is larger than {} bytes", cap);
}

tl::expected<std::string, FileReadError> read_file_capped(const std::filesystem::path& path,
                                                          const ReadOptions& options) {
  using Kind = FileReadError::Kind;
  auto system_failure = [](int error) {
    return tl::unexpected(
        FileReadError{error == ENOENT ? Kind::not_found : Kind::io, error, os_error(error)});
  };
  // Never waits in the open: a FIFO in the file's place answers at once and is refused below by
  // what the descriptor is. O_NONBLOCK changes nothing for the reads of a regular file.
  int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | (options.no_follow ? O_NOFOLLOW : 0);
  int fd = ::open(path.c_str(), flags);
  if (fd < 0) return system_failure(errno);
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};

  struct stat info {};
  if (::fstat(fd, &info) != 0) return system_failure(errno);
  if (!S_ISREG(info.st_mode)) {
    return tl::unexpected(FileReadError{Kind::not_regular, 0, "not a regular file"});
  }
  auto too_large = [&](std::uint64_t size) {
    return tl::unexpected(FileReadError{Kind::too_large, 0, options.too_large(options.cap, size)});
  };
  if (static_cast<std::uint64_t>(info.st_size) > options.cap) return too_large(info.st_size);

  // Room for the whole file and one byte more, so a file that keeps its size is read in place:
  // the read that finds its end needs no larger buffer. Growing a buffer of the file's size
  // instead copied the whole text into one twice as large, and past 16 MiB that one comes fresh
  // from the system on every read, its every page faulted in.
  std::string content;
  content.resize(static_cast<std::size_t>(info.st_size) + 1);
  std::size_t used = 0;
  while (true) {
    // Room for one byte past the cap, to notice a file that grew while being read.
    if (used == content.size()) {
      std::size_t past_cap = options.cap == SIZE_MAX ? SIZE_MAX : options.cap + 1;
      std::size_t grown =
          content.size() > (SIZE_MAX - 4096) / 2 ? SIZE_MAX : content.size() * 2 + 4096;
      content.resize(std::min(past_cap, grown));
    }
    ssize_t got = ::read(fd, content.data() + used, content.size() - used);
    if (got < 0) {
      if (errno == EINTR) continue;
      return system_failure(errno);
    }
    if (got == 0) break;
    used += static_cast<std::size_t>(got);
    if (used > options.cap) return too_large(used);
  }
  content.resize(used);
  return content;
}

Status check_size(std::string_view text, std::size_t cap, const TooLargeText& too_large) {
  if (text.size() > cap) return fail(too_large(cap, text.size()));
  return ok();
}

// ---- nesting ----

std::string too_deep_text(std::size_t limit) {
  return fmt::format("JSON nested deeper than {} levels", limit);
}

Status check_nesting(const Json& value, std::size_t limit) {
  // Each entry is a container and its depth; scalars are never pushed.
  std::vector<std::pair<const Json*, std::size_t>> pending;
  if (value.is_structured()) pending.emplace_back(&value, 1);
  while (!pending.empty()) {
    auto [container, depth] = pending.back();
    pending.pop_back();
    if (depth > limit) return fail(too_deep_text(limit));
    for (const Json& member : *container) {
      if (member.is_structured()) pending.emplace_back(&member, depth + 1);
    }
  }
  return ok();
}

// ---- strict reading ----

namespace {

// Builds the document like nlohmann's own DOM builder, with the refusals added.
class StrictBuilder {
 public:
  using number_integer_t = Json::number_integer_t;
  using number_unsigned_t = Json::number_unsigned_t;
  using number_float_t = Json::number_float_t;
  using string_t = Json::string_t;
  using binary_t = Json::binary_t;

  StrictBuilder(Json& root, const ParseOptions& options, const MemberSink* members = nullptr)
      : root_(root), options_(options), members_(members) {}

  bool null() { return put(nullptr); }
  bool boolean(bool value) { return put(value); }
  bool number_integer(number_integer_t value) { return put(value); }
  bool number_unsigned(number_unsigned_t value) { return put(value); }
  bool number_float(number_float_t value, const string_t& /*text*/) { return put(value); }
  bool string(string_t& value) { return put(std::move(value)); }
  bool binary(binary_t& value) { return put(Json::binary(std::move(value))); }

  bool start_object(std::size_t /*size*/) { return open(Json::value_t::object); }
  bool key(string_t& key) {
    if (streaming()) {
      if (options_.refuse_duplicate_keys && !seen_.insert(key).second) {
        error_ = fmt::format("duplicate field `{}`", key);
        return false;
      }
      member_key_ = std::move(key);
      member_value_ = nullptr;
      pending_ = &member_value_;
      return true;
    }
    auto& object = *stack_.back()->get_ptr<Json::object_t*>();
    auto [slot, inserted] = object.emplace(std::move(key), nullptr);
    if (!inserted && options_.refuse_duplicate_keys) {
      error_ = fmt::format("duplicate field `{}`", slot->first);
      return false;
    }
    // A repeated key, when allowed, keeps the last value.
    slot->second = nullptr;
    pending_ = &slot->second;
    return true;
  }
  bool end_object() { return close(); }
  bool start_array(std::size_t /*size*/) { return open(Json::value_t::array); }
  bool end_array() { return close(); }

  bool parse_error(std::size_t /*position*/, const std::string& /*last_token*/,
                   const nlohmann::detail::exception& failure) {
    std::string_view text = failure.what();
    // Drop nlohmann's "[json.exception.parse_error.101] " tag; its message already says where.
    if (!text.empty() && text.front() == '[') {
      auto close = text.find("] ");
      if (close != std::string_view::npos) text.remove_prefix(close + 2);
    }
    error_ = std::string(text);
    return false;
  }

  [[nodiscard]] const std::string& error() const { return error_; }

 private:
  template <typename Value>
  bool put(Value&& value) {
    if (stack_.empty()) {
      root_ = Json(std::forward<Value>(value));
      return true;
    }
    Json& top = *stack_.back();
    if (top.is_array()) {
      top.get_ptr<Json::array_t*>()->emplace_back(std::forward<Value>(value));
    } else {
      *pending_ = Json(std::forward<Value>(value));
      if (streaming()) hand_over();
    }
    return true;
  }

  bool close() {
    stack_.pop_back();
    // The container just closed was a member's value of the streamed object.
    if (streaming()) hand_over();
    return true;
  }

  // Inside the top-level object whose members go to the sink instead of into it.
  [[nodiscard]] bool streaming() const {
    return members_ != nullptr && stack_.size() == 1 && root_.is_object();
  }
  void hand_over() {
    (*members_)(member_key_, std::move(member_value_));
    member_value_ = nullptr;
  }

  bool open(Json::value_t type) {
    if (stack_.size() >= options_.max_depth) {
      error_ = too_deep_text(options_.max_depth);
      return false;
    }
    Json* slot;
    if (stack_.empty()) {
      root_ = Json(type);
      slot = &root_;
    } else if (stack_.back()->is_array()) {
      auto& array = *stack_.back()->get_ptr<Json::array_t*>();
      array.emplace_back(type);
      slot = &array.back();
    } else {
      *pending_ = Json(type);
      slot = pending_;
    }
    stack_.push_back(slot);
    return true;
  }

  Json& root_;
  const ParseOptions& options_;
  const MemberSink* members_;
  std::string member_key_;
  Json member_value_;
  std::unordered_set<std::string> seen_;
  std::vector<Json*> stack_;
  Json* pending_ = nullptr;
  std::string error_;
};

}  // namespace

namespace {

Status parse_into(Json& root, std::string_view text, const ParseOptions& options,
                  const MemberSink* members) {
  constexpr std::string_view bom = "\xEF\xBB\xBF";
  bool skipped_bom = false;
  if (options.allow_byte_order_mark && text.substr(0, bom.size()) == bom) {
    text.remove_prefix(bom.size());
    skipped_bom = true;
  }
  // The library skips a mark by itself, so it is refused before the library sees it.
  if (text.substr(0, bom.size()) == bom)
    return fail(
        fmt::format("parse error at line 1, column {}: a UTF-8 byte-order mark is not allowed",
                    skipped_bom ? 4 : 1));
  StrictBuilder builder(root, options, members);
  bool parsed =
      Json::sax_parse(text.begin(), text.end(), &builder, nlohmann::json::input_format_t::json,
                      /*strict=*/true, /*ignore_comments=*/false);
  if (!parsed) {
    return fail(builder.error().empty() ? std::string("invalid JSON") : builder.error());
  }
  // The library ends its input at a NUL byte. A document it accepted holds none (strings refuse
  // control characters), so a NUL here trails the document.
  if (auto nul = text.find('\0'); nul != std::string_view::npos) {
    auto before = text.substr(0, nul);
    auto line_start = before.rfind('\n');
    std::size_t line = 1 + static_cast<std::size_t>(std::count(before.begin(), before.end(), '\n'));
    std::size_t column = line_start == std::string_view::npos ? nul + 1 : nul - line_start;
    return fail(fmt::format("parse error at line {}, column {}: a NUL byte follows the document",
                            line, column));
  }
  return ok();
}

}  // namespace

Result<Json> parse_strict(std::string_view text, const ParseOptions& options) {
  Json root;
  if (auto parsed = parse_into(root, text, options, nullptr); !parsed) return fail(parsed.error());
  return root;
}

Result<bool> parse_strict_members(std::string_view text, const MemberSink& member,
                                  const ParseOptions& options) {
  Json root;
  if (auto parsed = parse_into(root, text, options, &member); !parsed) return fail(parsed.error());
  return root.is_object();
}

// ---- records ----

void append_escape(std::string& out, unsigned char c) {
  char escaped[6];
  out.append(escaped, static_cast<std::size_t>(write_escape(escaped, c) - escaped));
}

std::string describe_unexpected(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return fmt::format("boolean `{}`", value.get<bool>());
    case Json::value_t::number_integer:
      return fmt::format("integer `{}`", value.get<std::int64_t>());
    case Json::value_t::number_unsigned:
      return fmt::format("integer `{}`", value.get<std::uint64_t>());
    case Json::value_t::number_float: {
      double v = value.get<double>();
      if (std::isfinite(v) && v == std::floor(v) && std::fabs(v) < 1e16) {
        return fmt::format("floating point `{:.1f}`", v);
      }
      return fmt::format("floating point `{}`", v);
    }
    case Json::value_t::string:
      return "string " + Json(value.get_ref<const std::string&>()).dump();
    case Json::value_t::object:
      return "map";
    case Json::value_t::array:
      return "sequence";
    default:
      return "byte array";
  }
}

std::string invalid_type(const Json& value, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", describe_unexpected(value), expected);
}

std::string unknown_field(std::string_view key, const std::vector<std::string>& known) {
  if (known.empty()) return fmt::format("unknown field `{}`, there are no fields", key);
  std::string expected;
  if (known.size() == 1) {
    expected = fmt::format("`{}`", known[0]);
  } else if (known.size() == 2) {
    expected = fmt::format("`{}` or `{}`", known[0], known[1]);
  } else {
    expected = "one of ";
    for (std::size_t i = 0; i < known.size(); ++i) {
      if (i > 0) expected += ", ";
      expected += fmt::format("`{}`", known[i]);
    }
  }
  return fmt::format("unknown field `{}`, expected {}", key, expected);
}

RecordReader::RecordReader(const Json& value, std::string expected)
    : value_(value), expected_(std::move(expected)) {}

Status RecordReader::status() const {
  if (!value_.is_object()) return fail(invalid_type(value_, expected_));
  return ok();
}

const Json* RecordReader::find(std::string_view key) const {
  if (!value_.is_object()) return nullptr;
  auto found = value_.find(key);
  return found == value_.end() ? nullptr : &*found;
}

Status RecordReader::refuse_unknown(const std::vector<std::string>& known) const {
  if (auto s = status(); !s) return s;
  const auto& names = known.empty() ? asked_ : known;
  for (const auto& [key, value] : value_.items()) {
    bool listed = false;
    for (const auto& name : names) listed = listed || name == key;
    if (!listed) return fail(unknown_field(key, names));
  }
  return ok();
}

std::string RecordReader::field_error(std::string_view key, const std::string& message) const {
  return fmt::format("field `{}`: {}", key, message);
}

namespace {

// The subtype that marks a binary value as a value already written in its member order.
constexpr std::uint8_t kWrittenInOrder = 0x4f;

bool written_in_order(const Json& value) {
  return value.is_binary() && value.get_binary().has_subtype() &&
         value.get_binary().subtype() == kWrittenInOrder;
}

bool holds_written(const Json& value) {
  if (written_in_order(value)) return true;
  if (!value.is_structured()) return false;
  return std::any_of(value.begin(), value.end(),
                     [](const Json& member) { return holds_written(member); });
}

void write_page_text(const Json& value, Json::error_handler_t on_bad_utf8, std::string& out) {
  if (written_in_order(value)) {
    const auto& bytes = value.get_binary();
    out.append(bytes.begin(), bytes.end());
  } else if (value.is_object()) {
    out.push_back('{');
    bool first = true;
    for (const auto& [key, member] : value.items()) {
      if (!first) out.push_back(',');
      first = false;
      out += Json(key).dump(-1, ' ', false, on_bad_utf8);
      out.push_back(':');
      write_page_text(member, on_bad_utf8, out);
    }
    out.push_back('}');
  } else if (value.is_array()) {
    out.push_back('[');
    bool first = true;
    for (const auto& element : value) {
      if (!first) out.push_back(',');
      first = false;
      write_page_text(element, on_bad_utf8, out);
    }
    out.push_back(']');
  } else {
    out += value.dump(-1, ' ', false, on_bad_utf8);
  }
}

}  // namespace

Json in_written_order(const nlohmann::ordered_json& value) {
  // Written now, before the page's delivery could choose how to handle a name that is not UTF-8:
  // replaced, as the web view's delivery replaces it, rather than failing the command's answer.
  const std::string text =
      value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  return Json::binary(std::vector<std::uint8_t>(text.begin(), text.end()), kWrittenInOrder);
}

std::string page_text(const Json& value, Json::error_handler_t on_bad_utf8) {
  // Nearly every value holds none: the library's text, as before.
  if (!holds_written(value)) return value.dump(-1, ' ', false, on_bad_utf8);
  std::string out;
  write_page_text(value, on_bad_utf8, out);
  return out;
}

}  // namespace vessa::base::json
