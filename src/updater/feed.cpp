/*
 * Turns an update feed response into data the updater can act on: the body into a feed with a
 * single checked asset, and the headers into a release identifier. Parsing goes from shape to
 * meaning: strict JSON, exact keys and types, then asset count, package type, checksums, version
 * and the shared asset validation. Each step returns at its first failure, so later steps can rely
 * on earlier ones. The functions keep no state between calls.
 */
#include "updater/feed.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "base/json.hpp"
#include "base/strings.hpp"
#include "semver/semver.hpp"
#include "updater/validation.hpp"

namespace vessa::updater::feed {
namespace uf = update_framework;
namespace json = base::json;
namespace {

// Must list the same keys that read_asset reads. A key read there but absent here would make every
// feed fail as having an unknown field.
const std::vector<std::string> kAssetKeys{"PackageId", "Version",       "Type",
                                          "FileName",  "SHA1",          "SHA256",
                                          "Size",      "NotesMarkdown", "NotesHTML"};

uf::Error json_failure(const std::string& text) {
  return uf::Error::json_error(text);
}

// Copies one JSON object into an asset, with every field required. Only presence, type and unknown
// keys are judged here; parse_velopack_feed judges the values.
uf::FrameworkResult<uf::Asset> read_asset(const json::Json& value) {
  json::RecordReader r(value, "struct StrictVelopackAsset");
  uf::Asset a;
  auto text = [&](std::string_view key, std::string& into) -> Status {
    auto v = r.required<std::string>(key);
    if (!v) return fail(v.error());
    into = std::move(*v);
    return ok();
  };
  // Pairs each key with the member it fills. The pointers refer to the local asset, and the listed
  // order decides which of several bad fields is reported.
  for (auto [key, into] : std::initializer_list<std::pair<std::string_view, std::string*>>{
           {"PackageId", &a.package_id},
           {"Version", &a.version},
           {"Type", &a.type},
           {"FileName", &a.file_name},
           {"SHA1", &a.sha1},
           {"SHA256", &a.sha256}}) {
    if (auto s = text(key, *into); !s) return uf::failure(json_failure(s.error()));
  }
  auto size = r.required<std::uint64_t>("Size");
  if (!size) return uf::failure(json_failure(size.error()));
  a.size = *size;
  if (auto s = text("NotesMarkdown", a.notes_markdown); !s)
    return uf::failure(json_failure(s.error()));
  if (auto s = text("NotesHTML", a.notes_html); !s) return uf::failure(json_failure(s.error()));
  if (auto s = r.refuse_unknown(kAssetKeys); !s) return uf::failure(json_failure(s.error()));
  return a;
}

// The exact length is part of the test: 40 digits spell the 20 bytes of a SHA-1, 64 the 32 bytes
// of a SHA-256. Either letter case passes if hex_value takes it.
bool hex_digits(std::string_view text, std::size_t count) {
  return text.size() == count &&
         std::all_of(text.begin(), text.end(), [](char c) { return base::hex_value(c) >= 0; });
}

bool is_release_id_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '_' || c == '-';
}

}  // namespace

uf::FrameworkResult<uf::Feed> parse_velopack_feed(std::string_view body) {
  // Repeated keys and trailing text are refused by the strict reader itself.
  auto document = json::parse_strict(body);
  if (!document) return uf::failure(json_failure(document.error()));
  json::RecordReader top(*document, "struct StrictVelopackFeedDocument");
  auto assets = top.required<json::Json>("Assets");
  if (!assets) return uf::failure(json_failure(assets.error()));
  if (auto s = top.refuse_unknown({"Assets"}); !s) return uf::failure(json_failure(s.error()));
  if (!assets->is_array())
    return uf::failure(
        json_failure("field `Assets`: " + json::invalid_type(*assets, "a sequence")));
  std::vector<uf::Asset> read;
  for (const auto& item : *assets) {
    auto asset = read_asset(item);
    if (!asset) return uf::failure(asset.error());
    read.push_back(std::move(*asset));
  }
  // Counted after all entries were read, so a malformed second asset is reported as a JSON error
  // and not as a wrong count. Past this point front() is valid.
  if (read.size() != 1)
    return uf::failure(
        uf::Error::plain("Kestro Core Velopack feed must contain exactly one asset"));
  uf::Asset& asset = read.front();
  // Both checksums must be well formed, even though the download later compares only one of them.
  if (asset.type != "Full" || !hex_digits(asset.sha1, 40) || !hex_digits(asset.sha256, 64))
    return uf::failure(
        uf::Error::plain("Kestro Core Velopack feed must contain one checksummed Full asset"));
  if (auto version = semver::Version::parse(asset.version); !version)
    return uf::failure(uf::Error::plain(
        fmt::format("Velopack feed contains an invalid version: {}", version.error())));
  if (auto valid = validation::validate_velopack_asset(asset); !valid)
    return uf::failure(valid.error());
  uf::Feed feed;
  // The asset is moved out of the local list, so the reference to it must not be read after this.
  feed.assets.push_back(std::move(asset));
  return feed;
}

// Matches the header name without regard to case and counts every occurrence, but keeps only the
// first for the checks below.
uf::FrameworkResult<std::string> release_id_from_headers(const std::vector<net::Header>& headers) {
  const net::Header* first = nullptr;
  std::size_t count = 0;
  for (const auto& h : headers) {
    if (!base::ascii_iequals(h.name, kReleaseIdHeader)) continue;
    if (first == nullptr) first = &h;
    ++count;
  }
  if (first == nullptr)
    return uf::failure(
        uf::Error::plain(fmt::format("Velopack feed is missing {}", kReleaseIdHeader)));
  const std::string& value = first->value;
  // Bytes of 128 and above fail whether char is signed or not: they are negative in one case and
  // above 126 in the other. This test comes before the count, so a non-ASCII first value is
  // reported even when the header is repeated.
  if (!std::all_of(value.begin(), value.end(),
                   [](char c) { return c == '\t' || (c >= 32 && c <= 126); }))
    return uf::failure(uf::Error::plain("Velopack release identifier is not ASCII"));
  if (count > 1)
    return uf::failure(uf::Error::plain("Velopack feed contains multiple release identifiers"));
  // 160 characters still pass. Spaces and tabs, let through by the test above, are refused here
  // because the value becomes a path segment of the package URL.
  if (value.empty() || value.size() > 160 ||
      !std::all_of(value.begin(), value.end(), is_release_id_char))
    return uf::failure(uf::Error::plain("Velopack feed contains an invalid release identifier"));
  return value;
}

}  // namespace vessa::updater::feed
