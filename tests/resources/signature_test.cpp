// Canonical JSON, the document digest, signed documents (against an independent Node signer),
// version texts and the active document.
#include <cmath>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/json.hpp"
#include "crypto/crypto.hpp"
#include "resources/fixture.hpp"
#include "resources/signature.hpp"
#include "resources/v3_fetch.hpp"

namespace vessa::resources {
namespace {

using test::resources::Json;
using test::resources::NodeSigner;

// Duplicate keys are let through because the canonical table feeds {"dup":1,"dup":2} and expects
// the last value to win.
Json parse(const std::string& text) {
  base::json::ParseOptions options;
  options.refuse_duplicate_keys = false;
  auto parsed = base::json::parse_strict(text, options);
  // Throwing lets the helper return a plain value; GoogleTest reports an uncaught exception as a
  // failure of the running test.
  if (!parsed) throw std::runtime_error(parsed.error());
  return *parsed;
}

// Runs the full chain under test: read the text, canonicalize the value, then write it compactly.
// The writer can refuse a value, hence the check.
std::string canonical(const std::string& text) {
  auto out = signature::canonical_compact_text(signature::canonicalize(parse(text)));
  if (!out) throw std::runtime_error(out.error().text);
  return *out;
}

// The local static is built on first use and then kept, so documents signed in one place and the
// public key handed to the settings come from the same signer.
const NodeSigner& signer() {
  static NodeSigner instance;
  return instance;
}

// Each input is held against a handwritten text and the Node signer's output, so the two
// implementations cannot drift together unnoticed. Keys sort by character code: "B" (0x42), "a"
// (0x61), "z" (0x7a), then "é". The reader must keep integers and doubles apart, since 100 stays
// 100 while 100.0 keeps its fraction. Byte 0x7f is written raw, but 0x1f as an escape.
TEST(CanonicalJson, OrderEscapesAndNumbersAgreeWithTheIndependentWriter) {
  const std::pair<const char*, const char*> rows[] = {
      {R"({"b":1,"a":{"d":[3,1],"c":2}})", R"({"a":{"c":2,"d":[3,1]},"b":1})"},
      {R"({"a":1,"B":2,"é":3,"z":4})", R"({"B":2,"a":1,"z":4,"é":3})"},
      {"{\"s\":\"line\\nfeed\\u001f/\\u007f\\u00e9\\\"\\\\\\b\\f\\r\\t\\u0001\"}",
       "{\"s\":\"line\\nfeed\\u001f/\x7f\xc3\xa9\\\"\\\\\\b\\f\\r\\t\\u0001\"}"},
      {R"([100.0, 1e16, 0.00001, 1.5e-7, 100, -0.0, 0.0, -7, 18446744073709551615])",
       R"([100.0,1e+16,0.00001,1.5e-7,100,-0.0,0.0,-7,18446744073709551615])"},
      {R"({"dup":1,"dup":2})", R"({"dup":2})"},
      {"[true,false,null,\"\",{},[]]", "[true,false,null,\"\",{},[]]"},
  };
  for (const auto& [input, expected] : rows) {
    EXPECT_EQ(canonical(input), expected) << input;
    EXPECT_EQ(signer().canonical(input), expected) << "node: " << input;
  }
}

// Signatures cover these characters, so a single differing digit would break them. Whole doubles
// keep ".0" and positive exponents a plus sign. Fixed notation reaches up to 1e15 and down to
// 0.00001 in these rows; 1e16 and 0.000001 switch to an exponent. The double nearest to
// 1234567890123456.7 ends in .75, and its short form ends in .8.
TEST(CanonicalJson, DoubleFormat) {
  const std::pair<double, const char*> rows[] = {
      {100.0, "100.0"},
      {1e16, "1e+16"},
      {1e15, "1000000000000000.0"},
      {0.00001, "0.00001"},
      {0.000001, "1e-6"},
      {1.5e-7, "1.5e-7"},
      {-0.0, "-0.0"},
      {0.0, "0.0"},
      {123.456, "123.456"},
      {-2.5, "-2.5"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {5e-324, "5e-324"},
      {0.1, "0.1"},
      {1234567890123456.7, "1234567890123456.8"},
      {12345678901234567890.0, "1.2345678901234567e+19"},
  };
  for (const auto& [value, expected] : rows) {
    EXPECT_EQ(signature::format_double(value), expected) << expected;
  }
}

TEST(CanonicalJson, RandomDoublesMatchTheIndependentWriter) {
  // The fixed seed gives the same raw bits on every run, so a mismatch can be reproduced.
  std::mt19937_64 random(20261215);
  Json values = Json::array();
  for (int i = 0; i < 400; ++i) {
    std::uint64_t bits = random();
    double d;
    // Copying the bytes turns random bits into a double without breaking the aliasing rules, and
    // reaches very large, tiny and negative values alike.
    std::memcpy(&d, &bits, sizeof d);
    // Infinity and NaN have no JSON form. Skipping them also skips the scaled value of that round.
    if (!std::isfinite(d)) continue;
    values.push_back(d);
    std::uniform_int_distribution<int> exp(-9, 20);
    // Raw bit patterns seldom land near the switch between fixed and exponent notation, so this
    // adds values with few digits there: 12345 scaled by 10^-9 is 0.000012345.
    values.push_back(static_cast<double>(random() % 100000) * std::pow(10.0, exp(random)));
  }
  const std::string text = values.dump();  // round-trippable digits, read back as doubles
  // All values travel in one array, so a single comparison covers them.
  EXPECT_EQ(canonical(text), signer().canonical(text));
}

TEST(CanonicalJson, WriterRefusesWhatTheReaderNeverProduces) {
  // The byte 0xff cannot occur in UTF-8. Building the value in code goes around the reader, so the
  // writer's own check is what gets tested.
  Json bad = std::string("\xff");
  EXPECT_EQ(signature::canonical_compact_text(bad).error().kind, ResourceError::Kind::manifest);
  // NaN has no JSON text, so the writer has to return an error instead of inventing one.
  EXPECT_FALSE(signature::canonical_compact_text(Json(std::nan(""))));
}

// Base for the tests that depend on settings. The aliases below give it further suite names, since
// TEST_F uses the class name as the suite name.
class WithSettings : public ::testing::Test {
 protected:
  // The settings carry the shared signer's public key, which is what KeySelection expects to get
  // back.
  ScopedSettings scoped{test::resources::test_settings(signer().public_key())};
};

using DocumentDigest = WithSettings;

// The digest is taken over the canonical text, so layout and member order in the source do not
// count, but any changed value does.
TEST_F(DocumentDigest, SameContentSameDigestAnyChangeAnother) {
  Json doc = test::resources::valid_document();
  auto digest = signature::app_resource_v3_document_digest(doc);
  ASSERT_TRUE(digest);
  // SHA-256 yields 32 bytes, written as 64 hex digits.
  EXPECT_EQ(digest->size(), 64u);
  // The same document, re-indented and with its members in another order in the source text.
  std::string pretty = doc.dump(4);
  Json reread = parse(pretty);
  EXPECT_EQ(*signature::app_resource_v3_document_digest(reread), *digest);
  // Recomputes the digest from the Node signer's canonical text of the indented form, so it does
  // not rest on the C++ writer.
  EXPECT_EQ(*digest, crypto::sha256_hex(signer().canonical(pretty)));
  Json changed = doc;
  changed["resources"]["app:api"]["version"] = "1.0.1";
  EXPECT_NE(*signature::app_resource_v3_document_digest(changed), *digest);
  // Starts again from the unchanged document, so the missing createdAt is the only defect.
  changed = doc;
  changed.erase("createdAt");
  // The digest function applies the schema rules as well: an invalid document gets the validator's
  // error and no digest.
  EXPECT_EQ(signature::app_resource_v3_document_digest(changed).error().text,
            "App Resources V3 createdAt is invalid");
}

// Checks run as runtime, release channel, channel. The row with node, nightly and x is wrong in
// all three and reports the runtime. Matching is by case, so "Vessa" and "Stable" fail.
TEST(SelectionValues, FirstFailingValueIsReported) {
  const std::tuple<const char*, const char*, const char*, const char*> rows[] = {
      {"vessa", "stable", "beta", ""},
      {"electron", "beta", "stable", ""},
      {"Vessa", "stable", "stable", "App Resources runtime must be electron or vessa"},
      {"node", "nightly", "x", "App Resources runtime must be electron or vessa"},
      {"vessa", "Stable", "x", "App Resources release channel must be stable or beta"},
      {"vessa", "beta", "canary", "App Resources channel must be stable or beta"},
  };
  for (const auto& [runtime, release, channel, expected] : rows) {
    auto s = signature::validate_app_resource_selection(runtime, release, channel);
    // An empty expected text marks an accepted combination.
    if (*expected == '\0') {
      EXPECT_TRUE(s) << runtime;
    } else {
      ASSERT_FALSE(s);
      EXPECT_EQ(s.error(), ResourceError::Manifest(expected));
    }
  }
}

using SignedDocuments = WithSettings;

// The members are there to strain the canonical writer: a fraction, a double large enough for an
// exponent, quotes, a line break and a non-ASCII letter. The nested createdAt lets later tests
// tell it from the top-level one.
Json signed_release() {
  return Json{{"schemaVersion", 2},
              {"version", "2.5.0"},
              {"createdAt", "2024-05-01T00:00:00Z"},
              {"ratio", 0.25},
              {"big", 1e21},
              {"notes", "caf\u00e9 \"quoted\"\n"},
              {"artifact", {{"url", "https://u.kestro.example/a.zip"}, {"createdAt", "t1"}}}};
}

// The members changed here lie outside the signature, so they may be altered or added after
// signing. The last change only re-indents the text. A foreign keyId makes no difference because
// the caller passes the key; choosing a key from the document is a separate step.
TEST_F(SignedDocuments, TheIndependentSignatureVerifiesAndSurvivesUnsignedChanges) {
  Json doc = parse(signer().sign(signed_release()));
  ASSERT_TRUE(signature::verify_signed_document(doc, signer().public_key()));
  std::vector<std::function<void(Json&)>> unsigned_changes = {
      [](Json& d) { d["createdAt"] = "later"; },
      [](Json& d) { d["updatedAt"] = "x"; },
      [](Json& d) { d["publishedAt"] = 1; },
      [](Json& d) { d["revokedAt"] = nullptr; },
      [](Json& d) { d["signatureAlgorithm"] = "rsa"; },
      [](Json& d) { d["keyId"] = "another"; },
      [](Json& d) { d = parse(d.dump(3)); },
  };
  for (std::size_t i = 0; i < unsigned_changes.size(); ++i) {
    // Each change is applied to its own copy, so a failure points to one member by its index.
    Json copy = doc;
    unsigned_changes[i](copy);
    EXPECT_TRUE(signature::verify_signed_document(copy, signer().public_key())) << i;
  }
}

// Leaving out createdAt applies to the top level only: inside artifact the same name is signed,
// and changing it fails. Added members fail too, so unknown names are covered by the signature.
TEST_F(SignedDocuments, AnySignedChangeOrWrongKeyFails) {
  Json doc = parse(signer().sign(signed_release()));
  const std::string mismatch = "Ed25519 signature verification failed";
  std::vector<std::pair<const char*, std::function<void(Json&)>>> changes = {
      {"top-level value", [](Json& d) { d["version"] = "2.5.1"; }},
      {"nested value", [](Json& d) { d["artifact"]["url"] = "https://u.kestro.example/b.zip"; }},
      {"nested createdAt", [](Json& d) { d["artifact"]["createdAt"] = "t2"; }},
      {"added member", [](Json& d) { d["extra"] = true; }},
      {"double to its integer", [](Json& d) { d["ratio"] = 0; }},
  };
  for (auto& [name, change] : changes) {
    Json copy = doc;
    change(copy);
    auto v = signature::verify_signed_document(copy, signer().public_key());
    ASSERT_FALSE(v) << name;
    EXPECT_EQ(v.error(), ResourceError::Signature(mismatch)) << name;
  }
  // A second signer stands for a foreign key. The document itself is intact, so only the key can
  // cause the mismatch.
  NodeSigner other;
  auto v = signature::verify_signed_document(doc, other.public_key());
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error(), ResourceError::Signature(mismatch));
  // One changed byte of the signature itself.
  Json flipped = doc;
  std::string sig = flipped["signature"];
  // Swaps one character for another base64 letter. The text still decodes to 64 bytes, so the
  // refusal comes from verification and not from the encoding or length checks.
  sig[10] = sig[10] == 'A' ? 'B' : 'A';
  flipped["signature"] = sig;
  EXPECT_EQ(signature::verify_signed_document(flipped, signer().public_key()).error().kind,
            ResourceError::Kind::signature);
}

TEST_F(SignedDocuments, MalformedSignaturesAreRefusedBeforeVerifying) {
  Json doc = parse(signer().sign(signed_release()));
  const std::string sig = doc["signature"];
  // 64 bytes make 21 full groups and one of a single byte, so 22 groups of four characters, the
  // last ending in two "=". Cutting the text to 86 below removes exactly that padding.
  ASSERT_EQ(sig.size(), 88u);
  // Puts a given value in place of the signature and leaves the rest alone, so a refusal can only
  // come from the signature member.
  auto with = [&](Json value) {
    Json copy = doc;
    copy["signature"] = std::move(value);
    return signature::verify_signed_document(copy, signer().public_key());
  };
  std::string url_safe = sig;
  for (char& c : url_safe) c = c == '+' ? '-' : c == '/' ? '_' : c;
  // A signature without "+" or "/" would pass through the replacement unchanged and still be
  // valid, so one character of the other alphabet is forced in.
  if (url_safe == sig) url_safe[0] = '-';
  const std::vector<std::pair<std::string, Json>> bad_encoding = {
      {"no padding", sig.substr(0, 86)}, {"url-safe", url_safe}, {"white space", " " + sig}};
  for (const auto& [name, value] : bad_encoding) {
    auto v = with(value);
    ASSERT_FALSE(v) << name;
    EXPECT_EQ(v.error().kind, ResourceError::Kind::signature) << name;
  }
  EXPECT_EQ(with(crypto::base64_encode(std::string(63, 'x'))).error().text,
            "Ed25519 signature must be 64 bytes, got 63 bytes");
  // 65 bytes encode to 88 characters, as 64 do, so the length of the text cannot tell them apart;
  // the decoded bytes have to be counted.
  EXPECT_EQ(with(crypto::base64_encode(std::string(65, 'x'))).error().text,
            "Ed25519 signature must be 64 bytes, got 65 bytes");
  // A signature that is not a string is treated like an absent one.
  EXPECT_EQ(with(5).error(), ResourceError::Signature("signed resource has no signature"));
  Json unsigned_doc = doc;
  unsigned_doc.erase("signature");
  EXPECT_EQ(signature::verify_signed_document(unsigned_doc, signer().public_key()).error(),
            ResourceError::Signature("signed resource has no signature"));
  // A root that is no object is a Manifest error, unlike the signature errors above.
  for (const Json& not_object : {Json::array(), Json("text")}) {
    EXPECT_EQ(signature::verify_signed_document(not_object, signer().public_key()).error(),
              ResourceError::Manifest("signed resource must be an object"));
  }
}

// A document may omit keyId only if schemaVersion is the integer 3; the double 3.0 does not
// qualify. A keyId that is present as text must match exactly, by case. A number as keyId counts
// as none.
TEST_F(SignedDocuments, KeySelection) {
  const std::string no_key = "signed resource has no keyId";
  const std::string untrusted = "packaged Vessa only trusts Core App Resources V3";
  const std::pair<Json, std::string> rows[] = {
      {Json{{"schemaVersion", 3}}, ""},
      {Json{{"schemaVersion", 3.0}}, no_key},
      {Json{{"schemaVersion", 2}}, no_key},
      {Json{{"schemaVersion", 2}, {"keyId", 7}}, no_key},
      {Json::array(), no_key},
      {Json{{"keyId", "core-app-resources-v3"}}, ""},
      {Json{{"keyId", "core-app-resources-v4"}}, untrusted},
      {Json{{"keyId", "Core-App-Resources-V3"}}, untrusted},
  };
  for (const auto& [doc, expected] : rows) {
    auto key = signature::resource_public_key_for_document(doc);
    if (expected.empty()) {
      ASSERT_TRUE(key) << doc.dump();
      // The key returned is the one installed through the fixture's settings.
      EXPECT_EQ(*key, signer().public_key());
    } else {
      ASSERT_FALSE(key) << doc.dump();
      EXPECT_EQ(key.error(), ResourceError::Signature(expected)) << doc.dump();
    }
  }
}

// Leading small v letters are dropped, even two of them, but a capital V or a space is refused.
// Three numbers are needed, and neither they nor numeric prerelease parts may start with a zero.
TEST(Versions, SemanticVersionTexts) {
  const std::pair<const char*, bool> rows[] = {
      {"1.2.3", true},    {"v1.2.3", true},  {"vv1.2.3", true}, {"1.2.3-beta.1+b.7", true},
      {" 1.2.3", false},  {"1.2", false},    {"01.2.3", false}, {"1.2.3-01", false},
      {"1.2.3.4", false}, {"V1.2.3", false}, {"1.2.3-", false}, {"", false},
  };
  for (const auto& [text, ok] : rows) {
    auto v = signature::parse_version(text);
    EXPECT_EQ(static_cast<bool>(v), ok) << text;
    if (!ok) {
      // The input is quoted as given, and the reason after the colon is left open.
      EXPECT_TRUE(v.error().text.starts_with(fmt::format("invalid semantic version {}: ", text)))
          << v.error().text;
    }
  }
}

// Numbers compare by value, so 1.10.0 is above 1.2.0; a prerelease ranks below its release, and
// build data is ignored. Texts that do not parse still get an order, and the rows agree with plain
// text comparison: "abc" is above "1.0.0" because "a" follows "1", and "1.0" is below it as its
// prefix.
TEST(Versions, ComparisonOrder) {
  using std::strong_ordering;
  const std::tuple<const char*, const char*, strong_ordering> rows[] = {
      {"1.2.0", "1.10.0", strong_ordering::less},
      {"2.4.0-beta.1", "2.4.0", strong_ordering::less},
      {"2.4.0+build.7", "2.4.0", strong_ordering::equal},
      {"1.0.0-alpha", "1.0.0-alpha.1", strong_ordering::less},
      {"1.0.0-alpha.beta", "1.0.0-beta", strong_ordering::less},
      {"1.0.0-beta.2", "1.0.0-beta.11", strong_ordering::less},
      {"1.0.0-rc.1", "1.0.0-beta.11", strong_ordering::greater},
      {"1.0.0-1", "1.0.0-a", strong_ordering::less},
      {"abc", "1.0.0", strong_ordering::greater},
      {"1.0", "1.0.0", strong_ordering::less},
      {"v2.0.0", "2.0.0", strong_ordering::equal},
  };
  for (const auto& [a, b, order] : rows) {
    EXPECT_EQ(v3_fetch::compare_versions(a, b), order) << a << " vs " << b;
  }
}

// The plain form takes exactly three numbers; the release form also allows a dash and exactly
// seven hex digits, so six or eight fail. Outer white space and one v are removed, but unlike
// semantic versions a second v is refused. Leading zeros and hex case are kept as written.
TEST(Versions, NodeRuntimeVersions) {
  const std::tuple<const char*, std::optional<std::string>, std::optional<std::string>> rows[] = {
      {" v24.19.0\n", "24.19.0", "24.19.0"},
      {"24.19", std::nullopt, std::nullopt},
      {"24.19.0.1", std::nullopt, std::nullopt},
      {"24..0", std::nullopt, std::nullopt},
      {"24.1a.0", std::nullopt, std::nullopt},
      {"vv24.19.0", std::nullopt, std::nullopt},
      {"024.019.000", "024.019.000", "024.019.000"},
      {"v24.19.0-1a2B3c4", std::nullopt, "24.19.0-1a2B3c4"},
      {"24.19.0-1a2b3c", std::nullopt, std::nullopt},
      {"24.19.0-1a2b3c45", std::nullopt, std::nullopt},
      {"24.19.0-1a2b3cg", std::nullopt, std::nullopt},
  };
  for (const auto& [text, plain, release] : rows) {
    EXPECT_EQ(normalize_node_runtime_version(text), plain) << text;
    EXPECT_EQ(normalize_node_runtime_release_version(text), release) << text;
  }
  ScopedSettings s(test::resources::test_settings());
  EXPECT_EQ(required_node_runtime_version(), "24.19.0");
  auto broken = test::resources::test_settings();
  broken.node_runtime_version_text = "lts/iron";
  // Installed while the earlier settings object still exists; locals are destroyed in reverse
  // order, so this one goes first.
  ScopedSettings b(broken);
  // An unusable configured version surfaces as an exception, not as an error value or an empty
  // optional.
  EXPECT_THROW(required_node_runtime_version(), std::logic_error);
}

// The active document is shared by the whole process. Resetting before each test gives a known
// start, and resetting afterwards keeps an active document or a poisoned lock from reaching other
// suites.
class ActiveDocument : public WithSettings {
 protected:
  void SetUp() override { signature::reset_active_state_for_testing(); }
  void TearDown() override { signature::reset_active_state_for_testing(); }
};

TEST_F(ActiveDocument, ActivationReplacesWholeAndReadersKeepTheirCopy) {
  using signature::AppResourceResolutionSource;
  // The result has two layers: the outer one reports a failed read, the inner one says whether a
  // document is active. Nothing activated yet is a success with an empty inner value.
  auto empty = signature::active_core_v3_document();
  ASSERT_TRUE(empty);
  EXPECT_FALSE(empty->has_value());
  EXPECT_FALSE(signature::current_app_resource_resolution_source());
  // With no active document the answer is still true.
  EXPECT_TRUE(signature::prefer_active_core_native_resources());

  Json first = test::resources::valid_document();
  ASSERT_TRUE(
      signature::activate_core_v3_document(first, AppResourceResolutionSource::AssignedKey));
  EXPECT_EQ(signature::current_app_resource_resolution_source(),
            AppResourceResolutionSource::AssignedKey);
  EXPECT_EQ(signature::resolution_source_text(AppResourceResolutionSource::AssignedKey),
            "assigned-key");
  // Taken before the second activation, to show below that replacing the active document does not
  // alter what a reader already holds.
  auto copy = signature::active_core_v3_document();

  Json second = test::resources::bundle_document();
  ASSERT_TRUE(signature::activate_core_v3_document(second, AppResourceResolutionSource::Official));
  EXPECT_EQ((*copy)->document, first);
  EXPECT_EQ((*signature::active_core_v3_document())->document, second);

  // A refused activation must leave the state as it was: without app:front the document fails, and
  // the second one stays active.
  Json broken = first;
  broken["resources"].erase("app:front");
  EXPECT_FALSE(signature::activate_core_v3_document(broken, AppResourceResolutionSource::Official));
  EXPECT_EQ((*signature::active_core_v3_document())->document, second);
}

TEST_F(ActiveDocument, PoisonedLockIsReportedAsIo) {
  signature::poison_active_state_for_testing();
  const auto poisoned = ResourceError::Io("Core V3 active state is poisoned");
  EXPECT_EQ(signature::active_core_v3_document().error(), poisoned);
  // The document is valid, so the refusal comes from the poisoned lock alone.
  EXPECT_EQ(signature::activate_core_v3_document(test::resources::valid_document(),
                                                 signature::AppResourceResolutionSource::Official)
                .error(),
            poisoned);
  // This reader has no way to return an error, so a poisoned state looks the same as no active
  // document. Callers who need the difference have to ask for the document itself.
  EXPECT_FALSE(signature::current_app_resource_resolution_source());
}

}  // namespace
}  // namespace vessa::resources
