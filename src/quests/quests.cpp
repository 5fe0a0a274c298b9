/*
 * Decides whether a page may report a named quest event and, if so, posts it to the configured
 * API. `report` drives everything as a chain of gates: the name must be in a fixed table, the page
 * path must show a tool listed for it, a stored token and an API address must exist, and the
 * address must pass the transport checks. The network is touched only after the last gate. Apart
 * from the constant table no state is kept between calls; token and environment are read afresh
 * each time.
 */
#include "quests/quests.hpp"

#include <chrono>
#include <map>

#include <fmt/format.h>

#include "base/env.hpp"
#include "base/strings.hpp"
#include "base/utf8.hpp"
#include "net/net.hpp"

namespace vessa::quests {
namespace {

using nlohmann::json;

// The maker's tools and the quest events each may report. Product data of the deployment: the
// rows change with the tools, the form (event name -> allowed tool identifiers) does not.
const std::map<std::string, std::vector<std::string>, std::less<>>& quest_table() {
  // Built on the first call and never changed, so the pointers `required_zerka_ids` hands out stay
  // valid between calls. `std::less<>` lets it search by string_view without building a string.
  static const std::map<std::string, std::vector<std::string>, std::less<>> table = {
      {"captioner_captions_generated", {"io.captioner.kestro"}},
      {"clipper_first_clip_exported", {"io.clipper.kestro"}},
      {"colorist_look_applied_first", {"io.colorist.kestro"}},
      {"framer_frame_layout_applied", {"io.framer.kestro"}},
      {"media_timeline_item_placed", {"io.clipper.kestro", "io.framer.kestro"}},
      {"mixer_audio_track_balanced", {"io.mixer.kestro"}},
      {"stacker_layers_stacked_first", {"io.stacker.kestro"}},
      {"tracker_motion_track_finished", {"io.tracker.kestro"}},
      {"tracker_object_pinned_first", {"io.tracker.kestro"}},
  };
  return table;
}

bool qualifies(std::string_view segment) {
  // Ten characters is the least that holds "io." and ".kestro" without sharing a dot: "io.kestro"
  // has nine and would otherwise match both ends. The floor also keeps `size() - 7` below from
  // wrapping around.
  if (segment.size() < 3 + 7 || segment == "io.kestro") return false;
  if (segment.substr(0, 3) != "io." || segment.substr(segment.size() - 7) != ".kestro") {
    return false;
  }
  for (char c : segment) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '.' || c == '_';
    if (!ok) return false;
  }
  return true;
}

// An unset variable, or a value such as "yes", counts as unpackaged, which lets `report` accept
// plain HTTP to a loopback host.
bool packaged() {
  auto value = base::env::get("VESSA_PACKAGED");
  return value && (*value == "1" || base::ascii_iequals(*value, "true"));
}

bool loopback_host(const url::Url& location) {
  switch (location.host_kind()) {
    case url::HostKind::ipv4: {
      auto address = url::parse_ipv4(location.hostname_view());
      return address && (*address >> 24) == 127;
    }
    case url::HostKind::ipv6:
      return location.hostname_view() == "[::1]";
    case url::HostKind::domain:
      // Exact match only; a name such as "app.localhost" is not loopback here, and no name is
      // resolved.
      return location.hostname_view() == "localhost";
    default:
      return false;
  }
}

}  // namespace

const std::vector<std::string>* required_zerka_ids(std::string_view name) {
  const auto& table = quest_table();
  auto it = table.find(name);
  return it == table.end() ? nullptr : &it->second;
}

std::optional<std::string> active_zerka_id(const url::Url& page) {
  std::string_view path = page.pathname_view();
  // Walks the path from its end. For "/a/io.clipper.kestro/edit", "edit" fails, the path shrinks
  // to "/a/io.clipper.kestro" and the next segment is returned. A trailing slash gives an empty
  // segment, which fails the length test and is skipped.
  while (!path.empty()) {
    auto slash = path.rfind('/');
    std::string_view segment = slash == std::string_view::npos ? path : path.substr(slash + 1);
    if (qualifies(segment)) return std::string(segment);
    if (slash == std::string_view::npos) break;
    path = path.substr(0, slash);
  }
  return std::nullopt;
}

std::optional<std::string> access_token(const StorageValue& storage) {
  auto stored = storage("common", "auth.token");
  if (!stored) return std::nullopt;
  json record;
  if (stored->is_string()) {
    // Exceptions are turned off for this parse, so malformed text comes back as a discarded value
    // and means no token.
    record = json::parse(stored->get<std::string>(), nullptr, false);
    if (record.is_discarded()) return std::nullopt;
  } else {
    record = std::move(*stored);
  }
  if (!record.is_object()) return std::nullopt;
  auto field = record.find("accessToken");
  if (field == record.end() || !field->is_string()) return std::nullopt;
  auto token = field->get<std::string>();
  if (token.empty() || token.size() > kMaxTokenBytes) return std::nullopt;
  return token;
}

Result<json> report(std::string_view raw_name, const Result<url::Url>& page,
                    const StorageValue& storage) {
  std::string name(base::strings::trim(raw_name));
  // Measured after trimming, so surrounding blanks don't count towards the limit. This also bounds
  // the name echoed in the errors below.
  if (name.empty() || name.size() > kMaxNameBytes) {
    return Error(std::string("quests.report requires a bounded non-empty event name"));
  }
  const auto* allowed = required_zerka_ids(name);
  if (allowed == nullptr)
    return Error(fmt::format("quests.report rejected unknown event {}", name));
  if (!page) return Error(page.error());
  auto active = active_zerka_id(*page);
  bool permitted = false;
  // A page without a qualifying segment leaves `active` empty, matches nothing and is refused like
  // a page of the wrong tool.
  for (const auto& id : *allowed) permitted = permitted || (active && *active == id);
  if (!permitted) {
    return Error(fmt::format("quests.report event {} is not allowed from this Zerka", name));
  }

  auto token = access_token(storage);
  // Without a token or a location nothing is sent; the page hears only the answer.
  if (!token) return json(nullptr);
  auto api = base::env::get("API_URL");
  if (!api) return json(nullptr);
  auto location = url::Url::parse(base::utf8::to_valid(*api));
  if (!location) return Error(fmt::format("invalid quest API URL: {}", location.error()));

  // The bearer token must never cross the network in the clear: plain HTTP only to this
  // machine, and only while developing.
  bool transport_ok =
      location->scheme_view() == "https" ||
      (!packaged() && location->scheme_view() == "http" && loopback_host(*location));
  // Credentials, a query or a fragment in the base address are refused, not dropped, since only
  // the path is rewritten below.
  if (!transport_ok || location->has_credentials() || location->query_view().has_value() ||
      location->fragment_view().has_value()) {
    return Error(std::string("quest API URL is not trusted"));
  }
  // Trailing slashes go first, so that "/base/" and "/base" both give "/base/v1/quests/events",
  // and "/" gives "/v1/quests/events".
  std::string path(location->pathname_view());
  while (!path.empty() && path.back() == '/') path.pop_back();
  location->set_pathname(path + "/v1/quests/events");

  net::ClientOptions options;
  options.connect_timeout = std::chrono::seconds(5);
  options.total_timeout = std::chrono::seconds(15);
  // Redirects are not followed, so the request with its token goes to the checked address alone.
  options.redirects = net::RedirectPolicy::none();
  net::Client client(options);
  net::Request request;
  request.method = net::Method::post;
  request.url = location->href();
  request.headers = {{"Authorization", "Bearer " + *token}, {"Content-Type", "application/json"}};
  request.body = json{{"name", name}, {"type", "custom_action"}}.dump();
  auto response = client.send(request);
  if (!response)
    return Error(fmt::format("quest event request failed: {}", response.error().message));
  int status = response->status();
  // Any 2xx counts as accepted and the response body is ignored; every other status becomes an
  // error.
  if (status >= 200 && status <= 299) return json(nullptr);
  return Error(fmt::format("quest event rejected ({})", response->status_line()));
}

}  // namespace vessa::quests
