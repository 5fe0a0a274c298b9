/*
 * Keeps the process-wide build settings behind one mutex and supplies the text, Node.js version
 * and native-service manifest checks used with them. The settings start from compiled constants on
 * first use; readers get a copy made under the lock and writers replace the whole value, so a
 * reader sees one complete set. The text helpers that look for white space or control characters
 * share one UTF-8 decoder, and the manifest rules combine trimming with the signature module's
 * version parser. Failures travel as ResourceError values, except for an unusable pinned Node.js
 * version, which throws.
 */
#include "resources/resources.hpp"

#include <mutex>
#include <stdexcept>

#include <fmt/format.h>

#include "build_config/build_config.hpp"
#include "resources/signature.hpp"

namespace vessa::resources {
namespace {

#include "resources_settings.inc"

// Two digits make one byte, the first being the high half: "4f" gives 4 * 16 + 15 = 79. An odd
// length or a non-hex character yields an empty string, never the bytes decoded so far.
std::string hex_to_bytes(std::string_view hex) {
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  if (hex.size() % 2 != 0) return {};
  std::string out;
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    int hi = nibble(hex[i]);
    int lo = nibble(hex[i + 1]);
    if (hi < 0 || lo < 0) return {};
    out.push_back(static_cast<char>(hi * 16 + lo));
  }
  return out;
}

// A function-local static is built on first use, so the mutex is ready even if a static
// initialiser elsewhere asks for settings.
std::mutex& settings_lock() {
  static std::mutex m;
  return m;
}
// Returns a reference to the shared value, so the caller must hold settings_lock() for as long as
// it uses it.
Settings& settings_slot() {
  static Settings s = compiled_settings();
  return s;
}

// Decodes one UTF-8 sequence at `i`; answers the code point and its length, or (0xFFFD, 1) for
// a malformed byte so callers never loop forever.
std::pair<char32_t, std::size_t> decode_at(std::string_view s, std::size_t i) {
  auto b = static_cast<unsigned char>(s[i]);
  if (b < 0x80) return {b, 1};
  std::size_t len = (b >= 0xF0) ? 4 : (b >= 0xE0) ? 3 : (b >= 0xC0) ? 2 : 0;
  if (len == 0 || i + len > s.size()) return {0xFFFD, 1};
  // The shift leaves just the payload bits of the lead byte: 0x1F, 0x0F or 0x07 for lengths 2, 3
  // and 4. For the bytes C2 A0 this gives 2, and the loop then makes (2 << 6) | 0x20 = 0xA0.
  char32_t cp = b & (0x7F >> len);
  for (std::size_t k = 1; k < len; ++k) {
    auto c = static_cast<unsigned char>(s[i + k]);
    if ((c & 0xC0) != 0x80) return {0xFFFD, 1};
    cp = (cp << 6) | (c & 0x3F);
  }
  return {cp, len};
}

// Takes a decoded code point, not a byte: 0x85 and 0xA0 also occur as continuation bytes inside
// other characters, and testing raw bytes would split those.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// The start offsets of every code point, for trimming from the end.
std::vector<std::pair<std::size_t, char32_t>> code_points(std::string_view s) {
  std::vector<std::pair<std::size_t, char32_t>> out;
  for (std::size_t i = 0; i < s.size();) {
    auto [cp, len] = decode_at(s, i);
    out.emplace_back(i, cp);
    i += len;
  }
  return out;
}

bool blank(std::string_view s) {
  return trim_white_space(s).empty();
}

}  // namespace

std::string ResourceError::message() const {
  // There is no default case, so a compiler can warn when a new Kind lacks its text; the return
  // after the switch serves a value outside the enumerators.
  switch (kind) {
    case Kind::manifest:
      return fmt::format("invalid resource manifest: {}", text);
    case Kind::io:
      return fmt::format("resource I/O error: {}", text);
    case Kind::checksum_mismatch:
      return fmt::format("resource checksum mismatch: expected {}, got {}", text, actual);
    case Kind::signature:
      return fmt::format("resource signature error: {}", text);
  }
  return text;
}

Settings compiled_settings() {
  Settings s;
  s.core_api_origin = std::string(kCoreApiOrigin);
  auto app_id = build_config::compiled_value("APP_ID");
  // A missing APP_ID becomes an empty string, while a missing FRONT_URL stays an absent optional,
  // so a reader can tell it from an empty one.
  s.app_id = app_id ? std::string(*app_id) : std::string();
  auto front = build_config::compiled_value("FRONT_URL");
  if (front) s.compiled_front_url = std::string(*front);
  // A malformed constant turns into an empty key here without an error; verify_signed_document
  // then refuses it by its 32-byte length check.
  s.signing_public_key = hex_to_bytes(kSigningPublicKeyHex);
  s.native_implementation = std::string(kNativeImplementation);
  s.node_runtime_version_text = std::string(kNodeRuntimeVersionText);
  s.app_version = std::string(build_config::app_version());
  return s;
}

// Copies under the lock, so the result stays valid and unchanged when another thread calls
// set_settings.
Settings settings() {
  std::lock_guard g(settings_lock());
  return settings_slot();
}

void set_settings(Settings replacement) {
  std::lock_guard g(settings_lock());
  settings_slot() = std::move(replacement);
}

// The current settings are saved before the replacement goes in. Saving and replacing take the
// lock separately, so scopes must nest and not overlap between threads, or a destructor would
// restore the wrong value.
ScopedSettings::ScopedSettings(Settings replacement) : saved_(settings()) {
  set_settings(std::move(replacement));
}
ScopedSettings::~ScopedSettings() {
  set_settings(std::move(saved_));
}

// ---- text helpers ----

std::string_view trim_white_space(std::string_view text) {
  auto points = code_points(text);
  std::size_t first = 0;
  while (first < points.size() && is_white_space(points[first].second)) ++first;
  if (first == points.size()) return {};
  std::size_t last = points.size();
  while (last > first && is_white_space(points[last - 1].second)) --last;
  std::size_t begin = points[first].first;
  // The end is where the first trimmed trailing character starts, which keeps a multi-byte last
  // character whole. For " a " the kept range is points 1 to 2, hence bytes 1 to 2. The result is
  // a view into the caller's text.
  std::size_t end = last < points.size() ? points[last].first : text.size();
  return text.substr(begin, end - begin);
}

bool contains_white_space(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    auto [cp, len] = decode_at(text, i);
    if (is_white_space(cp)) return true;
    i += len;
  }
  return false;
}

bool non_blank_trimmed(std::string_view text) {
  // Trimming only cuts at the ends, so equal sizes mean equal text. Text made of white space alone
  // trims to size 0 and fails.
  return !text.empty() && trim_white_space(text).size() == text.size();
}

bool has_control_character(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    auto [cp, len] = decode_at(text, i);
    if (cp <= 0x1F || (cp >= 0x7F && cp <= 0x9F)) return true;
    i += len;
  }
  return false;
}

bool is_hex64(std::string_view text, bool lowercase_only) {
  if (text.size() != 64) return false;
  for (char c : text) {
    bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') ||
              (!lowercase_only && c >= 'A' && c <= 'F');
    if (!ok) return false;
  }
  return true;
}

std::optional<std::uint64_t> as_unsigned(const Json& value) {
  // Unsigned values come first because the library also counts them as integers, and one above the
  // signed maximum would not survive the signed read below. Floating-point values such as 3.0 give
  // nothing.
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  if (value.is_number_integer() && value.get<std::int64_t>() >= 0) {
    return static_cast<std::uint64_t>(value.get<std::int64_t>());
  }
  return std::nullopt;
}

bool is_unsigned_equal(const Json& value, std::uint64_t expected) {
  auto v = as_unsigned(value);
  return v && *v == expected;
}

void PrintTo(const ResourceError& error, std::ostream* os) {
  *os << error.message();
}

// ---- Node.js versions ----

namespace {
// Trimming happens before the "v" is dropped, so white space after the "v" stays and fails the
// digit check.
std::string_view strip_one_v(std::string_view text) {
  text = trim_white_space(text);
  if (!text.empty() && text.front() == 'v') text.remove_prefix(1);
  return text;
}
bool three_digit_runs(std::string_view text) {
  int parts = 0;
  std::size_t start = 0;
  while (true) {
    std::size_t dot = text.find('.', start);
    std::string_view part =
        text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    // Catches a leading, doubled or trailing dot: "24.19." ends in an empty third part.
    if (part.empty()) return false;
    for (char c : part) {
      if (c < '0' || c > '9') return false;
    }
    ++parts;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return parts == 3;
}
}  // namespace

std::optional<std::string> normalize_node_runtime_version(std::string_view text) {
  auto rest = strip_one_v(text);
  if (!three_digit_runs(rest)) return std::nullopt;
  return std::string(rest);
}

std::optional<std::string> normalize_node_runtime_release_version(std::string_view text) {
  auto rest = strip_one_v(text);
  auto dash = rest.find('-');
  // Only one leading "v" is ever dropped: "vv24.19.0" is refused.
  if (dash == std::string_view::npos) {
    if (!three_digit_runs(rest)) return std::nullopt;
    return std::string(rest);
  }
  auto suffix = rest.substr(dash + 1);
  // The split is at the first dash, so any further dash lands in the suffix and fails the hex
  // test. "24.19.0-1a2b3c4" passes and keeps its suffix.
  if (suffix.size() != 7) return std::nullopt;
  for (char c : suffix) {
    bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return std::nullopt;
  }
  if (!three_digit_runs(rest.substr(0, dash))) return std::nullopt;
  return std::string(rest);
}

std::string required_node_runtime_version() {
  auto normalised = normalize_node_runtime_version(settings().node_runtime_version_text);
  if (!normalised) throw std::logic_error(".nvmrc must contain an exact Node.js version");
  return *normalised;
}

// ---- ResourceManifest ----

ResourceStatus ResourceManifest::validate(bool packaged) const {
  if (schemaVersion != 1) return manifest_error("unsupported schemaVersion");
  if (service != "host-server" && service != "compute-router" && service != "node-sidecar") {
    return manifest_error("unsupported service");
  }
  const std::pair<const char*, const std::string*> required[] = {
      {"version", &version}, {"target", &target}, {"architecture", &architecture},
      {"url", &url},         {"keyId", &keyId},   {"minAppVersion", &minAppVersion}};
  for (const auto& [name, value] : required) {
    if (blank(*value)) return manifest_error(fmt::format("{} is required", name));
  }
  // Searching backwards from position 0 can match only at the start, which makes this a prefix
  // test; it is case-sensitive.
  if (packaged && url.rfind("https://", 0) != 0) {
    return manifest_error("packaged resources must use HTTPS");
  }
  if (size < 1 || !is_hex64(sha256, false)) return manifest_error("size and sha256 are invalid");
  // Only presence is tested here; whether the manifest can be relied on is answered by
  // verify_signature.
  if (blank(signature)) return manifest_error("signature is required");
  if (auto v = signature::parse_version(version); !v) return tl::unexpected(v.error());
  auto min = signature::parse_version(minAppVersion);
  if (!min) return tl::unexpected(min.error());
  if (maxAppVersion) {
    auto max = signature::parse_version(*maxAppVersion);
    if (!max) return tl::unexpected(max.error());
    // Equal bounds pass, which pins a resource to a single app version.
    if (*max < *min) {
      return manifest_error("maxAppVersion must be greater than or equal to minAppVersion");
    }
  }
  return {};
}

// Parses the bounds itself, so it does not depend on an earlier validate(). Versions compare by
// semantic rules: app 2.4.0-beta.1 ranks below a minimum of 2.4.0 and is refused.
ResourceStatus ResourceManifest::ensure_app_compatible(std::string_view app_version) const {
  auto app = signature::parse_version(app_version);
  if (!app) return tl::unexpected(app.error());
  auto min = signature::parse_version(minAppVersion);
  if (!min) return tl::unexpected(min.error());
  if (*app < *min) {
    return manifest_error(
        fmt::format("{} {} requires app version >= {}", service, version, minAppVersion));
  }
  if (!maxAppVersion) return {};
  auto max = signature::parse_version(*maxAppVersion);
  if (!max) return tl::unexpected(max.error());
  if (*app > *max) {
    return manifest_error(
        fmt::format("{} {} requires app version <= {}", service, version, *maxAppVersion));
  }
  return {};
}

// The answer comes from the document_verified mark alone, so code that sets the mark must have
// checked the source document first.
ResourceStatus ResourceManifest::verify_signature(std::string_view /*public_key*/) const {
  if (document_verified) return {};
  // No builder of this system makes an unmarked manifest; one that arrives anyway is refused
  // rather than trusted.
  return signature_error("resource manifest was not derived from a verified document");
}

Json ResourceManifest::to_json() const {
  Json j = Json::object();
  j["schemaVersion"] = schemaVersion;
  j["service"] = service;
  j["version"] = version;
  j["target"] = target;
  j["architecture"] = architecture;
  j["url"] = url;
  j["size"] = size;
  j["sha256"] = sha256;
  j["signature"] = signature;
  j["keyId"] = keyId;
  j["minAppVersion"] = minAppVersion;
  j["maxAppVersion"] = maxAppVersion ? Json(*maxAppVersion) : Json(nullptr);
  j["nodeSidecarVersion"] = nodeSidecarVersion ? Json(*nodeSidecarVersion) : Json(nullptr);
  return j;
}

Json manifests_to_json(const std::vector<ResourceManifest>& manifests) {
  Json out = Json::array();
  for (const auto& m : manifests) out.push_back(m.to_json());
  return out;
}

}  // namespace vessa::resources
