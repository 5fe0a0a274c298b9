/*
 * Rebuilds a bearer from the stored key and token and tries to renew it with one POST to the API.
 * The new token is written back by compare-and-set, so a change of key or token during the request
 * wins over the reply. Transport trouble, unexpected statuses and unreadable replies fall back to
 * the stored token, while a refusal, an unusable new token or a lost race give no bearer. The
 * result is wrapped in a lease that reads the store again on every `is_current` call, so the store
 * must outlive the lease.
 */
#include "app_resource_auth/app_resource_auth.hpp"

#include <chrono>
#include <limits>

#include "base/json.hpp"
#include "crypto/crypto.hpp"
#include "net/net.hpp"
#include "resources/resources.hpp"
#include "url/url.hpp"

namespace vessa::app_resource_auth {
namespace {

constexpr std::size_t kMaxToken = 16384;
constexpr std::size_t kMaxReply = 65536;

// Padding and the '+' and '/' of standard Base64 are refused before any decoding. An empty segment
// passes, so callers test for that themselves.
bool url_safe_characters(std::string_view segment) {
  for (char c : segment) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

// Repeated keys are tolerated, but valid JSON of another type, such as an array or a number, gives
// none.
std::optional<Json> parse_object_text(std::string_view text) {
  base::json::ParseOptions options;
  options.refuse_duplicate_keys = false;
  auto parsed = base::json::parse_strict(text, options);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  return std::move(*parsed);
}

// There is no computer id to compare with yet, so the token's `computerId` only has to be present.
std::optional<std::string> current_token(const RestoredAuthContext& context, std::int64_t now) {
  if (context.access_token &&
      usable_bearer(*context.access_token, context.key_id, std::nullopt, now)) {
    return context.access_token;
  }
  return std::nullopt;
}

}  // namespace

std::optional<Json> parse_stored_record(const Json& value) {
  if (value.is_object()) return value;
  if (value.is_string()) return parse_object_text(value.get_ref<const std::string&>());
  return std::nullopt;
}

std::optional<std::string> exact_non_blank_string(const Json& object, std::string_view key) {
  if (!object.is_object()) return std::nullopt;
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  const auto& s = it->get_ref<const std::string&>();
  if (!resources::non_blank_trimmed(s)) return std::nullopt;
  return s;
}

std::optional<Json> decode_jwt_segment(std::string_view segment) {
  if (segment.empty() || !url_safe_characters(segment)) return std::nullopt;
  auto bytes = crypto::base64url_decode(segment, false);
  if (!bytes) return std::nullopt;
  return parse_object_text(*bytes);
}

// Wants exactly three parts: "a.b" and "a.b.c.d" both fail. Header and payload must decode to JSON
// objects, while the signature only has to be non-empty and decodable. The `key` claim must equal
// `key_id`, and `computerId` is required even when the caller gives none to compare. `exp` must be
// a whole number of seconds; one written as 1.7e9 parses as floating point and is refused.
bool usable_bearer(std::string_view token, std::string_view key_id,
                   std::optional<std::string_view> computer_id, std::int64_t now_ms) {
  if (token.empty() || token.size() > kMaxToken) return false;
  auto first = token.find('.');
  if (first == std::string_view::npos) return false;
  auto second = token.find('.', first + 1);
  if (second == std::string_view::npos || token.find('.', second + 1) != std::string_view::npos) {
    return false;
  }
  auto header = token.substr(0, first);
  auto payload_text = token.substr(first + 1, second - first - 1);
  auto signature = token.substr(second + 1);
  if (signature.empty() || !url_safe_characters(signature) ||
      !crypto::base64url_decode(signature, false)) {
    return false;
  }
  if (!decode_jwt_segment(header)) return false;
  auto payload = decode_jwt_segment(payload_text);
  if (!payload) return false;
  auto key = exact_non_blank_string(*payload, "key");
  if (!key || *key != key_id) return false;
  auto computer = exact_non_blank_string(*payload, "computerId");
  if (!computer || (computer_id && *computer != *computer_id)) return false;
  auto exp = payload->find("exp");
  if (exp == payload->end() || !(exp->is_number_integer() || exp->is_number_unsigned()))
    return false;
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  std::int64_t exp_seconds;
  // Unsigned values are bounded before the cast, which would turn very large ones negative.
  // Together with the check below, the bounds keep the multiplication by 1000 inside 64 bits.
  if (exp->is_number_unsigned()) {
    auto u = exp->get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(kMax / 1000)) return false;
    exp_seconds = static_cast<std::int64_t>(u);
  } else {
    exp_seconds = exp->get<std::int64_t>();
    if (exp_seconds < std::numeric_limits<std::int64_t>::min() / 1000) return false;
  }
  if (exp_seconds > kMax / 1000) return false;
  std::int64_t exp_ms = exp_seconds * 1000;
  // The token must stay valid for more than 30 seconds. At `now_ms` 1,000,000 the limit is
  // 1,030,000, so an `exp` of 1030 is refused and 1031 accepted. Near the top of the range the
  // limit saturates instead of overflowing.
  std::int64_t limit = now_ms > kMax - 30000 ? kMax : now_ms + 30000;
  return exp_ms > limit;
}

// Only the key record is required: with a missing or malformed token the context still allows a
// refresh by key. An oversized access token is dropped but its record is kept, so the record's
// other members survive the later write.
std::optional<RestoredAuthContext> restored_auth_context(const Json& key, const Json& token) {
  auto key_record = parse_stored_record(key);
  if (!key_record) return std::nullopt;
  auto key_id = exact_non_blank_string(*key_record, "id");
  if (!key_id) return std::nullopt;
  RestoredAuthContext context;
  context.key_id = *key_id;
  if (auto token_record = parse_stored_record(token)) {
    auto access = exact_non_blank_string(*token_record, "accessToken");
    if (access && access->size() <= kMaxToken) context.access_token = std::move(access);
    context.token_record = std::move(*token_record);
  }
  return context;
}

std::int64_t now_millis() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  if (ms < 0) return 0;
  return static_cast<std::int64_t>(ms);
}

AppResourceAuthLease::AppResourceAuthLease(std::string bearer, AuthStore& store)
    : bearer_(std::move(bearer)), store_(&store) {}

// The key is read again along with the token, because a token whose `key` claim no longer matches
// the stored key must not count as current. A store error also counts as not current.
bool AppResourceAuthLease::is_current() const {
  auto key = store_->storage_value("common", "auth.key");
  auto token = store_->storage_value("common", "auth.token");
  if (!key || !token) return false;
  auto now = now_millis();
  auto context = restored_auth_context(*key, *token);
  if (!context || !context->access_token) return false;
  if (*context->access_token != bearer_) return false;
  return usable_bearer(bearer_, context->key_id, std::nullopt, now);
}

std::optional<AppResourceAuthLease> refresh_restored_app_resource_bearer(
    std::string_view api_base_url, bool https_required, AuthStore& store,
    ComputerIdentity& identity) {
  if (!store.ensure_storage_namespace_imported("common")) return std::nullopt;
  auto key_value = store.storage_value("common", "auth.key");
  if (!key_value) return std::nullopt;
  auto token_value = store.storage_value("common", "auth.token");
  if (!token_value) return std::nullopt;
  const auto now = now_millis();
  auto context = restored_auth_context(*key_value, *token_value);
  if (!context) return std::nullopt;
  const std::optional<std::string> current = current_token(*context, now);

  // Every bearer handed out passes through here, the fallback included. The stored token was
  // judged before the request, so the fresh lease check catches one that was replaced or ran out
  // meanwhile.
  auto with_bearer =
      [&](const std::optional<std::string>& bearer) -> std::optional<AppResourceAuthLease> {
    if (!bearer) return std::nullopt;
    AppResourceAuthLease lease(*bearer, store);
    if (!lease.is_current()) return std::nullopt;
    return lease;
  };
  auto keep = [&] { return with_bearer(current); };

  auto base = url::Url::parse(api_base_url);
  if (!base) return keep();
  auto scheme = base->scheme_view();
  bool scheme_ok = scheme == "https" || (!https_required && scheme == "http");
  // Only a plain base is accepted, without credentials, query or fragment. Trailing slashes are
  // then dropped, so the paths "/api" and "/api/" both lead to "/api/v1/auth/key".
  if (!scheme_ok || !base->has_host() || base->hostname().empty() || !base->username().empty() ||
      !base->password().empty() || base->query_view() || base->fragment_view()) {
    return keep();
  }
  std::string path = base->pathname();
  while (!path.empty() && path.back() == '/') path.pop_back();
  base->set_pathname(path + "/v1/auth/key");
  const std::string endpoint = base->href();

  auto computer_id = identity.encrypted_computer_id_for_api(api_base_url, https_required);
  if (!computer_id) return keep();

  net::ClientOptions options;
  options.connect_timeout = std::chrono::seconds(3);
  options.total_timeout = std::chrono::seconds(5);
  // A redirect is not followed, so the ids in the body go only to the endpoint built above; its
  // 3xx status then ends in `keep`.
  options.redirects = net::RedirectPolicy::none();
  net::Client client(options);
  net::Request request;
  request.method = net::Method::post;
  request.url = endpoint;
  request.headers.push_back({"Content-Type", "application/json"});
  // Members in this order: computerId, then key.
  request.body = "{\"computerId\":" + Json(*computer_id).dump() +
                 ",\"key\":" + Json(context->key_id).dump() + "}";
  auto response = client.send(request);
  if (!response) return keep();
  int status = response->status();
  // These statuses are taken as a refusal of the key or computer, so even a stored token that
  // still looks usable is withheld. Other statuses outside 200 to 299 say nothing about the key
  // and keep it.
  if (status == 401 || status == 403 || status == 404) return std::nullopt;
  if (status < 200 || status > 299) return keep();
  // A declared length can refuse the reply before its body is read, but it may be absent. Reading
  // one byte past the limit then tells a body of exactly 65,536 bytes from a longer one.
  if (auto declared = response->content_length(); declared && *declared > kMaxReply) return keep();
  auto body = response->read_at_most(kMaxReply + 1);
  if (!body || body->size() > kMaxReply) return keep();
  base::json::ParseOptions parse;
  parse.refuse_duplicate_keys = false;
  auto reply = base::json::parse_strict(*body, parse);
  if (!reply) return keep();
  std::optional<std::string> jwt;
  if (reply->is_object()) {
    auto it = reply->find("jwt");
    if (it != reply->end() && it->is_string()) jwt = it->get<std::string>();
  }
  // Stricter than the check of the stored token: `computerId` must equal the id sent in this
  // request. A well-formed reply without a usable token gives no bearer rather than the old one.
  if (!jwt || !usable_bearer(*jwt, context->key_id, std::string_view(*computer_id), now)) {
    return std::nullopt;
  }
  // Starting from the stored record preserves its other members; only `accessToken` is replaced.
  Json record = context->token_record.value_or(Json::object());
  record["accessToken"] = *jwt;
  // False means that the key or token changed during the request, so the new token belongs to an
  // outdated state and is dropped. A store error falls back to the old token, which the lease
  // check judges again.
  auto replaced = store.compare_and_set_common_auth_token(*key_value, *token_value, record);
  if (!replaced) return keep();
  if (!*replaced) return std::nullopt;
  return with_bearer(jwt);
}

}  // namespace vessa::app_resource_auth
