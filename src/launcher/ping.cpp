#include <chrono>

#include "launcher/launcher.hpp"
#include "net/net.hpp"

namespace vessa::launcher {

PingResult ping_front(const std::string& url) {
  net::ClientOptions options;
  // Only the time-out is the probe's own; redirects are followed as the client does by default.
  options.total_timeout = std::chrono::seconds(5);
  net::Client client(options);
  auto response = client.get(url);
  // The body is never read: the answer's status is all the page asks about.
  if (response && response->status() >= 200 && response->status() <= 299) {
    return {true, url};
  }
  return {};
}

}  // namespace vessa::launcher
