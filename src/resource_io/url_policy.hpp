#pragma once
// The one gate every remote location passes before it is fetched: artifact URLs, compute bundle
// files, the page's downloads and every redirect target a server proposes. The URL rule judges the
// text alone; the connection rule then judges the address each connection is actually made to.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/result.hpp"
#include "net/net.hpp"
#include "url/url.hpp"

namespace vessa::resource_io {

inline constexpr std::size_t kMaxResourceUrlBytes = 8192;
inline constexpr std::size_t kMaxDownloadRedirects = 4;

inline constexpr std::string_view kUrlInvalidOrTooLong = "resource URL is invalid or too long";
inline constexpr std::string_view kUrlCredentials = "resource URL credentials are forbidden";
inline constexpr std::string_view kUrlNoHost = "resource URL must include a host";
inline constexpr std::string_view kUrlLocalHttps =
    "resource URL cannot target a local or private address";
inline constexpr std::string_view kUrlPackagedHttps = "packaged resource downloads require HTTPS";
inline constexpr std::string_view kUrlDevelopmentHttps =
    "development resource downloads require HTTPS or loopback HTTP";
// "invalid resource URL: {}" carries the parser's text.

// An IPv4 address (host order) or an IPv6 address (network order bytes).
using IpAddress = std::variant<std::uint32_t, std::array<std::uint8_t, 16>>;

// True for the local, private and special ranges only: 0/8, 10/8, 100.64/10, 127/8,
// 169.254/16, 172.16/12, 192.168/16, 198.18/15, the three documentation /24s, 224/4 (multicast)
// and 240/4 (reserved, 255.255.255.255 included); ::, ::1, fc00::/7, fe80::/10, fec0::/10,
// ff00::/8. An IPv6 form that carries an IPv4 address is judged by that address: mapped
// (::ffff:a.b.c.d), translated (::ffff:0:a.b.c.d), compatible (::a.b.c.d, a not 0), NAT64
// (64:ff9b::a.b.c.d) and 6to4 (2002:aabb:ccdd::/48).
bool private_ip(const IpAddress& address);

// The parsed URL, or the first refusal. `packaged` turns plain HTTP off entirely.
Result<url::Url> validate_download_url(std::string_view url, bool packaged);

// VESSA_PACKAGED is "1" or "true" in any ASCII case; read anew at every call.
bool packaged_runtime();

// The connection rule of every downloader here (`net::ClientOptions::connect_check`): a URL
// judges its name by the text, so a name of the web may still resolve to a local address; the
// address a hop's connection is made to must not lie in the table of `private_ip` unless the
// hop's host is local by its text. Refused with kUrlLocalHttps.
Status validate_download_address(const std::string& hop_url, const std::string& address);

// The redirect rule of every downloader here: at most 4 redirects, each target through
// `validate_download_url` with the same flag; the 5th fails with `too_many_text`.
net::RedirectPolicy download_redirect_policy(bool packaged, std::string too_many_text);

}  // namespace vessa::resource_io
