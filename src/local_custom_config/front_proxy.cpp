/*
 * Lets a page load assets from a loopback HTTP server through a custom URL scheme. `prepare` must
 * come first: it checks the server's base URL and stores it in the session table under a random
 * token, which becomes the first path segment of the address given out. For each GET or HEAD,
 * `respond` finds the base URL by that token, resolves the rest of the path below it, fetches the
 * asset and returns it with fixed CORS headers. The table is the state the two share, and refusals
 * become plain status responses instead of errors.
 */
#include "local_custom_config/front_proxy.hpp"

#include <fmt/format.h>

#include "base/strings.hpp"
#include "base/uuid.hpp"
#include "local_custom_config/validation.hpp"

namespace vessa::local_custom_config::front_proxy {
namespace {

using ErrorPair = std::pair<std::uint16_t, std::string>;

bool is_id_byte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_';
}

// The path and query of the request URL exactly as delivered: nothing is decoded or re-parsed.
struct UriParts {
  // Both fields are views into the request URL, so they must not outlive that string.
  std::string_view path;
  std::optional<std::string_view> query;
};

UriParts split_uri(std::string_view uri) {
  auto fragment = uri.find('#');
  if (fragment != std::string_view::npos) uri = uri.substr(0, fragment);
  UriParts parts;
  auto question = uri.find('?');
  if (question != std::string_view::npos) {
    parts.query = uri.substr(question + 1);
    uri = uri.substr(0, question);
  }
  auto authority = uri.find("://");
  if (authority != std::string_view::npos) {
    auto rest = uri.substr(authority + 3);
    auto slash = rest.find('/');
    parts.path = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  } else {
    auto colon = uri.find(':');
    parts.path = colon == std::string_view::npos ? uri : uri.substr(colon + 1);
  }
  return parts;
}

// URL resolution treats `%2e` like a dot, so the encoded spellings of `.` and `..` are refused
// along with the plain ones. Lowering the case first lets one comparison cover both `%2F` and
// `%2f`. A name such as `..a` passes, because the dot forms must fill the whole segment.
bool refused_segment(std::string_view segment) {
  auto lower = base::ascii_lower(segment);
  if (lower.find('\\') != std::string::npos || lower.find("%2f") != std::string::npos ||
      lower.find("%5c") != std::string::npos) {
    return true;
  }
  return lower == "." || lower == ".." || lower == "%2e" || lower == ".%2e" || lower == "%2e." ||
         lower == "%2e%2e";
}

bool visible_header_value(std::string_view value) {
  for (unsigned char c : value) {
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
  }
  return true;
}

}  // namespace

nlohmann::json to_json(const LocalFrontProxySession& session) {
  return nlohmann::json{{"baseUrl", session.base_url}, {"token", session.token}};
}

LocalFrontProxySession proxy_session(std::string_view token) {
  return {fmt::format("{}://localhost/{}", kScheme, token), std::string(token)};
}

framework::SchemeResponse cors_response(std::uint16_t status,
                                        std::optional<std::string> content_type, std::string body) {
  framework::SchemeResponse response;
  response.status = status;
  // The length is taken before the body is moved into the response, and the content type is copied
  // into the headers before it is moved into `mime_type`.
  response.headers = {{"Access-Control-Allow-Origin", "*"},
                      {"Access-Control-Allow-Methods", "GET, HEAD, OPTIONS"},
                      {"Cache-Control", "no-store"},
                      {"Content-Length", std::to_string(body.size())}};
  if (content_type) response.headers.emplace_back("Content-Type", *content_type);
  response.mime_type = std::move(content_type);
  response.body = std::move(body);
  return response;
}

Result<std::shared_ptr<LocalFrontProxyRuntime>> LocalFrontProxyRuntime::create() {
  net::ClientOptions options;
  options.connect_timeout = std::chrono::milliseconds(2000);
  options.total_timeout = std::chrono::milliseconds(15000);
  // A redirect is handed back as its own status instead of being followed, because the origin and
  // path check in `respond_inner` covers only the first URL.
  options.redirects = net::RedirectPolicy::none();
  return create_with(std::move(options));
}

Result<std::shared_ptr<LocalFrontProxyRuntime>> LocalFrontProxyRuntime::create_with(
    net::ClientOptions options) {
  // net's client is configured per request; building it cannot fail, so the documented
  // "failed to build local front proxy client: {}" has no case here.
  return std::shared_ptr<LocalFrontProxyRuntime>(new LocalFrontProxyRuntime(std::move(options)));
}

Result<LocalFrontProxySession> LocalFrontProxyRuntime::prepare(std::string_view zerka_id,
                                                               std::string_view front_url) {
  if (zerka_id.empty() || zerka_id.size() > 200) {
    return fail("invalid Zerka id for local front proxy");
  }
  for (char c : zerka_id) {
    if (!is_id_byte(c)) return fail("invalid Zerka id for local front proxy");
  }
  auto parsed = url::Url::parse(base::strings::trim(front_url));
  if (!parsed) return fail(fmt::format("invalid local front proxy URL: {}", parsed.error()));
  if (!parsed->has_host() || !validation::primitives::is_loopback_host(*parsed) ||
      parsed->scheme_view() != "http" || !parsed->username().empty() ||
      !parsed->password().empty()) {
    return fail("local front proxy accepts only credential-free HTTP loopback URLs");
  }
  if (parsed->query_view() || parsed->fragment_view()) {
    return fail("local front proxy base URL cannot contain a query or fragment");
  }
  std::string path(parsed->pathname_view());
  // Without the final slash, joining `a.js` to `/ui` would give `/a.js` instead of `/ui/a.js`. The
  // slash also makes the later prefix check stop at a segment border, so `/ui/` does not match
  // `/uix/a.js`.
  if (path.empty() || path.back() != '/') parsed->set_pathname(path + "/");
  url::Url base_url = *parsed;
  std::string id(zerka_id);

  // Search, limit and insertion share one write access, so concurrent calls for the same id and
  // URL end up with one token. The search comes before the limit, so a known pair still gets its
  // token when the table is full.
  auto token = sessions_.write([&](SessionTable::Map& map) -> Result<std::string> {
    for (const auto& [existing, front] : map) {
      if (front.zerka_id == id && front.base_url.href() == base_url.href()) return existing;
    }
    if (map.size() >= kMaxSessions) {
      return fail(
          "too many local front proxy sessions; restart Kestro before adding another local front");
    }
    auto uuid = base::Uuid::generate();
    if (!uuid) return fail(uuid.error());
    std::string simple;
    for (char c : uuid->to_string()) {
      if (c != '-') simple.push_back(c);
    }
    map.emplace(simple, AuthorizedFront{base_url, id});
    return simple;
  });
  if (!token) return fail(token.error());
  // Two results are nested here: the outer one fails when the table access does, the inner one
  // when the limit or the UUID generation refuses.
  if (!*token) return fail(token->error());
  return proxy_session(**token);
}

framework::SchemeResponse LocalFrontProxyRuntime::respond(
    const framework::SchemeRequest& request) const {
  auto answer = respond_inner(request);
  if (answer) return std::move(*answer);
  return cors_response(answer.error().first, std::string(kErrorContentType),
                       std::move(answer.error().second));
}

tl::expected<framework::SchemeResponse, ErrorPair> LocalFrontProxyRuntime::respond_inner(
    const framework::SchemeRequest& request) const {
  auto refuse = [](std::uint16_t status, std::string message) {
    return tl::unexpected(ErrorPair{status, std::move(message)});
  };
  const std::string& method = request.method;
  // Answered before the token is looked at, so a preflight succeeds without a known session.
  if (method == "OPTIONS") return cors_response(204, std::nullopt, {});
  if (method != "GET" && method != "HEAD") {
    return refuse(405, "local front proxy accepts only GET and HEAD");
  }
  auto uri = split_uri(request.url);
  std::string_view path = uri.path.empty() ? std::string_view("/") : uri.path;
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  auto slash = path.find('/');
  // With no slash left, `slash` is npos and the token is the whole remainder. The asset is then
  // empty and resolves to the base URL itself.
  std::string_view token = path.substr(0, slash);
  std::string_view asset =
      slash == std::string_view::npos ? std::string_view() : path.substr(slash + 1);
  if (token.empty()) return refuse(400, "missing local front proxy session");

  // The entry is copied out, so the network request below runs without holding the table.
  auto found = sessions_.read([&](const SessionTable::Map& map) -> std::optional<AuthorizedFront> {
    auto it = map.find(std::string(token));
    if (it == map.end()) return std::nullopt;
    return it->second;
  });
  if (!found) return refuse(500, found.error());
  if (!*found) return refuse(404, "unknown local front proxy session");
  const AuthorizedFront& front = **found;

  for (std::size_t start = 0;;) {
    auto end = asset.find('/', start);
    auto segment = asset.substr(start, end == std::string_view::npos ? asset.npos : end - start);
    if (refused_segment(segment)) return refuse(400, "invalid local front asset path");
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  auto resolved = front.base_url.join(asset);
  if (!resolved) {
    return refuse(400, fmt::format("invalid local front asset path: {}", resolved.error()));
  }
  auto base_path = front.base_url.pathname_view();
  if (resolved->origin() != front.base_url.origin() ||
      resolved->pathname_view().substr(0, base_path.size()) != base_path) {
    return refuse(403, "local front asset escaped its authorized base URL");
  }
  if (uri.query) {
    resolved->set_search(fmt::format("?{}", *uri.query));
  } else {
    resolved->set_search("");
  }
  resolved->set_hash("");

  net::Request upstream;
  upstream.method = method == "HEAD" ? net::Method::head : net::Method::get;
  upstream.url = resolved->href();
  upstream.headers = {{"Accept", "*/*"}};
  auto response = client_.send(upstream);
  if (!response) {
    return refuse(502,
                  fmt::format("local front asset request failed: {}", response.error().message));
  }
  int status = response->status();
  // The range check keeps the cast to 16 bits exact; 70000 would otherwise turn into 4464.
  // Statuses within the range, such as a 404 from the server, are passed on unchanged.
  if (status < 100 || status > 999) {
    return refuse(502, fmt::format("local front returned an invalid status: {}", status));
  }
  std::optional<std::string> content_type = response->header("Content-Type");
  // An unusable content type is dropped, but the asset is still delivered.
  if (content_type && !visible_header_value(*content_type)) content_type.reset();
  std::string body;
  if (upstream.method == net::Method::get) {
    // Asking for one byte more than the limit tells a body of exactly the limit, which passes,
    // from a longer one, without reading the longer one to its end.
    auto read = response->read_at_most(kMaxBodyBytes + 1);
    if (!read) {
      return refuse(502, fmt::format("failed to read local front asset: {}", read.error().message));
    }
    if (read->size() > kMaxBodyBytes) return refuse(413, "local front asset exceeds 64 MiB");
    body = std::move(*read);
  }
  return cors_response(static_cast<std::uint16_t>(status), std::move(content_type),
                       std::move(body));
}

}  // namespace vessa::local_custom_config::front_proxy
