// What the updater accepts: feed names, Core API origins, package assets, offered updates, the
// strict feed document and the release identifier header.
#include <gtest/gtest.h>

#include "base/env.hpp"
#include "updater/feed.hpp"
#include "updater/feed_runtime.hpp"
#include "updater/validation.hpp"

namespace vessa::updater {
namespace {

namespace uf = update_framework;
using validation::Checksum;

// Both digests have only the right shape, 40 and 64 hexadecimal digits, and belong to no package.
// The rules tested here read a checksum as text and hash no file.
const std::string kSha1(40, 'a');
const std::string kSha256(64, 'b');

// The baseline passes the asset rules, so a test can damage one field and know which one caused
// the answer. The file name recurs in the expected error texts and the package ID in the identity
// test, so a change here has to be made there too.
uf::Asset good_asset() {
  uf::Asset a;
  a.package_id = "io.kestro.vessa";
  a.version = "2.5.0";
  a.type = "Full";
  a.file_name = "Kestro-2.5.0-full.nupkg";
  a.sha1 = kSha1;
  a.sha256 = kSha256;
  a.size = 100;
  return a;
}

TEST(FeedRuntimeRules, NativeTargetsMapToFeedsAndFeedsToChannels) {
  // One row type serves both tables. In the first, target is a native target and the answer a
  // feed; in the second, target holds a feed name and the answer is a channel.
  struct Row {
    FeedRuntime runtime;
    const char* target;
    const char* feed_or_error;
  };
  // Target names are matched with case, and the unsupported message repeats the name as given.
  // windows-arm64 has a feed for Vessa, while Electron refuses it with a message of its own.
  const Row targets[] = {
      {FeedRuntime::Vessa, "macos-x64", "osx-x64"},
      {FeedRuntime::Vessa, "macos-arm64", "osx-arm64"},
      {FeedRuntime::Vessa, "windows-x64", "win-x64"},
      {FeedRuntime::Vessa, "windows-arm64", "win-arm64"},
      {FeedRuntime::Vessa, "MacOS-x64", "unsupported Vessa Velopack target: MacOS-x64"},
      {FeedRuntime::Electron, "macos-x64", "osx-x64"},
      {FeedRuntime::Electron, "windows-x64", "win-x64"},
      {FeedRuntime::Electron, "windows-arm64",
       "Electron handover unavailable: no signed win-arm64 publication"},
      {FeedRuntime::Electron, "linux-x64", "unsupported Electron Velopack target: linux-x64"},
  };
  for (const auto& row : targets) {
    auto feed = feed_for_native_target(row.runtime, row.target);
    // Value and error are folded into one string so a row can expect either. No error text equals
    // a feed name, so a wrong success cannot pass for an expected failure.
    EXPECT_EQ(feed ? *feed : feed.error(), row.feed_or_error) << row.target;
  }
  // Vessa has one channel whatever the feed is called, as the row with "anything" shows. Electron
  // keeps the two macOS names and folds both Windows feeds into "win", even win-arm64, whose
  // target the first table refuses.
  const Row channels[] = {
      {FeedRuntime::Vessa, "osx-x64", "vessa"},
      {FeedRuntime::Vessa, "anything", "vessa"},
      {FeedRuntime::Electron, "osx-x64", "osx-x64"},
      {FeedRuntime::Electron, "osx-arm64", "osx-arm64"},
      {FeedRuntime::Electron, "win-x64", "win"},
      {FeedRuntime::Electron, "win-arm64", "win"},
      {FeedRuntime::Electron, "linux", "unsupported Electron Velopack feed: linux"},
  };
  for (const auto& row : channels) {
    auto channel = technical_channel(row.runtime, row.target);
    EXPECT_EQ(channel ? *channel : channel.error(), row.feed_or_error) << row.target;
  }
}

TEST(OriginRule, BareOriginsOnlyWithTheSchemeTheCallerRequires) {
  // One text covers credentials, path, query and fragment, and also URLs such as mailto that
  // cannot form an origin.
  const std::string shape =
      "Kestro Core API origin must be an absolute origin without credentials, path, query or "
      "fragment";
  struct Row {
    const char* origin;
    bool https_required;
    std::string answer;  // the href, or the error
  };
  // Outer blanks and trailing slashes are tolerated, and href ends in a single slash, so the
  // second row gives the same answer as the first. The shape is judged before the scheme: foo
  // fails for its empty path and never reaches the HTTP(S) message, which ftp and wss get because
  // their parsed path is one slash.
  const Row rows[] = {
      {"https://core.kestro.example", true, "https://core.kestro.example/"},
      {"  https://core.kestro.example///  ", true, "https://core.kestro.example/"},
      {"https://core.kestro.example:8443", true, "https://core.kestro.example:8443/"},
      {"http://core.kestro.example", false, "http://core.kestro.example/"},
      {"http://core.kestro.example", true,
       "packaged Velopack updates require an HTTPS Core API origin"},
      {"https://core.kestro.example/api", true, shape},
      {"https://user@core.kestro.example", true, shape},
      {"https://u:p@core.kestro.example", true, shape},
      {"https://core.kestro.example?x=1", true, shape},
      {"https://core.kestro.example#f", true, shape},
      {"mailto:someone", false, shape},
      {"ftp://core.kestro.example", false, "Kestro Core API origin must use HTTP(S)"},
      {"foo://core.kestro.example", false, shape},  // a non-special URL has an empty path
      {"wss://core.kestro.example", false, "Kestro Core API origin must use HTTP(S)"},
  };
  for (const auto& row : rows) {
    auto url = validation::validate_core_api_origin(row.origin, row.https_required);
    EXPECT_EQ(url ? url->href() : url.error(), row.answer) << row.origin;
  }
  auto bad = validation::validate_core_api_origin("not a url", false);
  ASSERT_FALSE(bad);
  // rfind with position 0 is a starts-with test; the words after this prefix are not pinned.
  EXPECT_EQ(bad.error().rfind("Kestro Core API origin is invalid: ", 0), 0u) << bad.error();
}

TEST(FeedNameRule, OnlyTheFourPublishedFeeds) {
  for (const char* name : {"osx-x64", "osx-arm64", "win-x64", "win-arm64"})
    EXPECT_TRUE(validation::validate_velopack_feed_name(name)) << name;
  // The match is exact: a capital letter, a trailing blank or an empty name is refused. The name
  // is appended unchanged, so for the empty one the message ends in the blank after the colon.
  for (const char* name : {"OSX-x64", "linux-x64", "", "osx-x64 "}) {
    auto s = validation::validate_velopack_feed_name(name);
    ASSERT_FALSE(s) << name;
    EXPECT_EQ(s.error(), std::string("unsupported Velopack feed: ") + name);
  }
}

TEST(AssetRule, FileNameSizeAndChecksumChoice) {
  const std::string unsafe = "Velopack feed contains an unsafe package file name";
  struct Row {
    const char* what;
    std::function<void(uf::Asset&)> change;
    std::string answer;  // "sha256", "sha1", or the error
  };
  // The name limit counts the suffix: 234 characters plus the 6 of .nupkg make 240 and pass, 235
  // make 241 and fail. A size must lie between 1 and 2,147,483,648 bytes, both included. A
  // malformed SHA-256 is an error even beside a good SHA-1; only an empty one lets the choice fall
  // to SHA-1, so a damaged digest is not quietly replaced by the weaker kind.
  const Row rows[] = {
      {"good", [](uf::Asset&) {}, "sha256"},
      {"upper-case suffix", [](uf::Asset& a) { a.file_name = "K.NUPKG"; }, "sha256"},
      {"240 bytes", [](uf::Asset& a) { a.file_name = std::string(234, 'k') + ".nupkg"; }, "sha256"},
      {"241 bytes", [](uf::Asset& a) { a.file_name = std::string(235, 'k') + ".nupkg"; }, unsafe},
      {"slash", [](uf::Asset& a) { a.file_name = "a/b.nupkg"; }, unsafe},
      {"blank", [](uf::Asset& a) { a.file_name = "a b.nupkg"; }, unsafe},
      {"other suffix", [](uf::Asset& a) { a.file_name = "a.zip"; }, unsafe},
      {"empty", [](uf::Asset& a) { a.file_name = ""; }, unsafe},
      {"2 GiB", [](uf::Asset& a) { a.size = 2'147'483'648; }, "sha256"},
      {"size 0", [](uf::Asset& a) { a.size = 0; },
       "Velopack feed contains an invalid package size for Kestro-2.5.0-full.nupkg"},
      {"2 GiB + 1", [](uf::Asset& a) { a.size = 2'147'483'649; },
       "Velopack feed contains an invalid package size for Kestro-2.5.0-full.nupkg"},
      {"63-digit SHA256 beside a good SHA1", [](uf::Asset& a) { a.sha256 = std::string(63, 'b'); },
       "Velopack feed contains an invalid SHA-256 checksum for Kestro-2.5.0-full.nupkg"},
      {"upper-case SHA256", [](uf::Asset& a) { a.sha256 = std::string(64, 'B'); }, "sha256"},
      {"empty SHA256, good SHA1", [](uf::Asset& a) { a.sha256.clear(); }, "sha1"},
      {"empty SHA256, bad SHA1",
       [](uf::Asset& a) {
         a.sha256.clear();
         a.sha1 = "zz";
       },
       "Velopack feed contains an invalid SHA-1 checksum for Kestro-2.5.0-full.nupkg"},
  };
  for (const auto& row : rows) {
    // A new asset for each row keeps one row's damage out of the next.
    auto asset = good_asset();
    row.change(asset);
    auto choice = validation::validate_velopack_asset(asset);
    std::string got =
        choice ? (*choice == Checksum::sha256 ? "sha256" : "sha1") : choice.error().display();
    EXPECT_EQ(got, row.answer) << row.what;
  }
}

TEST(UpdateRules, OneFullPackageOfThisProduct) {
  uf::UpdateDescription update;
  update.target_full_release = good_asset();
  // The baseline says "Full". This rule ignores case, unlike the strict feed document below, which
  // refuses "full".
  update.target_full_release.type = "full";
  EXPECT_TRUE(validation::validate_velopack_update(update)) << "Type compares without case";

  // Works on a copy of the update that passed just above, so each call carries a single change and
  // a delta pushed in one call is gone in the next.
  auto with = [&](auto change) {
    auto u = update;
    change(u);
    auto r = validation::validate_velopack_update(u);
    return r ? std::string("ok") : r.error().display();
  };
  EXPECT_EQ(with([](auto& u) { u.target_full_release.type = "Delta"; }),
            "Velopack feed target must be a full package");
  // The target is still a valid full package here; a base release or a delta beside it is enough
  // for a refusal.
  EXPECT_EQ(with([](auto& u) { u.base_release = good_asset(); }),
            "Kestro Core Velopack updates must use a full package only");
  EXPECT_EQ(with([](auto& u) { u.deltas_to_target.push_back(good_asset()); }),
            "Kestro Core Velopack updates must use a full package only");
  EXPECT_EQ(with([](auto& u) { u.target_full_release.size = 0; }),
            "Velopack feed contains an invalid package size for Kestro-2.5.0-full.nupkg");

  // The asset's ID stays the same and only the installed ID varies. Blank text counts as empty,
  // but any other ID is compared untrimmed, so the trailing blank in the third call is a mismatch.
  auto identity = [](const char* installed) {
    auto r = validation::validate_velopack_update_identity(good_asset(), installed);
    return r ? std::string("ok") : r.error().display();
  };
  EXPECT_EQ(identity("io.kestro.vessa"), "ok");
  EXPECT_EQ(identity("  \t"), "installed Velopack package ID is empty");
  EXPECT_EQ(identity("io.kestro.vessa "),
            "Velopack asset Kestro-2.5.0-full.nupkg does not match the installed package identity");
  EXPECT_EQ(identity("io.kestro.other"),
            "Velopack asset Kestro-2.5.0-full.nupkg does not match the installed package identity");
}

TEST(PackagedRule, TrueOrOneOnly) {
  // The environment belongs to the whole test process, so the original value is kept and put back
  // for tests that run later.
  auto saved = base::env::get("VESSA_PACKAGED");
  const std::pair<const char*, bool> rows[] = {{"true", true}, {"TRUE", true},   {"True", true},
                                               {"1", true},    {" true", false}, {"true ", false},
                                               {"yes", false}, {"", false}};
  for (const auto& [value, packaged] : rows) {
    base::env::set("VESSA_PACKAGED", value);
    EXPECT_EQ(validation::packaged(), packaged) << '"' << value << '"';
  }
  // An unset variable is a separate case from the empty value in the table. Removing it also
  // leaves the right state when there was nothing to restore.
  base::env::remove("VESSA_PACKAGED");
  EXPECT_FALSE(validation::packaged());
  if (saved) base::env::set("VESSA_PACKAGED", *saved);
}

// Joins text without escaping. The size goes in unquoted, so a caller can pass 1.5, -1 or a quoted
// number to test its type; extra lands just before the closing brace and has to bring its own
// leading comma.
std::string asset_json(const std::string& extra = "", const std::string& size = "100",
                       const std::string& type = "Full", const std::string& sha1 = kSha1,
                       const std::string& sha256 = kSha256, const std::string& version = "2.5.0") {
  return R"({"PackageId":"io.kestro.vessa","Version":")" + version + R"(","Type":")" + type +
         R"(","FileName":"Kestro-2.5.0-full.nupkg","SHA1":")" + sha1 + R"(","SHA256":")" + sha256 +
         R"(","Size":)" + size + R"(,"NotesMarkdown":"n","NotesHTML":"")" + extra + "}";
}

// Takes assets already joined by commas; an empty string gives an empty array, which has the right
// shape but fails the count.
std::string document(const std::string& assets) {
  return R"({"Assets":[)" + assets + "]}";
}

TEST(StrictFeedDocument, OneShapeWithOneChecksummedFullAsset) {
  const std::string exactly_one = "Kestro Core Velopack feed must contain exactly one asset";
  const std::string checksummed =
      "Kestro Core Velopack feed must contain one checksummed Full asset";
  struct Row {
    const char* what;
    std::string body;
    std::string answer;  // "ok", "json: <fragment>", or the message
  };
  // The shape comes first: the unknown key More is reported although the list beside it is empty.
  // The count comes before the type: two Delta assets give the exactly-one message. Both digests
  // are needed here, so an empty SHA-1 fails even with a good SHA-256. The value
  // 18446744073709551616 is 2^64, one more than a 64-bit unsigned integer can hold.
  const Row rows[] = {
      {"good", document(asset_json()), "ok"},
      {"final newline", document(asset_json()) + "\n \t", "ok"},
      {"upper-case SHA256", document(asset_json("", "100", "Full", kSha1, std::string(64, 'C'))),
       "ok"},
      {"pre-release and build",
       document(asset_json("", "100", "Full", kSha1, kSha256, "2.5.0-beta.2+b7")), "ok"},
      {"no assets", document(""), exactly_one},
      {"two malformed assets",
       document(asset_json("", "100", "Delta") + "," + asset_json("", "100", "Delta")),
       exactly_one},
      {"full in lower case", document(asset_json("", "100", "full")), checksummed},
      {"empty SHA1", document(asset_json("", "100", "Full", "")), checksummed},
      {"63-digit SHA256", document(asset_json("", "100", "Full", kSha1, std::string(63, 'b'))),
       checksummed},
      {"two-number version", document(asset_json("", "100", "Full", kSha1, kSha256, "2.5")),
       "Velopack feed contains an invalid version: "},
      {"leading v", document(asset_json("", "100", "Full", kSha1, kSha256, "v2.5.0")),
       "Velopack feed contains an invalid version: "},
      {"Size 0", document(asset_json("", "0")),
       "Velopack feed contains an invalid package size for Kestro-2.5.0-full.nupkg"},
      {"extra asset key", document(asset_json(R"(,"Extra":1)")), "json: unknown field `Extra`"},
      {"extra top-level key", R"({"Assets":[],"More":1})", "json: unknown field `More`"},
      {"repeated key", document(asset_json(R"(,"Type":"Full")")), "json: duplicate field `Type`"},
      {"missing NotesHTML",
       document(
           R"({"PackageId":"p","Version":"1.0.0","Type":"Full","FileName":"a.nupkg","SHA1":")" +
           kSha1 + R"(","SHA256":")" + kSha256 + R"(","Size":1,"NotesMarkdown":""})"),
       "json: missing field `NotesHTML`"},
      {"Size as a string", document(asset_json("", "\"1\"")), "json: field `Size`"},
      {"Size 1.5", document(asset_json("", "1.5")), "json: field `Size`"},
      {"Size 2^64", document(asset_json("", "18446744073709551616")), "json: field `Size`"},
      {"Size -1", document(asset_json("", "-1")), "json: field `Size`"},
      {"second document", document(asset_json()) + document(asset_json()), "json: "},
      {"not JSON", "nope", "json: "},
      {"array", "[]", "json: "},
  };
  for (const auto& row : rows) {
    auto feed = feed::parse_velopack_feed(row.body);
    if (row.answer == "ok") {
      ASSERT_TRUE(feed) << row.what << ": " << feed.error().display();
      ASSERT_EQ(feed->assets.size(), 1u);
      EXPECT_EQ(feed->assets[0].file_name, "Kestro-2.5.0-full.nupkg");
      EXPECT_EQ(feed->assets[0].notes_markdown, "n");
      continue;
    }
    ASSERT_FALSE(feed) << row.what;
    if (row.answer.rfind("json: ", 0) == 0) {
      EXPECT_EQ(feed.error().kind, uf::ErrorKind::json) << row.what << ": " << feed.error().message;
      // substr(6) drops the "json: " marker. Rows that hold nothing else leave an empty fragment,
      // which find locates in any text, so for them the error kind is the real check.
      EXPECT_NE(feed.error().message.find(row.answer.substr(6)), std::string::npos)
          << row.what << ": " << feed.error().message;
    } else if (row.answer.back() == ' ') {
      // An expected answer that ends in a blank is a prefix: the version messages go on in words
      // that are not pinned, but something has to follow.
      EXPECT_EQ(feed.error().kind, uf::ErrorKind::message) << row.what;
      EXPECT_EQ(feed.error().message.rfind(row.answer, 0), 0u) << feed.error().message;
      EXPECT_GT(feed.error().message.size(), row.answer.size()) << "the parser's text follows";
    } else {
      EXPECT_EQ(feed.error().kind, uf::ErrorKind::message) << row.what;
      EXPECT_EQ(feed.error().message, row.answer) << row.what;
    }
  }
  // A null is a JSON error that names the field; it is not read as an empty string. The other
  // fields are well formed, so PackageId is the only cause.
  auto null_field = feed::parse_velopack_feed(document(
      R"({"PackageId":null,"Version":"1.0.0","Type":"Full","FileName":"a.nupkg","SHA1":")" + kSha1 +
      R"(","SHA256":")" + kSha256 + R"(","Size":1,"NotesMarkdown":"","NotesHTML":""})"));
  ASSERT_FALSE(null_field);
  EXPECT_EQ(null_field.error().kind, uf::ErrorKind::json);
  EXPECT_NE(null_field.error().message.find("field `PackageId`"), std::string::npos);
}

TEST(ReleaseIdHeader, OneVisibleAsciiIdentifier) {
  using H = std::vector<net::Header>;
  const std::string id160(160, 'r');
  struct Row {
    const char* what;
    H headers;
    std::string answer;
  };
  // The ASCII test comes before the count of headers, so a bad byte wins over a repetition. It
  // refuses 127 as well as the bytes above it, while a blank gets past it and is stopped as an
  // invalid identifier. Two headers are refused even when their values are equal.
  const Row rows[] = {
      {"plain", {{"X-Kestro-Velopack-Release-Id", "rel_2.5-0"}}, "rel_2.5-0"},
      {"name in another case", {{"x-kestro-velopack-release-id", "r1"}}, "r1"},
      {"160 characters", {{"X-Kestro-Velopack-Release-Id", id160}}, id160},
      {"missing",
       {{"Content-Type", "application/json"}},
       "Velopack feed is missing X-Kestro-Velopack-Release-Id"},
      {"161 characters",
       {{"X-Kestro-Velopack-Release-Id", id160 + "r"}},
       "Velopack feed contains an invalid release identifier"},
      {"a space",
       {{"X-Kestro-Velopack-Release-Id", "r 1"}},
       "Velopack feed contains an invalid release identifier"},
      {"empty",
       {{"X-Kestro-Velopack-Release-Id", ""}},
       "Velopack feed contains an invalid release identifier"},
      {"byte above 126",
       {{"X-Kestro-Velopack-Release-Id", "r\xc3\xa9"}},
       "Velopack release identifier is not ASCII"},
      {"twice",
       {{"X-Kestro-Velopack-Release-Id", "r1"}, {"X-Kestro-Velopack-Release-Id", "r1"}},
       "Velopack feed contains multiple release identifiers"},
      {"not ASCII beats twice",
       {{"X-Kestro-Velopack-Release-Id", "r\x7f"}, {"X-Kestro-Velopack-Release-Id", "r1"}},
       "Velopack release identifier is not ASCII"},
  };
  for (const auto& row : rows) {
    auto id = feed::release_id_from_headers(row.headers);
    EXPECT_EQ(id ? *id : id.error().display(), row.answer) << row.what;
  }
}

}  // namespace
}  // namespace vessa::updater
