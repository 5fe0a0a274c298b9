/*
 * Decides whether a remote location may be fetched, first by the text of its URL and then by the
 * address a connection is made to. Both rules share the same host and address tables: `local_host`
 * sorts a host by kind and sends literal addresses to `private_ip`. The redirect policy runs each
 * target through the URL rule again, so a server cannot lead a download to a place that could not
 * have been requested directly. The functions keep no state between calls.
 */
#include "resource_io/url_policy.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>

#include <fmt/format.h>

#include "base/env.hpp"
#include "base/utf8.hpp"

namespace vessa::resource_io {
namespace {

bool in_v4(std::uint32_t address, std::uint32_t network, int prefix) {
  // A prefix of 0 is handled apart because shifting a 32-bit value by 32 is undefined.
  std::uint32_t mask = prefix == 0 ? 0 : ~std::uint32_t{0} << (32 - prefix);
  return (address & mask) == network;
}

bool private_v4(std::uint32_t a) {
  return in_v4(a, 0x00000000, 8) || in_v4(a, 0x0A000000, 8) || in_v4(a, 0x64400000, 10) ||
         in_v4(a, 0x7F000000, 8) || in_v4(a, 0xA9FE0000, 16) || in_v4(a, 0xAC100000, 12) ||
         in_v4(a, 0xC0A80000, 16) || in_v4(a, 0xC0000200, 24) || in_v4(a, 0xC6120000, 15) ||
         in_v4(a, 0xC6336400, 24) || in_v4(a, 0xCB007100, 24) || in_v4(a, 0xE0000000, 4) ||
         in_v4(a, 0xF0000000, 4);
}

// The range is half open: `to` itself is not examined.
bool v6_bytes_zero(const std::array<std::uint8_t, 16>& b, std::size_t from, std::size_t to) {
  for (std::size_t i = from; i < to; ++i)
    if (b[i] != 0) return false;
  return true;
}

// Reads four bytes in network order, so C0 A8 00 01 becomes 0xC0A80001. They are widened first
// because a byte promotes to `int`, where 0x80 or more shifted by 24 does not fit. `at` may be 12
// at most.
std::uint32_t v4_embedded_at(const std::array<std::uint8_t, 16>& b, std::size_t at) {
  return static_cast<std::uint32_t>(b[at]) << 24 | static_cast<std::uint32_t>(b[at + 1]) << 16 |
         static_cast<std::uint32_t>(b[at + 2]) << 8 | b[at + 3];
}

// The order matters: forms with an embedded IPv4 address return that address's verdict at once,
// and only what remains is matched against the native IPv6 ranges.
bool private_v6(const std::array<std::uint8_t, 16>& b) {
  // The forms that carry an IPv4 address reach that address (mapped, translated, compatible,
  // NAT64 and 6to4); the IPv4 table decides for them.
  if (v6_bytes_zero(b, 0, 10) && b[10] == 0xFF && b[11] == 0xFF)
    return private_v4(v4_embedded_at(b, 12));
  if (v6_bytes_zero(b, 0, 8) && b[8] == 0xFF && b[9] == 0xFF && b[10] == 0 && b[11] == 0)
    return private_v4(v4_embedded_at(b, 12));
  if (v6_bytes_zero(b, 0, 12)) {
    // :: and ::1 themselves; ::a.b.c.d with a first octet of 0 is no IPv4 address.
    if (b[12] == 0) return v6_bytes_zero(b, 12, 15) && (b[15] == 0 || b[15] == 1);
    return private_v4(v4_embedded_at(b, 12));
  }
  // Four bytes are given and the other eight are zero, so the comparison covers the whole 96-bit
  // prefix and the IPv4 address follows at byte 12.
  static constexpr std::array<std::uint8_t, 12> kNat64{0x00, 0x64, 0xFF, 0x9B};
  if (std::equal(kNat64.begin(), kNat64.end(), b.begin())) return private_v4(v4_embedded_at(b, 12));
  if (b[0] == 0x20 && b[1] == 0x02) return private_v4(v4_embedded_at(b, 2));
  if ((b[0] & 0xFE) == 0xFC) return true;                  // unique local
  // The mask keeps the top two bits of the second byte, so fe80 through febf match: for fe90::1,
  // 0x90 masked with 0xC0 is 0x80.
  if (b[0] == 0xFE && (b[1] & 0xC0) == 0x80) return true;  // link-local
  if (b[0] == 0xFE && (b[1] & 0xC0) == 0xC0) return true;  // site-local
  return b[0] == 0xFF;                                     // multicast
}

bool ends_with(std::string_view text, std::string_view suffix) {
  // The length comparison must come first, or the subtraction would wrap for a text shorter than
  // the suffix.
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

// Judges the name alone, without a lookup. `Printer.LOCAL.` is reduced to `printer.local` and
// matches, while `notlocal` does not, because the suffixes include their dot.
bool local_domain(std::string_view host) {
  std::string name(host);
  while (!name.empty() && name.back() == '.') name.pop_back();
  for (char& c : name)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return name == "localhost" || ends_with(name, ".localhost") || ends_with(name, ".local") ||
         ends_with(name, ".internal");
}

// Every character valid UTF-8 and none a C0 or C1 control character (tab, line feed and
// carriage return included, although the parser would drop them).
bool clean_utf8(std::string_view text) {
  // Validity is settled first, so the loop below decodes only whole, well-formed characters.
  if (!base::utf8::is_valid(text)) return false;
  for (std::size_t i = 0; i < text.size();) {
    std::size_t len = 1;
    char32_t cp = base::utf8::decode_at(text, i, &len);
    // Compares decoded characters, not bytes: the second byte of U+00C9 is 0x89, which as a byte
    // would fall in the C1 range although the letter is acceptable.
    if (cp <= 0x1F || (cp >= 0x7F && cp <= 0x9F)) return false;
    i += len;
  }
  return true;
}

// False for a domain means only that its name is not local; where it resolves to is left to
// `validate_download_address`.
bool local_host(const url::Url& u) {
  std::string host = u.hostname();
  switch (u.host_kind()) {
    case url::HostKind::domain:
      return local_domain(host);
    case url::HostKind::ipv4:
      if (auto v4 = url::parse_ipv4(host)) return private_ip(IpAddress{*v4});
      return false;
    case url::HostKind::ipv6: {
      // The host name of an IPv6 URL is written in brackets, which `inet_pton` does not accept:
      // `[::1]` is cut to `::1`.
      std::string inner = host.size() >= 2 ? host.substr(1, host.size() - 2) : host;
      std::array<std::uint8_t, 16> bytes{};
      if (inet_pton(AF_INET6, inner.c_str(), bytes.data()) != 1) return false;
      return private_ip(IpAddress{bytes});
    }
    default:
      return false;
  }
}

}  // namespace

// The two alternatives use different byte orders: the IPv4 number is in host order, the IPv6 bytes
// in network order.
bool private_ip(const IpAddress& address) {
  if (const auto* v4 = std::get_if<std::uint32_t>(&address)) return private_v4(*v4);
  return private_v6(std::get<std::array<std::uint8_t, 16>>(address));
}

Result<url::Url> validate_download_url(std::string_view text, bool packaged) {
  // Length and characters are judged on the raw text, before parsing can normalise it. Exactly
  // 8192 bytes still pass.
  if (text.size() > kMaxResourceUrlBytes || !clean_utf8(text))
    return fail(std::string(kUrlInvalidOrTooLong));
  auto parsed = url::Url::parse(text);
  if (!parsed) return fail(fmt::format("invalid resource URL: {}", parsed.error()));
  const url::Url& u = *parsed;
  if (!u.username().empty() || !u.password().empty()) return fail(std::string(kUrlCredentials));
  if (u.host_kind() == url::HostKind::none || u.host_kind() == url::HostKind::empty)
    return fail(std::string(kUrlNoHost));
  bool local = local_host(u);
  std::string scheme = u.scheme();
  if (scheme == "https") {
    if (local) return fail(std::string(kUrlLocalHttps));
    return parsed;
  }
  if (packaged) return fail(std::string(kUrlPackagedHttps));
  if (scheme == "http" && local) return parsed;
  return fail(std::string(kUrlDevelopmentHttps));
}

bool packaged_runtime() {
  auto value = base::env::get("VESSA_PACKAGED");
  if (!value) return false;
  if (*value == "1") return true;
  // With the length fixed at four, the loop can index both strings without a further bound.
  if (value->size() != 4) return false;
  static constexpr std::string_view kTrue = "true";
  for (std::size_t i = 0; i < 4; ++i) {
    char c = (*value)[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kTrue[i]) return false;
  }
  return true;
}

// Meant to be run for each connection, with the URL of that hop and the numeric address chosen for
// it. Text that parses as neither address family is refused.
Status validate_download_address(const std::string& hop_url, const std::string& address) {
  auto hop = url::Url::parse(hop_url);
  if (!hop) return fail(fmt::format("invalid resource URL: {}", hop.error()));
  // A host that is local by its text passed the URL rule as such (loopback HTTP of a development
  // build); where it leads is no news.
  if (local_host(*hop)) return ok();
  IpAddress ip{std::uint32_t{0}};
  in_addr v4{};
  std::array<std::uint8_t, 16> v6{};
  if (inet_pton(AF_INET, address.c_str(), &v4) == 1) {
    // `inet_pton` fills in network order, while the IPv4 table compares host-order numbers.
    ip = IpAddress{static_cast<std::uint32_t>(ntohl(v4.s_addr))};
  } else if (inet_pton(AF_INET6, address.c_str(), v6.data()) == 1) {
    ip = IpAddress{v6};
  } else {
    return fail(std::string(kUrlLocalHttps));  // not an address the table can clear
  }
  if (private_ip(ip)) return fail(std::string(kUrlLocalHttps));
  return ok();
}

// The flag and the text are captured by value, because the returned policy is used after this call
// has ended.
net::RedirectPolicy download_redirect_policy(bool packaged, std::string too_many_text) {
  return net::RedirectPolicy::manual(
      [packaged, text = std::move(too_many_text)](const std::string& target,
                                                  const std::vector<std::string>& chain) -> Status {
        // A chain of four entries still passes and one of five fails. The count is checked before
        // the target, so an overlong chain reports the limit even if the target is bad too.
        if (chain.size() > kMaxDownloadRedirects) return fail(text);
        auto verdict = validate_download_url(target, packaged);
        if (!verdict) return fail(verdict.error());
        return ok();
      });
}

}  // namespace vessa::resource_io
