#pragma once
// The Core API requests: the V3 document (official, or the assigned-key one with a bearer), the
// legacy updater document, and the version comparison that goes with the latter. Blocking; run
// them on a blocking worker. Each request builds its own client.
#include <compare>
#include <optional>
#include <string>
#include <string_view>

#include "net/net.hpp"
#include "resources/resources.hpp"
#include "url/url.hpp"

namespace vessa::resources::artifact {
// The body as JSON, refused above 2 MiB declared or read ("metadata response exceeds the 2 MiB
// limit"); the status is the caller's business.
ResourceResult<Json> bounded_json_response(net::Response& response);
}  // namespace vessa::resources::artifact

namespace vessa::resources::v3_fetch {

// "Core API URL is invalid: {}" / "Core API V3 origin must be clean HTTPS or development
// loopback HTTP".
ResourceResult<url::Url> validated_core_api_origin(std::string_view origin, bool packaged);

struct V3Request {
  std::string origin;
  std::string app_id;
  std::string runtime;
  std::string release_channel;
  std::string app_resource_channel;
  std::string path;
  std::optional<std::string> bearer;
  bool packaged = true;
};
// GET with no redirect followed, 3 s to connect, 15 s in all; the validated document.
ResourceResult<Json> fetch_app_resource_v3_request(const V3Request& request);

// The legacy updater request: nothing for 204, the bounded JSON body for 2xx. Path segments and
// the channel are percent-encoded; in a packaged build redirects are followed only to HTTPS.
ResourceResult<std::optional<Json>> fetch_update_v2(std::string_view endpoint,
                                                    std::string_view app_id,
                                                    std::string_view platform,
                                                    std::string_view version,
                                                    std::string_view channel, bool packaged);

// Semantic-version precedence when both parse, else byte order.
std::strong_ordering compare_versions(std::string_view left, std::string_view right);

}  // namespace vessa::resources::v3_fetch
