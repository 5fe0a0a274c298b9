/*
 * Builds the Core API and updater requests, sends them and turns the answers into bounded JSON.
 * The V3 request checks selection, bearer and origin before a client exists, so bad input costs no
 * network traffic, and its body must then pass the manifest validator. The updater request shares
 * the bounded reader but hands its JSON back without a schema check. No state is kept between
 * calls.
 */
#include "resources/v3_fetch.hpp"

#include <chrono>

#include <fmt/format.h>

#include "base/json.hpp"
#include "base/strings.hpp"
#include "resources/signature.hpp"
#include "resources/v3_schema.hpp"

namespace vessa::resources {
namespace {

// Applied twice: to the declared length and to the bytes really read.
constexpr std::size_t kFetchedMetadataCap = 2097152;

// Takes the host by value because it normalises in place: "LOCALHOST." becomes "localhost" and
// "[::1]" becomes "::1" before the comparisons.
bool loopback_host(std::string host) {
  host = base::ascii_lower(host);
  if (!host.empty() && host.back() == '.') host.pop_back();
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  if (host == "localhost") return true;
  // The size test demands a label in front: "app.localhost" passes, ".localhost" alone (10
  // characters) does not.
  if (host.size() > 10 && host.compare(host.size() - 10, 10, ".localhost") == 0) return true;
  if (host == "::1") return true;
  // The URL parser has already written any IPv4 form as four decimal octets.
  auto dot = host.find('.');
  if (dot != std::string::npos && host.substr(0, dot) == "127") {
    int dots = 0;
    for (char c : host) {
      if (c == '.') {
        ++dots;
      } else if (c < '0' || c > '9') {
        return false;
      }
    }
    return dots == 3;
  }
  return false;
}

// Control characters are refused because the value is placed in a header line, which a line break
// would end early.
bool acceptable_bearer(std::string_view bearer) {
  return !bearer.empty() && bearer.size() <= 16384 && !has_control_character(bearer);
}

// application/x-www-form-urlencoded
std::string form_encode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char ch : text) {
    // Plain char may be signed; without the cast a byte such as 0xC3 could give a negative index
    // into kHex instead of "%C3".
    auto c = static_cast<unsigned char>(ch);
    // Not the same set as in percent_encode_segment: here '*' stays and '~' is escaped, so "a b~"
    // becomes "a+b%7E".
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '*' ||
        c == '-' || c == '.' || c == '_') {
      out.push_back(ch);
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    }
  }
  return out;
}

// Percent-encodes everything but the unreserved characters, so a segment stays one segment.
std::string percent_encode_segment(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    // A space becomes "%20" here, as '+' means a space only in form data; "a/b c" gives
    // "a%2Fb%20c".
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '.' || c == '_' || c == '~') {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    }
  }
  return out;
}

}  // namespace

namespace artifact {

ResourceResult<Json> bounded_json_response(net::Response& response) {
  // Refuses an oversized body before reading it; a response without a declared length is caught by
  // the read below.
  if (auto declared = response.content_length(); declared && *declared > kFetchedMetadataCap) {
    return manifest_error("metadata response exceeds the 2 MiB limit");
  }
  // The one extra byte tells a body of exactly the cap, which is accepted, from a longer one.
  auto body = response.read_at_most(kFetchedMetadataCap + 1);
  if (!body) return io_error(body.error().message);
  if (body->size() > kFetchedMetadataCap)
    return manifest_error("metadata response exceeds the 2 MiB limit");
  base::json::ParseOptions options;
  // A repeated key in an object does not fail the parse here.
  options.refuse_duplicate_keys = false;
  auto parsed = base::json::parse_strict(*body, options);
  if (!parsed) return manifest_error(parsed.error());
  return std::move(*parsed);
}

}  // namespace artifact

namespace v3_fetch {

ResourceResult<url::Url> validated_core_api_origin(std::string_view origin, bool packaged) {
  auto parsed = url::Url::parse(trim_white_space(origin));
  if (!parsed) return manifest_error(fmt::format("Core API URL is invalid: {}", parsed.error()));
  // Plain HTTP needs both a development build and a loopback host; HTTPS is accepted for other
  // hosts too.
  bool loopback = !packaged && parsed->scheme_view() == "http" && loopback_host(parsed->hostname());
  auto path = parsed->pathname_view();
  // Only the origin is used to build requests, so credentials, a path, a query or a fragment are
  // refused rather than silently dropped.
  bool ok = parsed->has_host() && !parsed->hostname().empty() &&
            (parsed->scheme_view() == "https" || loopback) && parsed->username().empty() &&
            parsed->password().empty() && !parsed->query_view() && !parsed->fragment_view() &&
            (path.empty() || path == "/");
  if (!ok) {
    return manifest_error("Core API V3 origin must be clean HTTPS or development loopback HTTP");
  }
  return *parsed;
}

ResourceResult<Json> fetch_app_resource_v3_request(const V3Request& request) {
  if (auto s = signature::validate_app_resource_selection(request.runtime, request.release_channel,
                                                          request.app_resource_channel);
      !s) {
    return tl::unexpected(s.error());
  }
  // No bearer is fine and sends no Authorization header, but a present, empty one is an error.
  if (request.bearer && !acceptable_bearer(*request.bearer)) {
    return manifest_error("App Resources bearer is invalid");
  }
  auto origin = validated_core_api_origin(request.origin, request.packaged);
  if (!origin) return tl::unexpected(origin.error());
  // The path goes in unescaped, so the caller must supply it encoded and with its leading slash;
  // only the three query values are encoded here.
  std::string target =
      fmt::format("{}{}?runtime={}&releaseChannel={}&appResourceChannel={}", origin->origin(),
                  request.path, form_encode(request.runtime), form_encode(request.release_channel),
                  form_encode(request.app_resource_channel));
  net::ClientOptions options;
  options.connect_timeout = std::chrono::seconds(3);
  options.total_timeout = std::chrono::seconds(15);
  // Only the configured origin was checked, so a redirect must not carry the app id and bearer to
  // another one.
  options.redirects = net::RedirectPolicy::none();
  net::Client client(options);
  net::Request http;
  http.method = net::Method::get;
  http.url = target;
  http.headers.push_back({"app-id", request.app_id});
  if (request.bearer) http.headers.push_back({"Authorization", "Bearer " + *request.bearer});
  auto response = client.send(http);
  if (!response) return io_error("Core App Resources V3 request failed");
  int status = response->status();
  // A 204 gets past this test, but its empty body then fails as JSON.
  if (status < 200 || status > 299) {
    return io_error(fmt::format("Core App Resources V3 request failed with HTTP {}", status));
  }
  auto document = artifact::bounded_json_response(*response);
  if (!document) return tl::unexpected(document.error());
  if (auto id = v3_schema::validate_app_resource_v3_manifest(*document); !id) {
    return tl::unexpected(id.error());
  }
  return std::move(*document);
}

ResourceResult<std::optional<Json>> fetch_update_v2(std::string_view endpoint,
                                                    std::string_view app_id,
                                                    std::string_view platform,
                                                    std::string_view version,
                                                    std::string_view channel, bool packaged) {
  if (packaged && endpoint.substr(0, 8) != "https://") {
    return manifest_error("packaged ZIR endpoint must use HTTPS");
  }
  while (!endpoint.empty() && endpoint.back() == '/') endpoint.remove_suffix(1);
  std::string target =
      fmt::format("{}/updater/update/{}/{}/{}?channel={}", endpoint, percent_encode_segment(app_id),
                  percent_encode_segment(platform), percent_encode_segment(version),
                  percent_encode_segment(channel));
  net::ClientOptions options;
  options.connect_timeout = std::chrono::seconds(3);
  options.total_timeout = std::chrono::seconds(15);
  // The flag is captured by value because the callback is stored in the options. The scheme is
  // tested on each redirect target it is given, as the check on the endpoint covers just the first
  // address.
  options.redirects = net::RedirectPolicy::manual(
      [packaged](const std::string& next, const std::vector<std::string>& chain) -> Status {
        if (chain.size() > 10) return fail("too many redirects");
        if (packaged && next.rfind("https://", 0) != 0) {
          return fail("packaged updater redirects must use HTTPS");
        }
        return ok();
      });
  net::Client client(options);
  auto response = client.get(target);
  if (!response) return io_error(response.error().message);
  int status = response->status();
  // Must come before the 2xx range, or the empty body would reach the JSON reader and "no update"
  // would become an error.
  if (status == 204) return std::optional<Json>();
  if (status >= 200 && status <= 299) {
    auto body = artifact::bounded_json_response(*response);
    if (!body) return tl::unexpected(body.error());
    return std::optional<Json>(std::move(*body));
  }
  return io_error(fmt::format("ZIR updater request failed: {}", net::status_text(status)));
}

std::strong_ordering compare_versions(std::string_view left, std::string_view right) {
  auto a = signature::parse_version(left);
  auto b = signature::parse_version(right);
  // Needed for numeric order: "1.10.0" ranks above "1.9.0" here, while byte order puts it below.
  if (a && b) return *a <=> *b;
  // One unparsable side sends both to byte order; comparing the int with 0 turns it into an
  // ordering.
  return left.compare(right) <=> 0;
}

}  // namespace v3_fetch
}  // namespace vessa::resources
