#include <fmt/format.h>

#include "net/net.hpp"
#include "observability/sentry_native/sentry_native.hpp"

namespace vessa::observability::sentry_native {
namespace {

// Posts each envelope to the DSN's envelope endpoint. TLS, its trust store and any extra CA are
// the process-wide HTTP client's; no proxy is used.
class HttpTransport : public Transport {
 public:
  HttpTransport(const Dsn& dsn, const HttpTransportSettings& settings)
      : url_(dsn.envelope_url()),
        auth_(dsn.auth_header()),
        client_(net::ClientOptions{.connect_timeout = settings.timeout,
                                   .total_timeout = settings.timeout,
                                   .redirects = net::RedirectPolicy::none()}) {}

  Status send(const std::string& envelope) override {
    net::Request request;
    request.method = net::Method::post;
    request.url = url_;
    request.headers = {{"Content-Type", "application/x-sentry-envelope"}, {"X-Sentry-Auth", auth_}};
    request.body = envelope;
    auto response = client_.send(request);
    if (!response) return fail(response.error().message);
    (void)response->read_at_most(4096);
    if (response->status() < 200 || response->status() > 299)
      return fail(fmt::format("the service answered {}", response->status_line()));
    return ok();
  }

 private:
  std::string url_, auth_;
  net::Client client_;
};

}  // namespace

std::unique_ptr<Transport> make_http_transport(const Dsn& dsn,
                                               const HttpTransportSettings& settings) {
  return std::make_unique<HttpTransport>(dsn, settings);
}

std::optional<ClientGuard> init_sentry() {
  return init_sentry_with(compiled_settings(),
                          [](const Dsn& dsn) { return make_http_transport(dsn, {}); });
}

}  // namespace vessa::observability::sentry_native
