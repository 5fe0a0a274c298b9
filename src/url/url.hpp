#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace vessa::url {

// The parser's failure texts. Pages see them inside the authority's messages, so they are fixed.
inline constexpr std::string_view kEmptyHost = "empty host";
inline constexpr std::string_view kInvalidDomainName = "invalid international domain name";
inline constexpr std::string_view kInvalidPort = "invalid port number";
inline constexpr std::string_view kInvalidIpv4 = "invalid IPv4 address";
inline constexpr std::string_view kInvalidIpv6 = "invalid IPv6 address";
inline constexpr std::string_view kInvalidDomainCharacter = "invalid domain character";
inline constexpr std::string_view kRelativeWithoutBase = "relative URL without a base";
inline constexpr std::string_view kRelativeWithOpaqueBase =
    "relative URL with a cannot-be-a-base base";
inline constexpr std::string_view kNoHostToSet =
    "a cannot-be-a-base URL doesn\u2019t have a host to set";
inline constexpr std::string_view kOverflow = "URLs more than 4 GB are not supported";

enum class HostKind : uint8_t { none, empty, domain, ipv4, ipv6, opaque };

// A URL as a web page's `new URL()` produces it: parsed by the WHATWG basic URL parser and kept as
// its serialisation plus the offsets of each component, so reading a component never re-parses.
class Url {
 public:
  // Parses `input` (UTF-8; invalid sequences read as U+FFFD, as a page's string would carry them)
  // against an optional base. Failures carry one of the texts above.
  static Result<Url> parse(std::string_view input, const Url* base = nullptr);

  // Resolves a relative reference against this URL.
  Result<Url> join(std::string_view relative) const;

  const std::string& href() const { return href_; }
  std::string origin() const;  // ASCII serialisation; "null" when opaque
  std::string protocol() const;
  std::string scheme() const;
  std::string username() const;
  std::string password() const;
  std::string host() const;      // hostname plus ":port" when a port is stored
  std::string hostname() const;  // IPv6 in brackets
  std::string port() const;
  std::string pathname() const;
  std::string search() const;  // "" when the query is absent or empty
  std::string hash() const;    // "" when the fragment is absent or empty

  // Components without copies, for callers that only compare.
  std::string_view scheme_view() const { return std::string_view(href_).substr(0, scheme_end_); }
  std::string_view hostname_view() const;
  std::string_view pathname_view() const;
  std::optional<std::string_view> query_view() const;     // absent vs "" (a lone "?")
  std::optional<std::string_view> fragment_view() const;  // absent vs "" (a lone "#")

  std::optional<uint16_t> port_number() const { return port_; }
  std::optional<uint16_t> port_or_default() const;
  HostKind host_kind() const { return host_kind_; }
  bool has_host() const { return host_kind_ != HostKind::none; }
  bool is_special() const { return special_; }
  bool has_credentials() const {
    return username_end_ > username_start_ || password_end_ > password_start_;
  }
  bool has_opaque_path() const { return opaque_path_; }
  // The serialisation with user name, password and query left out: what clearing them through
  // the setters gives, read straight from the stored text (the log's redaction runs it per record).
  std::string href_without_credentials_and_query() const;

  // The setters of the URL API, with its rules: credentials are ignored on a URL that cannot carry
  // them (no host, empty host, file); "" clears the query or fragment; the path of an opaque-path
  // URL cannot be set.
  void set_username(std::string_view value);
  void set_password(std::string_view value);
  void set_search(std::string_view value);
  void set_hash(std::string_view value);
  void set_pathname(std::string_view value);

  bool operator==(const Url& other) const { return href_ == other.href_; }

  // Internal: the parser and setters build URLs from these parts.
  struct Parts;

 private:
  Parts parts() const;
  void parts_into(Parts& parts) const;
  void assign(const Parts& parts);
  friend class Parser;

  std::string href_;
  uint32_t scheme_end_ = 0;  // index of ':'
  uint32_t username_start_ = 0, username_end_ = 0;
  uint32_t password_start_ = 0, password_end_ = 0;
  uint32_t host_start_ = 0, host_end_ = 0;
  uint32_t path_start_ = 0;
  uint32_t query_start_ = 0;     // index of '?', or npos32
  uint32_t fragment_start_ = 0;  // index of '#', or npos32
  std::optional<uint16_t> port_;
  HostKind host_kind_ = HostKind::none;
  bool special_ = false;
  bool opaque_path_ = false;
};

// The default port of a special scheme ("http" → 80), none for file and non-special schemes.
std::optional<uint16_t> default_port(std::string_view scheme);
bool is_special_scheme(std::string_view scheme);

// The host parser on its own (the text between "//" and the port); `opaque` for non-special
// schemes. Gives the serialised host: lowercased ASCII domain, dotted IPv4, bracketed IPv6, or
// opaque text.
Result<std::string> parse_host(std::string_view input, bool opaque, HostKind* kind = nullptr);

// An IPv4 address in any of the forms the host parser accepts ("127.1", "0x7f.1", "2130706433"),
// or nothing when the text is not one.
std::optional<uint32_t> parse_ipv4(std::string_view text);

// Where the query of a plain http(s) URL starts ("?") and ends (at the fragment or the end);
// both npos when it has none.
struct PlainQuery {
  std::size_t begin = std::string_view::npos;
  std::size_t end = std::string_view::npos;
};

// A whole text the parser reads as an absolute URL without changing it up to its query: "http" or
// "https" in lower case, "//", a host of lower-case ASCII labels the host parser keeps as they
// are (no "xn--" label, no number as its last label, so no IPv4 reading), no user name, password
// or port, a path of characters no encode set touches and without "." or ".." segments, then any
// query of printable ASCII (which the parser may still percent-encode) and a fragment of
// printable ASCII it keeps. Answers where the query is; nullopt when the text is not of this form,
// and only the parser can tell. For the readers of many such URLs (the log's redaction, the item
// cache's checks), which this spares a parse each.
std::optional<PlainQuery> plain_http_url(std::string_view text);

}  // namespace vessa::url
