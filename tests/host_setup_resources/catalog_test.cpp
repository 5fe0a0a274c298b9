// What host setup fetches for each host, and the rules an entry must pass before any download.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "host_setup_resources/catalog.hpp"
#include "host_setup_resources/world.hpp"
#include "resource_io/url_policy.hpp"

namespace vessa::host_setup_resources {
namespace {

using test_world::Json;
using test_world::World;

// A URL that passes the policy, so rows that vary the id or the version can fail for no other
// reason.
constexpr const char* kUrl = "https://cdn.kestro.example/x.zip";
constexpr const char* kMetadataInvalid = "Adobe Host Setup resource metadata is invalid";

// Flattens a result into one line, so a table can compare errors and entries alike. The size and
// digest are added only when the entry carries a promise, for example
// "max|<url>|1|536870912:<digest>"; a dropped promise shows as a missing last part.
std::string outcome(const Result<NativeHostResource>& r) {
  if (!r) return "error: " + r.error();
  std::string out = r->id + "|" + r->url + "|" + r->version;
  if (r->expected) out += "|" + std::to_string(r->expected->size) + ":" + r->expected->sha256;
  return out;
}

// The accepted ids consist of letters, digits, dots, hyphens and underscores, up to 256
// characters. Surrounding blanks of a version are trimmed, Unicode ones such as U+00A0 and U+3000
// included, while a control character is refused even at the end.
TEST(Catalog, BoundedResourceLimits) {
  struct Row {
    std::string id, url, version, want;
  };
  const std::string id256(256, 'a');
  // 1 + 126 + 1 = 128 characters, the longest version accepted. The limit applies before trimming:
  // one more blank makes 129 and is refused, although the trimmed text would still be 126 long.
  const std::string v128 = " " + std::string(126, '1') + " ";
  const std::vector<Row> rows = {
      {id256, kUrl, "1.0", id256 + "|" + kUrl + "|1.0"},
      {"A-z_0.9", kUrl, "\u00a0 1.2.3\u3000", std::string("A-z_0.9|") + kUrl + "|1.2.3"},
      {std::string(257, 'a'), kUrl, "1", std::string("error: ") + kMetadataInvalid},
      {"", kUrl, "1", std::string("error: ") + kMetadataInvalid},
      {"a/b", kUrl, "1", std::string("error: ") + kMetadataInvalid},
      {"a b", kUrl, "1", std::string("error: ") + kMetadataInvalid},
      {"a", kUrl, v128, std::string("a|") + kUrl + "|" + std::string(126, '1')},
      {"a", kUrl, v128 + " ", std::string("error: ") + kMetadataInvalid},  // 129 before trimming
      {"a", kUrl, "   ", std::string("error: ") + kMetadataInvalid},
      {"a", kUrl, "1\t2", std::string("error: ") + kMetadataInvalid},
      {"a", kUrl, "1\u0085", std::string("error: ") + kMetadataInvalid},  // C1 control
      {"a", "http://cdn.kestro.example/x.zip", "1",
       "error: " + std::string(resource_io::kUrlPackagedHttps)},
      {"a", "https://127.0.0.1/x.zip", "1",
       "error: resource URL cannot target a local or private address"},
  };
  // The message shows the first eight characters of the id, as some ids here are over 250 long.
  for (const auto& row : rows) {
    EXPECT_EQ(outcome(catalog::bounded_resource(row.id, row.url, row.version)), row.want)
        << row.id.substr(0, 8) << " " << row.version;
  }
}

// A lookup settles on the first element that matches and reports that element's fault, even when a
// later match is complete. An unusable size or digest is no such fault: the entry is still
// returned, without its promise.
TEST(Catalog, LookupsTakeTheFirstMatchOnly) {
  // Upper-case hex digits are accepted and come back unchanged, as the expected strings use this
  // same text.
  const std::string sha(64, 'A');
  // Gives each braced list a Json parameter to convert to, so it becomes one object before it
  // enters the vector.
  auto el = [](Json fields) { return fields; };
  // An element of tool `tool` whose metadata promises `size` bytes of digest `digest`.
  auto promising = [](const char* id, const char* tool, std::uint64_t size,
                      const std::string& digest) {
    return Json{{"id", id},
                {"url", kUrl},
                {"version", "1"},
                {"metadata", {{"toolId", tool}, {"size", size}, {"sha256", digest}}}};
  };
  // The order matters, since the first match wins. The leading number is no object and must be
  // passed over by the lookups. The sizes 0 and 536,870,913 lie just outside the accepted range of
  // 1 to 536,870,912 bytes, and "abc" is too short for a digest. For id-missing the complete entry
  // stands before the one whose id is a number, so the lookup succeeds.
  const std::vector<Json> list = {
      Json(1),
      el({{"id", "first"}, {"version", "1"}}),  // no url: its error wins over the next one
      el({{"id", "first"}, {"url", kUrl}, {"version", "2"}}),
      el({{"id", "novers"}, {"url", kUrl}, {"version", 3}}),
      el({{"id", 5}, {"url", kUrl}, {"version", "1"}}),
      el({{"url", kUrl},
          {"version", "1"},
          {"metadata", {{"toolId", "ffmpeg"}, {"platform", "darwin"}, {"arch", "arm64"}}}}),
      el({{"id", "ff-x64"},
          {"url", kUrl},
          {"version", " 6 "},
          {"metadata",
           {{"toolId", "ffmpeg"},
            {"platform", "darwin"},
            {"arch", "x64"},
            {"size", 10},
            {"sha256", sha}}}}),
      promising("sized", "big", 536870913, sha),
      promising("zero", "zero", 0, sha),
      promising("short", "short", 1, "abc"),
      promising("max", "max", 536870912, sha),
      el({{"id", "noid"},
          {"url", kUrl},
          {"version", "1"},
          {"metadata", {{"toolId", "id-missing"}}}}),
      el({{"id", 7}, {"url", kUrl}, {"version", "1"}, {"metadata", {{"toolId", "id-missing"}}}}),
  };
  const std::string u = kUrl;
  struct Row {
    std::string label;
    Result<NativeHostResource> got;
    std::string want;
  };
  const std::optional<catalog::ToolFilter> x64 = catalog::ToolFilter{"darwin", "x64"};
  // The lookups run while this table is built. Without a filter, ffmpeg stops at the arm64 entry
  // and fails on its missing id; with darwin and x64 it passes that entry by and trims " 6 " to
  // "6". The filter compares whole names, so "arm" does not match "arm64".
  const std::vector<Row> rows = {
      {"first id", catalog::resource_for_id(list, "first"),
       "error: first resource URL is unavailable"},
      {"version type", catalog::resource_for_id(list, "novers"),
       "error: novers resource version is unavailable"},
      {"absent id", catalog::resource_for_id(list, "none"),
       "error: none resource is unavailable for this platform"},
      {"empty list", catalog::resource_for_id({}, "none"),
       "error: none resource is unavailable for this platform"},
      // The arm64 entry without an id is skipped by the filter; the x64 one carries its promise.
      {"filtered", catalog::resource_for_tool(list, "ffmpeg", x64), "ff-x64|" + u + "|6|10:" + sha},
      {"unfiltered", catalog::resource_for_tool(list, "ffmpeg", std::nullopt),
       "error: ffmpeg resource id is unavailable"},
      {"other arch",
       catalog::resource_for_tool(list, "ffmpeg", catalog::ToolFilter{"darwin", "arm"}),
       "error: ffmpeg resource is unavailable for this platform"},
      {"size too big", catalog::resource_for_tool(list, "big", std::nullopt), "sized|" + u + "|1"},
      {"size zero", catalog::resource_for_tool(list, "zero", std::nullopt), "zero|" + u + "|1"},
      {"digest short", catalog::resource_for_tool(list, "short", std::nullopt),
       "short|" + u + "|1"},
      {"size max", catalog::resource_for_tool(list, "max", std::nullopt),
       "max|" + u + "|1|536870912:" + sha},
      {"tool id", catalog::resource_for_tool(list, "id-missing", std::nullopt), "noid|" + u + "|1"},
      {"no tool", catalog::resource_for_tool({}, "ffprobe", std::nullopt),
       "error: ffprobe resource is unavailable for this platform"},
  };
  for (const auto& row : rows) EXPECT_EQ(outcome(row.got), row.want) << row.label;
}

TEST(Catalog, PremiereEntryComesFromTheEnvironmentOnly) {
  base::env::ScopedOverride env;
  struct Row {
    std::optional<std::string> url, version;
    std::string want;
  };
  // Text that is not valid UTF-8, here a lone 0xFF byte, gets the same answer as an unset
  // variable. An entry that passes has the fixed id ppro-main-manager and a trimmed version.
  const std::vector<Row> rows = {
      {std::nullopt, "1", "error: Premiere Pro extension resource is unavailable"},
      {std::string("https://cdn.kestro.example/\xff"), "1",
       "error: Premiere Pro extension resource is unavailable"},
      {std::string(kUrl), std::nullopt, "error: Premiere Pro extension version is unavailable"},
      {std::string(kUrl), std::string("1\xff"),
       "error: Premiere Pro extension version is unavailable"},
      {std::string("http://cdn.kestro.example/m.zip"), "1",
       "error: " + std::string(resource_io::kUrlPackagedHttps)},
      {std::string(kUrl), " 3.1.0 ", std::string("ppro-main-manager|") + kUrl + "|3.1.0"},
  };
  env.set("VESSA_PACKAGED", "0");  // a development build still demands HTTPS here
  for (const auto& row : rows) {
    // Both variables are set in every row, and nullopt unsets one, so no value carries over from
    // the row before.
    env.set("PPRO_DOWNLOAD_URL", row.url).set("PPRO_EXTENSION_VERSION", row.version);
    EXPECT_EQ(outcome(catalog::ppro_resource()), row.want) << row.url.value_or("<unset>");
  }
}

// Walks one document through its states: none active, the manager alone, both entries, the main
// extension alone. The test activates again after each edit, before it looks anything up.
TEST(Catalog, AfterEffectsEntriesFromTheActiveDocument) {
  World w;
  // Joins the entries in the order they come back, so the expected text also fixes that order:
  // manager first, then main extension.
  auto ids = [](const Result<std::vector<NativeHostResource>>& r) {
    if (!r) return "error: " + r.error();
    std::string out;
    for (const auto& e : *r) out += e.id + "@" + e.version + " ";
    return out;
  };
  EXPECT_EQ(ids(catalog::aeft_resources()),
            "error: Adobe Host Setup requires an active App Resource document");
  EXPECT_EQ(catalog::current_additional_resources().error(),
            "Adobe Host Setup requires an active App Resource document");
  // The two entries sit under different kinds of key: the manager under the adobe:aeft:darwin:
  // prefix, the main extension under app:resource:.
  w.slot("adobe:aeft:darwin:io.kestro.manager-aegp.macos-universal",
         "https://cdn.kestro.example/p.zip", "2.0");
  w.activate();
  // One entry alone is not enough: the call fails as a whole and names the missing id, instead of
  // returning the manager by itself.
  EXPECT_EQ(ids(catalog::aeft_resources()),
            "error: io.kestro.aeft.main.macos-universal resource is unavailable for this platform");
  w.slot("app:resource:io.kestro.aeft.main.macos-universal", "https://cdn.kestro.example/m.zip",
         "3.0");
  w.activate();
  EXPECT_EQ(ids(catalog::aeft_resources()),
            "io.kestro.manager-aegp.macos-universal@2.0 io.kestro.aeft.main.macos-universal@3.0 ");
  // The reverse case: with the manager gone, the main extension does not come back alone either.
  test::resources::slots(w.document)
      .erase("adobe:aeft:darwin:io.kestro.manager-aegp.macos-universal");
  w.activate();
  EXPECT_EQ(
      ids(catalog::aeft_resources()),
      "error: io.kestro.manager-aegp.macos-universal resource is unavailable for this platform");
}

TEST(Catalog, FlavourAndPluginLayout) {
  base::env::ScopedOverride env;
  // The value is trimmed and compared without regard to case, but must be the whole word: "prod"
  // does not count. Unset, unknown or invalid text means not production, which selects the staging
  // names.
  const std::vector<std::pair<std::optional<std::string>, bool>> flavours = {
      {std::nullopt, false},
      {std::string(" Production "), true},
      {std::string("PRODUCTION"), true},
      {std::string("prod"), false},
      {std::string("staging"), false},
      {std::string("production\xff"), false},
  };
  for (const auto& [value, want] : flavours) {
    env.set("CURRENT_ENV", value);
    EXPECT_EQ(aeft_layout::production_environment(), want) << value.value_or("<unset>");
  }
  // Puts the bundle and library names on one line with a blank between them, or the error in their
  // place.
  auto layout = [](std::string_view platform, bool production) {
    auto r = aeft_layout::aeft_artifact_layout(platform, production);
    return r ? r->plugin_bundle + " " + r->main_library : "error: " + r.error();
  };
  // The flavour shows in both names but differently: the bundle gains "Staging" outside production
  // and nothing within it, while the library always spells out its flavour. The platform decides
  // the endings, .plugin and .dylib or .aex and .dll.
  EXPECT_EQ(layout("darwin", true),
            "KestroAeftManager.plugin io.kestro.aeft.production.main.dylib");
  EXPECT_EQ(layout("darwin", false),
            "KestroAeftManagerStaging.plugin io.kestro.aeft.staging.main.dylib");
  EXPECT_EQ(layout("win32", true), "KestroAeftManager.aex io.kestro.aeft.production.main.dll");
  EXPECT_EQ(layout("win32", false), "KestroAeftManagerStaging.aex io.kestro.aeft.staging.main.dll");
  // Unlike the flavour, the platform name is matched with its case, so "Darwin" is unknown.
  EXPECT_EQ(layout("Darwin", true),
            "error: After Effects artifacts are unavailable for this platform");
}

}  // namespace
}  // namespace vessa::host_setup_resources
