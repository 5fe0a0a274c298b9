#pragma once
// The one gate every remote location passes before it is fetched: artifact URLs, compute bundle
// files, the page's downloads and every redirect target a server proposes. It judges the text
// alone; no name is resolved.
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

// True for the local and private ranges only: 0/8, 10/8, 127/8, 169.254/16, 172.16/12,
// 192.168/16, the three documentation /24s and 255.255.255.255; ::, ::1, fc00::/7, fe80::/10.
// An IPv4-mapped IPv6 address (::ffff:a.b.c.d) is judged by its IPv4 address.
bool private_ip(const IpAddress& address);

// The parsed URL, or the first refusal. `packaged` turns plain HTTP off entirely.
Result<url::Url> validate_download_url(std::string_view url, bool packaged);

// VESSA_PACKAGED is "1" or "true" in any ASCII case; read anew at every call.
bool packaged_runtime();

// The redirect rule of every downloader here: at most 4 redirects, each target through
// `validate_download_url` with the same flag; the 5th fails with `too_many_text`.
net::RedirectPolicy download_redirect_policy(bool packaged, std::string too_many_text);

}  // namespace vessa::resource_io
