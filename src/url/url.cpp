/*
 * Parses, serialises and edits URLs. Input text is cleaned, a state machine fills a `Parts`
 * record, and `assign` writes that record into the single string `href_` along with 32-bit offsets
 * from which the getters cut their pieces. The setters unpack the URL into parts, change one, in
 * some cases by running the parser from a later state with the override flag, and assign again.
 * The offsets fit just the string they were written with, so string and offsets must change
 * together. A scanner at the end recognises http and https texts of a narrow plain form without
 * building a URL.
 */
#include "url/url.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <limits>

#include "base/strings.hpp"
#include "url/parts.hpp"
#include "url/unicode.hpp"

namespace vessa::url {

namespace detail {

namespace {
constexpr char kHex[] = "0123456789ABCDEF";
}

// A space (0x20) becomes "%20": high half 2, low half 0. "%" is in none of the encode sets, so
// escapes already present pass through and a second pass with the same set changes nothing.
void append_encoded(std::string& out, unsigned char c, const EncodeSet& set) {
  if (set[c]) {
    out.push_back('%');
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 15]);
  } else {
    out.push_back(static_cast<char>(c));
  }
}

// Copies unescaped stretches whole: for "a b" the space at index 1 flushes "a", adds "%20" and
// moves `run` to 2, and the append after the loop adds "b". `in` must not view into `out`, whose
// storage may move as it grows.
void append_encoded(std::string& out, std::string_view in, const EncodeSet& set) {
  size_t run = 0;  // start of the pending run of bytes that stay as they are
  for (size_t i = 0; i < in.size(); ++i) {
    auto c = static_cast<unsigned char>(in[i]);
    if (!set[c]) continue;
    out.append(in.data() + run, i - run);
    out.push_back('%');
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 15]);
    run = i + 1;
  }
  out.append(in.data() + run, in.size() - run);
}

}  // namespace detail

namespace {

using detail::append_encoded;
// Marks an absent query or fragment in the offset fields, so a real offset must stay below it.
constexpr uint32_t kNone = std::numeric_limits<uint32_t>::max();
// Lies outside 0 to 255, so the end of input cannot be taken for a byte, not even 0xFF, as long as
// `at` widens bytes as unsigned.
constexpr int kEof = -1;

// Setting bit 0x20 folds upper case onto lower: 'A' (0x41) becomes 0x61. kEof and negative chars
// stay negative and values from 0x80 up stay above 'z', so both are refused.
bool is_alpha(int c) {
  return (c | 0x20) >= 'a' && (c | 0x20) <= 'z';
}
bool is_digit(int c) {
  return c >= '0' && c <= '9';
}
bool is_scheme_char(char c) {
  return is_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.';
}
using base::ascii_iequals;
using base::ascii_lower;

// Escaped dots count as dots, in either case, so that "/a/%2e%2E/b" collapses just as "/a/../b"
// does.
bool is_single_dot(std::string_view s) {
  return s == "." || ascii_iequals(s, "%2e");
}
bool is_double_dot(std::string_view s) {
  return s == ".." || ascii_iequals(s, ".%2e") || ascii_iequals(s, "%2e.") ||
         ascii_iequals(s, "%2e%2e");
}

// Takes "C|" as well as "C:". The path state turns the bar into a colon when it stores the
// segment, so paths already stored are tested with the stricter form below.
bool is_windows_drive_letter(std::string_view s) {
  return s.size() == 2 && is_alpha(s[0]) && (s[1] == ':' || s[1] == '|');
}
bool is_normalized_windows_drive_letter(std::string_view s) {
  return s.size() == 2 && is_alpha(s[0]) && s[1] == ':';
}
// The pair must fill the whole segment: "C|" and "C|/x" pass, "C|x" does not.
bool starts_with_windows_drive_letter(std::string_view s) {
  if (s.size() < 2 || !is_windows_drive_letter(s.substr(0, 2))) return false;
  if (s.size() == 2) return true;
  char c = s[2];
  return c == '/' || c == '\\' || c == '?' || c == '#';
}

// The first segment of a list path ("/C:/x" → "C:").
std::string_view first_segment(std::string_view path) {
  if (path.empty()) return {};
  size_t end = path.find('/', 1);
  return path.substr(1, end == std::string_view::npos ? std::string_view::npos : end - 1);
}

// Each segment of a list path brings its own leading slash, so "/a/" counts as two, the second one
// empty.
size_t segment_count(std::string_view path) {
  return static_cast<size_t>(std::count(path.begin(), path.end(), '/'));
}

// Removes the last path segment; true when one was removed.
bool shorten_path(Url::Parts& url) {
  // A lone drive letter in a file URL stays: ".." on "/C:/x" leaves "/C:", and another ".."
  // changes nothing.
  if (url.scheme == "file" && segment_count(url.path) == 1 &&
      is_normalized_windows_drive_letter(first_segment(url.path))) {
    return false;
  }
  size_t slash = url.path.rfind('/');
  if (slash == std::string::npos) return false;
  url.path.erase(slash);
  return true;
}

// Clears field by field instead of assigning a fresh record, so the strings can keep their
// storage. A field added to `Parts` must be cleared here as well, or its value leaks from one
// parse into the next.
void reset(Url::Parts& p) {
  p.scheme.clear();
  p.username.clear();
  p.password.clear();
  p.host_kind = HostKind::none;
  p.host.clear();
  p.port.reset();
  p.path.clear();
  p.opaque_path = false;
  p.query.reset();
  p.fragment.reset();
}

// The credential setters leave the URL unchanged when this holds, as there is no host for
// "user:password@" to stand before, or the scheme does not take credentials.
bool cannot_have_credentials_or_port(const Url::Parts& url) {
  return url.host_kind == HostKind::none || url.host_kind == HostKind::empty ||
         url.scheme == "file";
}

enum class State {
  scheme_start,
  scheme,
  no_scheme,
  special_relative_or_authority,
  path_or_authority,
  relative,
  relative_slash,
  special_authority_slashes,
  special_authority_ignore_slashes,
  authority,
  host,
  port,
  file,
  file_slash,
  file_host,
  path_start,
  path,
  opaque_path,
  query,
  fragment,
};

}  // namespace

// The basic URL parser as a state machine over the bytes of the (already cleaned) input. Work is
// byte-wise: every code point above ASCII is encoded wherever it lands, so treating its UTF-8 bytes
// one by one gives the same result as walking code points.
class Parser {
 public:
  // The input is a view and `url` a reference, so both must outlive `run`; `base` may be null. The
  // override flag marks a setter's run: "?" and "#" then do not end a path, and "#" does not end a
  // query.
  Parser(std::string_view input, Url::Parts& url, const Url::Parts* base, bool state_override)
      : in_(input), url_(url), base_(base), override_(state_override) {}

  Status run(State state);

 private:
  int at(size_t i) const { return i < in_.size() ? static_cast<unsigned char>(in_[i]) : kEof; }
  bool remaining_starts_with(char c) const {
    return pointer_ + 1 < in_.size() && in_[pointer_ + 1] == c;
  }

  std::string_view in_;
  Url::Parts& url_;
  const Url::Parts* base_;
  bool override_;
  size_t pointer_ = 0;
  std::string buffer_;
};

// A turn handles the byte at `pointer_`, then the loop steps on. A state that passes its byte to
// the next state steps back first; one that takes a whole run moves the pointer itself. The loop
// ends after a turn that leaves the pointer exactly at the end, so stepping back there gives the
// next state a turn with kEof. A failure returns at once and leaves `url_` partly filled.
Status Parser::run(State state) {
  // A setter's run starts beyond the scheme states, so the flag comes from the scheme already in
  // the parts. In a full parse the scheme is still empty and the flag is set again once it is
  // known.
  bool special = is_special_scheme(url_.scheme);
  // pointer_ may step back before 0 (as the standard's "decrease pointer by 1" at the start); the
  // unsigned wrap-around returns it to 0 at the loop's increment.
  for (pointer_ = 0;; ++pointer_) {
    int c = at(pointer_);
    switch (state) {
      case State::scheme_start:
        if (is_alpha(c)) {
          buffer_.push_back(ascii_lower(static_cast<char>(c)));
          state = State::scheme;
        } else {
          state = State::no_scheme;
          --pointer_;
        }
        break;

      case State::scheme:
        if (c != kEof && (is_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.')) {
          size_t end = pointer_ + 1;
          while (end < in_.size() && is_scheme_char(in_[end])) ++end;
          // The first letter is already in the buffer from the state before; this adds the rest of
          // the run in lower case.
          for (size_t i = pointer_; i < end; ++i) buffer_.push_back(ascii_lower(in_[i]));
          pointer_ = end - 1;
        } else if (c == ':') {
          url_.scheme.assign(buffer_);
          buffer_.clear();
          special = is_special_scheme(url_.scheme);
          if (url_.scheme == "file") {
            state = State::file;
          } else if (special && base_ != nullptr && base_->scheme == url_.scheme) {
            state = State::special_relative_or_authority;
          } else if (special) {
            state = State::special_authority_slashes;
          } else if (remaining_starts_with('/')) {
            state = State::path_or_authority;
            ++pointer_;
          } else {
            url_.path.clear();
            url_.opaque_path = true;
            state = State::opaque_path;
          }
        } else {
          // The run did not end in a colon, as in "a/b", so it was no scheme. The buffer is
          // dropped and reading starts over, the maximum value wrapping to 0 at the loop's
          // increment.
          buffer_.clear();
          state = State::no_scheme;
          pointer_ = static_cast<size_t>(-1);
        }
        break;

      case State::no_scheme:
        if (base_ == nullptr) return fail(std::string(kRelativeWithoutBase));
        // Node 20 refuses a relative reference to an opaque-path base only when the reference
        // holds no "#" anywhere; with one, it resolves it like a path against the opaque text.
        // The shell's URLs must read as Node reads them, so this follows Node.
        if (base_->opaque_path && in_.find('#') == std::string_view::npos) {
          return fail(std::string(kRelativeWithOpaqueBase));
        }
        // A bare fragment attaches to an opaque base without touching its path: "#f" on "foo:bar"
        // gives "foo:bar#f".
        if (base_->opaque_path && c == '#') {
          url_.scheme = base_->scheme;
          url_.path = base_->path;
          url_.opaque_path = true;
          url_.query = base_->query;
          url_.fragment.emplace();
          state = State::fragment;
        } else if (base_->scheme != "file") {
          state = State::relative;
          --pointer_;
        } else {
          state = State::file;
          --pointer_;
        }
        special = is_special_scheme(base_->scheme);
        break;

      case State::special_relative_or_authority:
        if (c == '/' && remaining_starts_with('/')) {
          state = State::special_authority_ignore_slashes;
          ++pointer_;
        } else {
          state = State::relative;
          --pointer_;
        }
        break;

      case State::path_or_authority:
        if (c == '/') {
          state = State::authority;
        } else {
          state = State::path;
          --pointer_;
        }
        break;

      case State::relative:
        // `base_` is used without a test because the ways into this state have already checked
        // that it is not null.
        url_.scheme = base_->scheme;
        special = is_special_scheme(url_.scheme);
        if (c == '/' || (special && c == '\\')) {
          state = State::relative_slash;
        } else {
          url_.username = base_->username;
          url_.password = base_->password;
          url_.host_kind = base_->host_kind;
          url_.host = base_->host;
          url_.port = base_->port;
          url_.path = base_->path;
          url_.opaque_path = base_->opaque_path;
          url_.query = base_->query;
          // An empty reference keeps the base's query, "?" replaces it, and other text drops both
          // the query and the last path segment: "c" on "/a/b?q" gives "/a/c".
          if (c == '?') {
            url_.query.emplace();
            state = State::query;
          } else if (c == '#') {
            url_.fragment.emplace();
            state = State::fragment;
          } else if (c != kEof) {
            url_.query.reset();
            shorten_path(url_);
            state = State::path;
            --pointer_;
          }
        }
        break;

      case State::relative_slash:
        if (special && (c == '/' || c == '\\')) {
          state = State::special_authority_ignore_slashes;
        } else if (c == '/') {
          state = State::authority;
        } else {
          url_.username = base_->username;
          url_.password = base_->password;
          url_.host_kind = base_->host_kind;
          url_.host = base_->host;
          url_.port = base_->port;
          state = State::path;
          --pointer_;
        }
        break;

      case State::special_authority_slashes:
        state = State::special_authority_ignore_slashes;
        if (c == '/' && remaining_starts_with('/')) {
          ++pointer_;
        } else {
          --pointer_;
        }
        break;

      case State::special_authority_ignore_slashes:
        if (c != '/' && c != '\\') {
          state = State::authority;
          --pointer_;
        }
        break;

      case State::authority: {
        // The authority runs to the first "/", "?", "#" (or "\\" when special); credentials end
        // at its last "@", earlier ones being part of them.
        size_t end = pointer_;
        // In "a@b:c@h" the last "@" is at 5, so the userinfo is "a@b:c": username "a%40b",
        // password "c", host "h".
        size_t last_at = std::string_view::npos;
        for (; end < in_.size(); ++end) {
          char ch = in_[end];
          if (ch == '/' || ch == '?' || ch == '#' || (special && ch == '\\')) break;
          if (ch == '@') last_at = end;
        }
        if (last_at != std::string_view::npos) {
          std::string_view userinfo = in_.substr(pointer_, last_at - pointer_);
          size_t colon = userinfo.find(':');
          append_encoded(url_.username, userinfo.substr(0, colon), detail::kUserinfo);
          if (colon != std::string_view::npos) {
            append_encoded(url_.password, userinfo.substr(colon + 1), detail::kUserinfo);
          }
          if (last_at + 1 == end) return fail(std::string(kEmptyHost));
          pointer_ = last_at + 1;
        }
        state = State::host;
        --pointer_;
        break;
      }

      case State::host: {
        size_t end = pointer_;
        // Colons inside brackets belong to the address, so "[::1]:80" ends its host at the colon
        // after "]".
        bool brackets = false;
        for (; end < in_.size(); ++end) {
          char ch = in_[end];
          if (ch == '[') brackets = true;
          if (ch == ']') brackets = false;
          if ((ch == ':' && !brackets) || ch == '/' || ch == '?' || ch == '#' ||
              (special && ch == '\\'))
            break;
        }
        std::string_view text = in_.substr(pointer_, end - pointer_);
        bool port_follows = end < in_.size() && in_[end] == ':';
        if (text.empty() && (port_follows || special)) return fail(std::string(kEmptyHost));
        if (auto status = detail::parse_host_into(text, !special, url_.host_kind, url_.host);
            !status)
          return status;
        // With a port, the pointer stays on the colon and the increment moves to the first digit.
        // Without one it goes one byte back, so the path start state sees the delimiter or the
        // end.
        if (port_follows) {
          pointer_ = end;
          state = State::port;
        } else {
          pointer_ = end - 1;
          state = State::path_start;
        }
        break;
      }

      case State::port:
        if (is_digit(c)) {
          buffer_.push_back(static_cast<char>(c));
        } else if (c == kEof || c == '/' || c == '?' || c == '#' || (special && c == '\\')) {
          if (!buffer_.empty()) {
            uint32_t value = 0;
            for (char d : buffer_) {
              value = value * 10 + static_cast<uint32_t>(d - '0');
              // Testing after each digit keeps the value at 655359 or less, so a long digit string
              // cannot wrap round to a small port. Leading zeros do no harm: "00080" is 80.
              if (value > 65535) return fail(std::string(kInvalidPort));
            }
            auto port = static_cast<uint16_t>(value);
            if (default_port(url_.scheme) == port) {
              url_.port.reset();
            } else {
              url_.port = port;
            }
            buffer_.clear();
          }
          state = State::path_start;
          --pointer_;
        } else {
          return fail(std::string(kInvalidPort));
        }
        break;

      case State::file:
        url_.scheme = "file";
        special = true;
        url_.host_kind = HostKind::empty;
        url_.host.clear();
        if (c == '/' || c == '\\') {
          state = State::file_slash;
        } else if (base_ != nullptr && base_->scheme == "file") {
          url_.host_kind = base_->host_kind;
          url_.host = base_->host;
          url_.path = base_->path;
          url_.opaque_path = base_->opaque_path;
          url_.query = base_->query;
          if (c == '?') {
            url_.query.emplace();
            state = State::query;
          } else if (c == '#') {
            url_.fragment.emplace();
            state = State::fragment;
          } else if (c != kEof) {
            url_.query.reset();
            if (!starts_with_windows_drive_letter(in_.substr(pointer_))) {
              shorten_path(url_);
            } else {
              url_.path.clear();
            }
            state = State::path;
            --pointer_;
          }
        } else {
          state = State::path;
          --pointer_;
        }
        break;

      case State::file_slash:
        if (c == '/' || c == '\\') {
          state = State::file_host;
        } else {
          if (base_ != nullptr && base_->scheme == "file") {
            url_.host_kind = base_->host_kind;
            url_.host = base_->host;
            std::string_view base_first = first_segment(base_->path);
            if (!starts_with_windows_drive_letter(in_.substr(std::min(pointer_, in_.size()))) &&
                is_normalized_windows_drive_letter(base_first)) {
              url_.path.push_back('/');
              url_.path.append(base_first);
            }
          }
          state = State::path;
          --pointer_;
        }
        break;

      case State::file_host:
        if (c == kEof || c == '/' || c == '\\' || c == '?' || c == '#') {
          // Stepping back before the branches lets whichever state comes next read the delimiter
          // itself.
          --pointer_;
          if (!override_ && is_windows_drive_letter(buffer_)) {
            // The drive letter stays in the buffer and becomes the first path segment.
            state = State::path;
          } else if (buffer_.empty()) {
            url_.host_kind = HostKind::empty;
            url_.host.clear();
            state = State::path_start;
          } else {
            HostKind kind{};
            auto host = parse_host(buffer_, false, &kind);
            if (!host) return fail(std::move(host.error()));
            if (*host == "localhost") {
              host->clear();
              kind = HostKind::empty;
            }
            url_.host = std::move(*host);
            url_.host_kind = kind;
            buffer_.clear();
            state = State::path_start;
          }
        } else {
          buffer_.push_back(static_cast<char>(c));
        }
        break;

      case State::path_start:
        if (special) {
          state = State::path;
          if (c != '/' && c != '\\') --pointer_;
        } else if (!override_ && c == '?') {
          url_.query.emplace();
          state = State::query;
        } else if (!override_ && c == '#') {
          url_.fragment.emplace();
          state = State::fragment;
        } else if (c != kEof) {
          state = State::path;
          if (c != '/') --pointer_;
        } else if (override_ && url_.host_kind == HostKind::none) {
          url_.path.push_back('/');
        }
        break;

      case State::path: {
        // One segment at a time: everything up to its delimiter goes in at once.
        size_t end = pointer_;
        for (; end < in_.size(); ++end) {
          char ch = in_[end];
          if (ch == '/' || (special && ch == '\\') || (!override_ && (ch == '?' || ch == '#')))
            break;
        }
        std::string_view raw = in_.substr(pointer_, end - pointer_);
        // The rest of this state decides on the delimiter, so `c` is read again at the segment's
        // end.
        pointer_ = end;
        c = at(pointer_);
        // A drive letter held over from the file host state starts the segment.
        std::string_view segment = raw;
        if (!buffer_.empty()) {
          append_encoded(buffer_, raw, detail::kPath);
          // `segment` now views the buffer, so it is taken after the append and must not be used
          // once the buffer is cleared below.
          segment = buffer_;
        }
        bool slash = c == '/' || (special && c == '\\');
        if (is_double_dot(segment)) {
          // Node 20 keeps a final ".." from adding an empty segment when there was no segment
          // left to remove in a non-special URL ("foo://h/.." is "foo://h").
          if (shorten_path(url_) || special) {
            // A last ".." leaves a directory: "/a/b/.." gives "/a/". In "/a/../b" nothing is
            // added, because the next segment brings its own slash.
            if (!slash) url_.path.push_back('/');
          }
        } else if (is_single_dot(segment)) {
          if (!slash) url_.path.push_back('/');
        } else {
          // Just the first segment of a file path can be a drive letter, and this must be worked
          // out before the slash is pushed, while the path is still empty.
          bool drive =
              url_.scheme == "file" && url_.path.empty() && is_windows_drive_letter(segment);
          url_.path.push_back('/');
          size_t at_segment = url_.path.size();
          if (!buffer_.empty()) {
            url_.path.append(buffer_);
          } else {
            append_encoded(url_.path, raw, detail::kPath);
          }
          // The letter is at `at_segment`, so the byte after it is the bar or colon: "/C|" becomes
          // "/C:".
          if (drive) url_.path[at_segment + 1] = ':';
        }
        buffer_.clear();
        if (c == '?') {
          url_.query.emplace();
          state = State::query;
        } else if (c == '#') {
          url_.fragment.emplace();
          state = State::fragment;
        }
        break;
      }

      case State::opaque_path: {
        // Runs of plain bytes go in at once; the loop's per-byte step is only for delimiters.
        size_t end = pointer_;
        while (end < in_.size() && in_[end] != '?' && in_[end] != '#') ++end;
        if (end > pointer_) {
          // This set leaves spaces as they are, which is why the setters have to strip trailing
          // ones when they remove what followed the path.
          append_encoded(url_.path, in_.substr(pointer_, end - pointer_), detail::kC0Control);
          pointer_ = end;
          c = at(pointer_);
        }
        if (c == '?') {
          url_.query.emplace();
          state = State::query;
        } else if (c == '#') {
          url_.fragment.emplace();
          state = State::fragment;
        }
        break;
      }

      case State::query: {
        // In a setter's run "#" is part of the value and the encode set turns it into "%23"; in a
        // full parse it ends the query.
        size_t end = override_ ? in_.size() : std::min(in_.find('#', pointer_), in_.size());
        if (end > pointer_) {
          append_encoded(*url_.query, in_.substr(pointer_, end - pointer_),
                         special ? detail::kSpecialQuery : detail::kQuery);
          pointer_ = end;
          c = at(pointer_);
        }
        if (c == '#') {
          url_.fragment.emplace();
          state = State::fragment;
        }
        break;
      }

      case State::fragment:
        // The fragment takes everything that is left, so a further "#" stays in it unencoded.
        if (pointer_ < in_.size()) {
          append_encoded(*url_.fragment, in_.substr(pointer_), detail::kFragment);
          pointer_ = in_.size();
        }
        break;
    }
    if (pointer_ == in_.size()) break;
  }
  return ok();
}

namespace {

std::string_view trim_c0_and_space(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && static_cast<unsigned char>(s[b]) <= 0x20) ++b;
  while (e > b && static_cast<unsigned char>(s[e - 1]) <= 0x20) --e;
  return s.substr(b, e - b);
}

// Bit 1: above ASCII; bit 2: tab or newline.
constexpr std::array<uint8_t, 256> kInputClass = [] {
  std::array<uint8_t, 256> t{};
  for (int c = 0x80; c < 0x100; ++c) t[c] = 1;
  t['\t'] = t['\n'] = t['\r'] = 2;
  return t;
}();

void remove_tab_and_newline(std::string& s) {
  s.erase(std::remove_if(s.begin(), s.end(),
                         [](char c) { return c == '\t' || c == '\n' || c == '\r'; }),
          s.end());
}

// The input as the parser reads it: valid UTF-8 with tabs and newlines removed. `storage` holds
// a cleaned copy only when the input needs one.
std::string_view clean_input(std::string_view input, std::string& storage, bool trim) {
  if (trim) input = trim_c0_and_space(input);
  unsigned seen = 0;
  for (char ch : input) seen |= kInputClass[static_cast<unsigned char>(ch)];
  bool non_ascii = seen & 1, tab_or_newline = seen & 2;
  // Repair comes before the removal, so a tab between the bytes of a sequence breaks that sequence
  // instead of vanishing and joining its halves.
  if (non_ascii && !unicode::is_valid_utf8(input)) {
    storage = unicode::repair_utf8(input);
    input = storage;
  }
  if (tab_or_newline) {
    // `input` may already view `storage`, so the text is copied out before `storage` is replaced.
    // The returned view lasts as long as both the caller's text and `storage` do.
    std::string copy(input);
    remove_tab_and_newline(copy);
    storage = std::move(copy);
    input = storage;
  }
  return input;
}

}  // namespace

// Compares in lower case, the form in which the parser stores a scheme. The length picks the few
// names worth comparing.
bool is_special_scheme(std::string_view scheme) {
  switch (scheme.size()) {
    case 2:
      return scheme == "ws";
    case 3:
      return scheme == "wss" || scheme == "ftp";
    case 4:
      return scheme == "http" || scheme == "file";
    case 5:
      return scheme == "https";
    default:
      return false;
  }
}

// "file" is special but has no default port, so special schemes and this table are not the same
// set.
std::optional<uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

Result<Url> Url::parse(std::string_view input, const Url* base) {
  if (input.size() >= kNone) return fail(std::string(kOverflow));
  std::string storage;
  std::string_view cleaned = clean_input(input, storage, true);
  // The parts live on per thread so their storage is reused from one parse to the next.
  thread_local Parts parts, base_parts;
  // The record still holds the values of this thread's previous parse. `base_parts` needs no reset
  // because `parts_into` writes all its fields. A nested parse on the same thread during `run`
  // would overwrite both records.
  reset(parts);
  if (base != nullptr) base->parts_into(base_parts);
  Parser parser(cleaned, parts, base != nullptr ? &base_parts : nullptr, false);
  if (auto status = parser.run(State::scheme_start); !status)
    return fail(std::move(status.error()));
  Url url;
  url.assign(parts);
  // Encoding can turn one byte into three, so an input of allowed length may still give too long a
  // result; the offsets count as valid just when this test passes.
  if (url.href_.size() >= kNone) return fail(std::string(kOverflow));
  return url;
}

Result<Url> Url::join(std::string_view relative) const {
  return parse(relative, this);
}

void Url::assign(const Parts& p) {
  std::string& out = href_;
  out.clear();
  // An upper bound, to allocate once: the last 2 covers "/.", and with a host there is room for
  // "//", for ":" and "@", and for ":65535".
  size_t size = p.scheme.size() + 1 + p.path.size() + 2;
  if (p.host_kind != HostKind::none)
    size += 2 + p.username.size() + p.password.size() + 2 + p.host.size() + 6;
  if (p.query) size += 1 + p.query->size();
  if (p.fragment) size += 1 + p.fragment->size();
  out.reserve(size);
  out.append(p.scheme);
  scheme_end_ = static_cast<uint32_t>(out.size());
  out.push_back(':');
  special_ = is_special_scheme(p.scheme);
  host_kind_ = p.host_kind;
  port_ = p.port;
  opaque_path_ = p.opaque_path;
  if (p.host_kind != HostKind::none) {
    out.append("//");
    username_start_ = static_cast<uint32_t>(out.size());
    out.append(p.username);
    username_end_ = static_cast<uint32_t>(out.size());
    // Without a password both offsets fall on the username's end, so the range is empty and holds
    // nothing from an earlier value.
    password_start_ = password_end_ = username_end_;
    if (!p.password.empty()) {
      out.push_back(':');
      password_start_ = static_cast<uint32_t>(out.size());
      out.append(p.password);
      password_end_ = static_cast<uint32_t>(out.size());
    }
    if (!p.username.empty() || !p.password.empty()) out.push_back('@');
    host_start_ = static_cast<uint32_t>(out.size());
    out.append(p.host);
    host_end_ = static_cast<uint32_t>(out.size());
    if (p.port) {
      out.push_back(':');
      char digits[8];
      auto r = std::to_chars(digits, digits + sizeof digits, *p.port);
      out.append(digits, r.ptr);
    }
  } else {
    username_start_ = username_end_ = password_start_ = password_end_ = host_start_ = host_end_ =
        static_cast<uint32_t>(out.size());
    // Without a host, a path starting with an empty segment would read back as an authority.
    if (!p.opaque_path && p.path.size() > 1 && p.path[0] == '/' && p.path[1] == '/')
      out.append("/.");
  }
  // Taken after any "/." was written, so that guard is not part of the pathname: "foo:/.//x" has
  // the path "//x", and assigning it again does not add a second guard.
  path_start_ = static_cast<uint32_t>(out.size());
  out.append(p.path);
  query_start_ = fragment_start_ = kNone;
  if (p.query) {
    query_start_ = static_cast<uint32_t>(out.size());
    out.push_back('?');
    out.append(*p.query);
  }
  if (p.fragment) {
    fragment_start_ = static_cast<uint32_t>(out.size());
    out.push_back('#');
    out.append(*p.fragment);
  }
}

std::string Url::href_without_credentials_and_query() const {
  // An opaque path left last by the query's removal loses its trailing spaces: the setter's way.
  if (opaque_path_ && query_start_ != kNone && fragment_start_ == kNone) {
    Url copy = *this;
    copy.set_search("");
    return copy.href();
  }
  std::string_view h = href_;
  size_t before_query = query_start_ != kNone      ? query_start_
                        : fragment_start_ != kNone ? fragment_start_
                                                   : h.size();
  std::string out;
  out.reserve(before_query + (fragment_start_ != kNone ? h.size() - fragment_start_ : 0));
  if (has_credentials()) {
    // "scheme://" then the host on: the credentials and their "@" go.
    out.append(h.substr(0, username_start_));
    out.append(h.substr(host_start_, before_query - host_start_));
  } else {
    out.append(h.substr(0, before_query));
  }
  if (fragment_start_ != kNone) out.append(h.substr(fragment_start_));
  return out;
}

Url::Parts Url::parts() const {
  Parts p;
  parts_into(p);
  return p;
}

// The inverse of `assign`. Values are copied as they stand in the string, already encoded, so a
// setter can assign the untouched ones again without encoding them twice.
void Url::parts_into(Parts& p) const {
  std::string_view h = href_;
  p.scheme.assign(h.substr(0, scheme_end_));
  p.username.assign(h.substr(username_start_, username_end_ - username_start_));
  p.password.assign(h.substr(password_start_, password_end_ - password_start_));
  p.host_kind = host_kind_;
  p.host.assign(h.substr(host_start_, host_end_ - host_start_));
  p.port = port_;
  p.path.assign(pathname_view());
  p.opaque_path = opaque_path_;
  p.query.reset();
  p.fragment.reset();
  if (auto q = query_view()) p.query.emplace(*q);
  if (auto f = fragment_view()) p.fragment.emplace(*f);
}

// Like the other views, this points into `href_` and must not be kept across a change to the URL.
std::string_view Url::hostname_view() const {
  return std::string_view(href_).substr(host_start_, host_end_ - host_start_);
}

std::string_view Url::pathname_view() const {
  uint32_t end = query_start_ != kNone      ? query_start_
                 : fragment_start_ != kNone ? fragment_start_
                                            : static_cast<uint32_t>(href_.size());
  return std::string_view(href_).substr(path_start_, end - path_start_);
}

std::optional<std::string_view> Url::query_view() const {
  if (query_start_ == kNone) return std::nullopt;
  uint32_t end = fragment_start_ != kNone ? fragment_start_ : static_cast<uint32_t>(href_.size());
  return std::string_view(href_).substr(query_start_ + 1, end - query_start_ - 1);
}

std::optional<std::string_view> Url::fragment_view() const {
  if (fragment_start_ == kNone) return std::nullopt;
  return std::string_view(href_).substr(fragment_start_ + 1);
}

std::string Url::protocol() const {
  return href_.substr(0, scheme_end_ + 1);
}
std::string Url::scheme() const {
  return href_.substr(0, scheme_end_);
}
std::string Url::username() const {
  return href_.substr(username_start_, username_end_ - username_start_);
}
std::string Url::password() const {
  return href_.substr(password_start_, password_end_ - password_start_);
}
std::string Url::hostname() const {
  return std::string(hostname_view());
}
// Also empty when the URL was written with its scheme's default port, as the parser does not store
// that.
std::string Url::port() const {
  return port_ ? std::to_string(*port_) : std::string();
}
std::string Url::pathname() const {
  return std::string(pathname_view());
}

std::string Url::host() const {
  std::string out(hostname_view());
  if (port_ && has_host()) {
    out.push_back(':');
    out.append(std::to_string(*port_));
  }
  return out;
}

std::string Url::search() const {
  auto q = query_view();
  // A bare "?" and no query look the same to the caller; `query_view` tells them apart.
  if (!q || q->empty()) return {};
  return "?" + std::string(*q);
}

std::string Url::hash() const {
  auto f = fragment_view();
  if (!f || f->empty()) return {};
  return "#" + std::string(*f);
}

std::optional<uint16_t> Url::port_or_default() const {
  if (port_) return port_;
  return default_port(scheme_view());
}

std::string Url::origin() const {
  std::string_view scheme = scheme_view();
  if (scheme == "blob") {
    // A blob URL carries the origin of the URL inside it, when that is an HTTP(S) one.
    auto inner = Url::parse(pathname_view());
    if (inner && (inner->scheme_view() == "http" || inner->scheme_view() == "https"))
      return inner->origin();
    return "null";
  }
  if (!special_ || scheme == "file") return "null";
  std::string out(scheme);
  out.append("://");
  out.append(hostname_view());
  if (port_) {
    out.push_back(':');
    out.append(std::to_string(*port_));
  }
  return out;
}

namespace {

// Drops trailing spaces of an opaque path once nothing follows it, so the serialisation does
// not end in spaces that a re-parse would trim.
void strip_trailing_spaces_from_opaque_path(Url::Parts& p) {
  // A query or fragment behind the path keeps its spaces off the end of the string, so they may
  // stay.
  if (!p.opaque_path || p.fragment || p.query) return;
  while (!p.path.empty() && p.path.back() == ' ') p.path.pop_back();
}

}  // namespace

// The value is encoded directly, without the parser, so ":" and "@" in it become "%3A" and "%40".
// An empty value removes the username, and `assign` leaves out "@" once the password is empty too.
void Url::set_username(std::string_view value) {
  Parts p = parts();
  if (cannot_have_credentials_or_port(p)) return;
  p.username.clear();
  append_encoded(p.username, value, detail::kUserinfo);
  assign(p);
}

void Url::set_password(std::string_view value) {
  Parts p = parts();
  if (cannot_have_credentials_or_port(p)) return;
  p.password.clear();
  append_encoded(p.password, value, detail::kUserinfo);
  assign(p);
}

// An empty value removes the query, while a lone "?" leaves an empty one that still shows as "?"
// in the href.
void Url::set_search(std::string_view value) {
  Parts p = parts();
  if (value.empty()) {
    p.query.reset();
    strip_trailing_spaces_from_opaque_path(p);
    assign(p);
    return;
  }
  if (value.front() == '?') value.remove_prefix(1);
  std::string storage;
  std::string_view cleaned = clean_input(value, storage, false);
  // The query state appends through the optional, so it must hold a string before the parser runs.
  p.query.emplace();
  Parser parser(cleaned, p, nullptr, true);
  (void)parser.run(State::query);
  assign(p);
}

void Url::set_hash(std::string_view value) {
  Parts p = parts();
  if (value.empty()) {
    p.fragment.reset();
    strip_trailing_spaces_from_opaque_path(p);
    assign(p);
    return;
  }
  // Drops one "#" at most: "##a" sets the fragment "#a".
  if (value.front() == '#') value.remove_prefix(1);
  std::string storage;
  std::string_view cleaned = clean_input(value, storage, false);
  p.fragment.emplace();
  Parser parser(cleaned, p, nullptr, true);
  (void)parser.run(State::fragment);
  assign(p);
}

void Url::set_pathname(std::string_view value) {
  if (opaque_path_) return;
  Parts p = parts();
  // The path states append, so the old path must go first. Scheme and host stay in the parts
  // because those states read them for the backslash, drive letter and empty path rules.
  p.path.clear();
  std::string storage;
  std::string_view cleaned = clean_input(value, storage, false);
  Parser parser(cleaned, p, nullptr, true);
  (void)parser.run(State::path_start);
  assign(p);
}

namespace {

// Bytes that the path state stores unchanged. "%" is left out because "%2e" would be a dot
// segment, and the backslash because special URLs read it as a slash.
constexpr std::array<bool, 256> kSimplePath = [] {
  std::array<bool, 256> ok{};
  for (int c = 'a'; c <= 'z'; ++c) ok[static_cast<size_t>(c)] = true;
  for (int c = 'A'; c <= 'Z'; ++c) ok[static_cast<size_t>(c)] = true;
  for (int c = '0'; c <= '9'; ++c) ok[static_cast<size_t>(c)] = true;
  for (char c : std::string_view("-._~!$&'()*+,;=:@/")) ok[static_cast<unsigned char>(c)] = true;
  return ok;
}();

bool host_letter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

}  // namespace

std::optional<PlainQuery> plain_http_url(std::string_view text) {
  size_t i;
  if (text.substr(0, 8) == "https://")
    i = 8;
  else if (text.substr(0, 7) == "http://")
    i = 7;
  else
    return std::nullopt;
  // Host: labels of [a-z0-9-], each starting and ending with a letter or digit.
  size_t label = i;
  while (true) {
    // Refuses empty labels, so "a..b" and "a." stop here. It also guarantees that at least one
    // byte was read before `text[i - 1]` is looked at.
    if (i >= text.size() || !host_letter(text[i])) return std::nullopt;
    while (i < text.size() && (host_letter(text[i]) || text[i] == '-')) ++i;
    if (text[i - 1] == '-') return std::nullopt;
    // "ab--" labels are where the host parser's A-label checks begin.
    if (i - label >= 4 && text[label + 2] == '-' && text[label + 3] == '-') return std::nullopt;
    if (i < text.size() && text[i] == '.') {
      label = ++i;
      continue;
    }
    break;
  }
  if (!(text[label] >= 'a' && text[label] <= 'z')) return std::nullopt;
  if (i >= text.size() || text[i] != '/') return std::nullopt;
  // Path, segment by segment.
  size_t segment = i + 1;
  // Runs one step past the last byte so that a final segment is tested too: "/a/.." is refused.
  // The size test comes first in `ends` and keeps `text[i]` in range.
  for (++i; i <= text.size(); ++i) {
    bool ends = i == text.size() || text[i] == '/' || text[i] == '?' || text[i] == '#';
    if (ends) {
      std::string_view part = text.substr(segment, i - segment);
      if (part == "." || part == "..") return std::nullopt;
      if (i == text.size() || text[i] != '/') break;
      segment = i + 1;
      continue;
    }
    if (!kSimplePath[static_cast<unsigned char>(text[i])]) return std::nullopt;
  }
  PlainQuery query;
  if (i < text.size() && text[i] == '?') {
    query.begin = i;
    while (i < text.size() && text[i] != '#') {
      auto c = static_cast<unsigned char>(text[i]);
      // Printable ASCII passes, including quotes and angle brackets that a full parse would
      // encode, so the range is the raw text of the query.
      if (c <= 0x20 || c >= 0x7F) return std::nullopt;
      ++i;
    }
    query.end = i;
  }
  // `i` is on the "#" or at the end. The refused bytes are those of `kFragment`, so the two must
  // be kept in step.
  for (; i < text.size(); ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c <= 0x20 || c >= 0x7F || c == '"' || c == '<' || c == '>' || c == '`') return std::nullopt;
  }
  return query;
}

}  // namespace vessa::url
