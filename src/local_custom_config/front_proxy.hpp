#pragma once

// The loopback front proxy behind the private scheme "kestro-local-front". The developer page
// authorises a loopback HTTP front for one item (`prepare`) and gets a session whose base URL is
// "kestro-local-front://localhost/<token>"; every request to the scheme names its session by
// that token and is mapped onto the authorised front below its base path, fetched with the
// proxy's own client and answered with permissive cross-origin headers. The token is the only
// barrier: any web view of the application may use the scheme.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>

#include "base/result.hpp"
#include "framework/types.hpp"
#include "net/net.hpp"
#include "url/url.hpp"

namespace vessa::local_custom_config::front_proxy {

inline constexpr std::string_view kScheme = "kestro-local-front";
inline constexpr std::size_t kMaxSessions = 16;
inline constexpr std::size_t kMaxBodyBytes = std::size_t{64} * 1024 * 1024;
inline constexpr std::string_view kErrorContentType = "text/plain; charset=utf-8";
inline constexpr std::string_view kPoisoned = "local front proxy runtime poisoned";

struct AuthorizedFront {
  url::Url base_url;
  std::string zerka_id;
};

struct LocalFrontProxySession {
  std::string base_url;
  std::string token;
  bool operator==(const LocalFrontProxySession&) const = default;
};
nlohmann::json to_json(const LocalFrontProxySession& session);

LocalFrontProxySession proxy_session(std::string_view token);

// A response with these headers in this order: Access-Control-Allow-Origin "*",
// Access-Control-Allow-Methods "GET, HEAD, OPTIONS", Cache-Control "no-store", Content-Length
// (the body's length), and Content-Type only when one is given.
framework::SchemeResponse cors_response(std::uint16_t status,
                                        std::optional<std::string> content_type, std::string body);

// The token table behind a read-write lock. A holder that ends by exception poisons it for good.
class SessionTable {
 public:
  using Map = std::map<std::string, AuthorizedFront>;

  template <typename Fn>
  auto read(Fn&& fn) const -> Result<std::invoke_result_t<Fn, const Map&>> {
    std::shared_lock lock(mutex_);
    if (poisoned_.load()) return fail(std::string(kPoisoned));
    return fn(static_cast<const Map&>(sessions_));
  }

  template <typename Fn>
  auto write(Fn&& fn) -> Result<std::invoke_result_t<Fn, Map&>> {
    std::unique_lock lock(mutex_);
    if (poisoned_.load()) return fail(std::string(kPoisoned));
    try {
      return fn(sessions_);
    } catch (...) {
      poisoned_.store(true);
      throw;
    }
  }

 private:
  mutable std::shared_mutex mutex_;
  std::atomic<bool> poisoned_{false};
  Map sessions_;
};

class LocalFrontProxyRuntime {
 public:
  // Connect 2 s, request 15 s, redirects never followed, no proxy. The error is "failed to
  // build local front proxy client: {}".
  static Result<std::shared_ptr<LocalFrontProxyRuntime>> create();
  // For tests that need shorter time-outs.
  static Result<std::shared_ptr<LocalFrontProxyRuntime>> create_with(net::ClientOptions options);

  Result<LocalFrontProxySession> prepare(std::string_view zerka_id, std::string_view front_url);

  // Never fails: refusals are text answers with their status.
  framework::SchemeResponse respond(const framework::SchemeRequest& request) const;

  SessionTable& sessions() { return sessions_; }

 private:
  explicit LocalFrontProxyRuntime(net::ClientOptions options) : client_(std::move(options)) {}

  using ErrorPair = std::pair<std::uint16_t, std::string>;
  tl::expected<framework::SchemeResponse, ErrorPair> respond_inner(
      const framework::SchemeRequest& request) const;

  SessionTable sessions_;
  net::Client client_;
};

}  // namespace vessa::local_custom_config::front_proxy
