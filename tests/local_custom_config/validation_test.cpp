// The document's validation: every finding, in order, with its code, message and path.
#include "local_custom_config/validation.hpp"

#include <gtest/gtest.h>

#include "local_custom_config/fixture.hpp"
#include "support/json_array.hpp"

namespace vessa::local_custom_config::validation {
namespace {

using model::LocalCustomConfigEnvironment;
using nlohmann::json;
using test::document;
using test::override_entry;

// The defaults match the fixture's staging document, so a test names only what it varies. The
// front origin is what app:onboarding is compared with when no enabled app:front supplies one.
LocalCustomConfigValidationResult judge(
    const json& candidate,
    LocalCustomConfigEnvironment environment = LocalCustomConfigEnvironment::staging,
    const std::string& front = "https://app.kestro.example") {
  return validate_local_custom_config_for_front_origin(candidate, environment, front,
                                                       test::staging_build());
}

// "CODE@path" for each error, in order.
std::vector<std::string> findings(const LocalCustomConfigValidationResult& result) {
  // Keeps order and repeats, so a comparison with an expected list also catches an error reported
  // twice or in another place.
  std::vector<std::string> out;
  for (const auto& e : result.errors) out.push_back(e.code + "@" + e.path);
  return out;
}

// Puts the list into a fixture document that is otherwise valid, so the findings come from the
// overrides alone.
json with_overrides(json overrides, int schema = 2) {
  auto doc = document(schema);
  doc["overrides"] = std::move(overrides);
  return doc;
}
// A braced list is the list of overrides, also with one element.
json with_overrides(std::initializer_list<json> overrides, int schema = 2) {
  // Builds the array explicitly, because nlohmann::json turns a braced list into an object when
  // each element is a pair that starts with a string.
  return with_overrides(vessa::test::json_array(overrides), schema);
}

TEST(Validation, NonObjectsGiveOneTypeError) {
  // Covers the JSON types other than object. Validation ends at the root for them, so no errors
  // about absent members follow.
  for (const json& candidate : {json::array(), json("x"), json(3), json(true), json(nullptr)}) {
    auto result = judge(candidate);
    ASSERT_EQ(result.errors.size(), 1u) << candidate.dump();
    EXPECT_EQ(result.errors[0],
              validation_error("$", "INVALID_TYPE", "Custom configuration must be an object"));
  }
}

TEST(Validation, EmptyObjectGivesSevenErrorsInOrder) {
  auto result = judge(json::object());
  // Absent members get the same codes as malformed ones. The checks that need a good value stay
  // silent: there is no environment mismatch and no timestamp order error. The absent computes
  // list is no error either.
  EXPECT_EQ(findings(result),
            (std::vector<std::string>{
                "INVALID_SCHEMA_VERSION@$.schemaVersion", "INVALID_CONFIG_ID@$.configId",
                "INVALID_BASE@$.base", "INVALID_ENVIRONMENT@$.environment",
                "INVALID_TIMESTAMP@$.createdAt", "INVALID_TIMESTAMP@$.updatedAt",
                "INVALID_TYPE@$.overrides"}));
  // Both timestamps share one code, so the message has to name the member.
  EXPECT_EQ(result.errors[4].message, "createdAt must be an ISO timestamp");
  EXPECT_EQ(result.errors[5].message, "updatedAt must be an ISO timestamp");
  // A rejected result leaves the value member out altogether and does not write it as null.
  EXPECT_EQ(to_json(result).dump().find("\"value\""), std::string::npos);
}

TEST(Validation, SchemaVersions) {
  struct Row {
    json version;
    // Adds an empty computes list, which is enough to test whether the schema allows the member at
    // all.
    bool computes;
    std::vector<std::string> expected;
    int schema;  // of the accepted document, 0 when rejected
  };
  // Versions are compared as numbers, so 1.0 counts as 1, while the string "2" is refused. An
  // unknown version 3 with computes gives the version error alone, without a second one for the
  // member.
  const std::vector<Row> rows = {
      {json(1), false, {}, 1},
      {json(1.0), false, {}, 1},
      {json(2.0), false, {}, 2},
      {json(2), true, {}, 2},
      {json("2"), false, {"INVALID_SCHEMA_VERSION@$.schemaVersion"}, 0},
      {json(3), true, {"INVALID_SCHEMA_VERSION@$.schemaVersion"}, 0},
      // Schema 1 refuses computes as a foreign member, once.
      {json(1), true, {"UNKNOWN_FIELD@$"}, 0},
  };
  for (const auto& row : rows) {
    auto doc = document();
    doc["schemaVersion"] = row.version;
    if (row.computes) doc["computes"] = json::array();
    auto result = judge(doc);
    EXPECT_EQ(findings(result), row.expected) << row.version.dump();
    // Rejected rows carry 0 here and hold no value to inspect.
    if (row.schema) {
      ASSERT_TRUE(result.value) << row.version.dump();
      EXPECT_EQ(result.value->schema_version(), row.schema);
    }
  }
  auto doc = document();
  // An explicit null counts as present and has the wrong type; only leaving the member out means
  // that there are no computes.
  doc["computes"] = nullptr;
  EXPECT_EQ(findings(judge(doc)), std::vector<std::string>{"INVALID_TYPE@$.computes"});
}

TEST(Validation, EnvironmentAndMismatch) {
  auto doc = document();
  // The fixture belongs to staging, so the document is sound in itself and fails only against the
  // environment it is judged for.
  auto result = judge(doc, LocalCustomConfigEnvironment::development);
  ASSERT_EQ(findings(result), std::vector<std::string>{"ENVIRONMENT_MISMATCH@$.environment"});
  EXPECT_EQ(result.errors[0].message, "configuration belongs to staging, not development");
  // Names are matched with their case. An unrecognized name yields no mismatch error on top, even
  // though it is not the expected one.
  doc["environment"] = "Staging";
  EXPECT_EQ(findings(judge(doc)), std::vector<std::string>{"INVALID_ENVIRONMENT@$.environment"});
}

TEST(Validation, ListLimitsAreTestedBeforeElements) {
  json ok_list = json::array();
  // Each target has its own number, because repeated targets would add duplicate errors and hide
  // the limit.
  for (int i = 0; i < 10000; ++i)
    ok_list.push_back(override_entry("slot:" + std::to_string(i), "https://cdn.example/x"));
  EXPECT_TRUE(judge(with_overrides(ok_list)).valid());
  // One more, and a bad element that is never looked at.
  ok_list.push_back(json(5));
  auto over = judge(with_overrides(ok_list));
  ASSERT_EQ(findings(over), std::vector<std::string>{"TOO_MANY_OVERRIDES@$.overrides"});
  EXPECT_EQ(over.errors[0].message, "overrides cannot contain more than 10000 entries");

  json computes = json::array();
  // Ids c0 to c127 are distinct and the entries disabled, so neither the duplicate rule nor the
  // download policy plays a part.
  for (int i = 0; i < 128; ++i) {
    computes.push_back(
        {{"enabled", false}, {"id", "c" + std::to_string(i)}, {"url", "https://c.example/r"}});
  }
  auto doc = document();
  doc["computes"] = computes;
  EXPECT_TRUE(judge(doc).valid());
  computes.push_back(json(5));
  // The document holds its own copy of the list, so the longer list must be assigned again to take
  // effect.
  doc["computes"] = computes;
  auto too_many = judge(doc);
  ASSERT_EQ(findings(too_many), std::vector<std::string>{"TOO_MANY_COMPUTES@$.computes"});
  EXPECT_EQ(too_many.errors[0].message, "computes cannot contain more than 128 entries");
}

TEST(Validation, LengthsCountUtf16Units) {
  const std::string astral = "\xF0\x9F\x98\x80";  // one character, two units
  // Each row puts only one of the two fields to the test, as just the overall verdict is compared.
  struct Row {
    std::string config_id;
    std::optional<json> note;
    bool valid;
  };
  std::string astral_note;
  // 2000 characters make 4000 units, exactly the limit for a note, although they take 8000 bytes
  // in UTF-8. One more 'n' goes over.
  for (int i = 0; i < 2000; ++i) astral_note += astral;
  // For the id, 198 letters plus the two-unit character give 200 and pass, while 199 plus two give
  // 201 and fail. A count of characters would accept both, and a count of bytes would refuse both.
  // The explicit length 3 keeps the null byte inside the note's string, and a null note is not the
  // same as an absent one.
  const std::vector<Row> rows = {
      {std::string(200, 'a'), std::nullopt, true},
      {std::string(201, 'a'), std::nullopt, false},
      {std::string(198, 'a') + astral, std::nullopt, true},
      {std::string(199, 'a') + astral, std::nullopt, false},
      {" id", std::nullopt, false},
      {"a\tb", std::nullopt, false},
      {"a\x7f", std::nullopt, false},
      {"ok", json(std::string(4000, 'n')), true},
      {"ok", json(std::string(4001, 'n')), false},
      {"ok", json(astral_note), true},
      {"ok", json(astral_note + "n"), false},
      {"ok", json(std::string("a\0b", 3)), false},
      {"ok", json(nullptr), false},
  };
  for (const auto& row : rows) {
    auto entry = override_entry("slot:a", "https://cdn.example/a");
    // Without a note in the row the member is left out, which is valid.
    if (row.note) entry["note"] = *row.note;
    auto doc = with_overrides(json::array({entry}));
    doc["configId"] = row.config_id;
    auto result = judge(doc);
    EXPECT_EQ(result.valid(), row.valid)
        << row.config_id.size() << " " << (row.note ? row.note->dump().size() : 0);
  }
}

TEST(Validation, Timestamps) {
  struct Row {
    std::string created;
    std::string updated;
    std::vector<std::string> expected;
  };
  // Order is judged on instants, not on text: 12:00 at +02:00 is 10:00 UTC and equal is allowed,
  // but 11:59:59 at +02:00 is 09:59:59 UTC, one second too early. The order error sits on
  // updatedAt. A malformed timestamp gives its own error and no order error besides.
  const std::vector<Row> rows = {
      {"2026-12-01T10:00:00Z", "2026-12-01T10:00:00Z", {}},
      {"2026-12-01T10:00:00Z", "2026-12-01T12:00:00+02:00", {}},  // the same instant
      {"2026-12-01T10:00:00Z",
       "2026-12-01T11:59:59+02:00",
       {"INVALID_TIMESTAMP_ORDER@$.updatedAt"}},
      {"2026-12-01T10:00", "2026-12-01T10:00:00.5", {}},  // zone-less, read as UTC
      {"2026-12-01T10:00:00.999", "2026-12-01T10:00:00Z", {"INVALID_TIMESTAMP_ORDER@$.updatedAt"}},
      {"2026-12-01 10:00:00Z", "2026-12-01T10:00:00Z", {"INVALID_TIMESTAMP@$.createdAt"}},
      {"2026-12-01t10:00:00Z", "2026-12-01T10:00:00Z", {"INVALID_TIMESTAMP@$.createdAt"}},
      {" 2026-12-01T10:00:00Z", "2026-12-01T10:00:00Z", {"INVALID_TIMESTAMP@$.createdAt"}},
      {"26-12-01T10:00:00Z", "2026-12-01T10:00:00Z", {"INVALID_TIMESTAMP@$.createdAt"}},
      {"2026-02-30T10:00", "2026-12-01T10:00:00Z", {"INVALID_TIMESTAMP@$.createdAt"}},
      {"2026-12-01T10:00:00Z", "2026-12-01T25:00", {"INVALID_TIMESTAMP@$.updatedAt"}},
  };
  for (const auto& row : rows) {
    auto doc = document();
    doc["createdAt"] = row.created;
    doc["updatedAt"] = row.updated;
    EXPECT_EQ(findings(judge(doc)), row.expected) << row.created << " / " << row.updated;
  }
  // Digits after the milliseconds are dropped: 1.0019 seconds gives 1001, where rounding would
  // give 1002.
  EXPECT_EQ(primitives::parse_iso_timestamp("1970-01-01T00:00:01.0019Z"), 1001);
  // Seconds and zone may both be absent; one minute after the epoch, read as UTC, is 60000 ms.
  EXPECT_EQ(primitives::parse_iso_timestamp("1970-01-01T00:01"), 60000);
}

TEST(Validation, OverrideRules) {
  struct Row {
    const char* name;
    // A vector keeps a single entry a list of one, which a braced json value would not guarantee.
    std::vector<json> overrides;
    // Rows on compute targets need schema 1 to reach the id and download rules, since schema 2
    // refuses such a target outright.
    int schema;
    // Errors are grouped by entry. A duplicate target does not end the checks on its entry, so the
    // repeated app:front entries get an origin error as well.
    std::vector<std::string> expected;
  };
  // A loopback address ending in a slash, so rows can append a file name or a query and vary only
  // that part.
  const std::string mf = "http://localhost:3001/";
  // Plain targets are compared with their case, compute ids without it, so "Abc" and "aBC"
  // collide. A disabled entry skips the download and module federation rules, but its URL must
  // still parse. For item fronts a folder, remoteEntry.js or the manifest in any case passes,
  // while other files with an extension and a query are refused; a path of just "js" has no
  // extension and passes.
  const std::vector<Row> rows = {
      {"not an object", {5}, 2, {"INVALID_TYPE@$.overrides[0]"}},
      {"foreign member",
       {{{"enabled", true}, {"target", "a"}, {"url", "https://x.example/"}, {"x", 1}}},
       2,
       {"UNKNOWN_FIELD@$.overrides[0]"}},
      {"duplicate target, case differs is fine",
       {override_entry("a", "https://x.example/"), override_entry("A", "https://x.example/"),
        override_entry("a", "https://x.example/")},
       2,
       {"DUPLICATE_TARGET@$.overrides[2].target"}},
      {"url rules",
       {override_entry("a", "https://user@x.example/"),
        override_entry("b", "https://:p@x.example/"), override_entry("c", "ftp://x.example/"),
        override_entry("d", " https://x.example/"), override_entry("e", "https://x.example/ "),
        override_entry("f", "file:///tmp/x")},
       2,
       {"INVALID_URL@$.overrides[0].url", "INVALID_URL@$.overrides[1].url",
        "INVALID_URL@$.overrides[2].url", "INVALID_URL@$.overrides[3].url",
        "INVALID_URL@$.overrides[4].url", "INVALID_URL@$.overrides[5].url"}},
      {"enabled and note",
       {{{"target", "a"}, {"url", "https://x.example/"}},
        {{"enabled", "yes"}, {"target", "b"}, {"url", "https://x.example/"}, {"note", 3}}},
       2,
       {"INVALID_ENABLED_STATE@$.overrides[0].enabled",
        "INVALID_ENABLED_STATE@$.overrides[1].enabled", "INVALID_NOTE@$.overrides[1].note"}},
      {"schema-2 compute target",
       {override_entry("runtime:compute:abc", "http://localhost:1/")},
       2,
       {"COMPUTE_TARGET_NOT_ALLOWED@$.overrides[0].target"}},
      {"schema-1 compute targets",
       {override_entry("runtime:compute:Abc", "http://localhost:1/r", false),
        override_entry("runtime:compute:aBC", "http://localhost:1/r", false),
        override_entry("runtime:compute:con", "http://localhost:1/r", false),
        override_entry("runtime:compute:a/b", "http://localhost:1/r", false)},
       1,
       {"DUPLICATE_COMPUTE_ID@$.overrides[1].target", "INVALID_COMPUTE_ID@$.overrides[2].target",
        "INVALID_COMPUTE_ID@$.overrides[3].target"}},
      {"schema-1 compute download policy",
       {override_entry("runtime:compute:a", "http://localhost:1/r"),
        override_entry("runtime:compute:b", "http://public.example/r"),
        override_entry("runtime:compute:c", "https://localhost/r"),
        override_entry("runtime:compute:d", "http://public.example/r", false)},
       1,
       {"INVALID_COMPUTE_DOWNLOAD_URL@$.overrides[1].url",
        "INVALID_COMPUTE_DOWNLOAD_URL@$.overrides[2].url"}},
      {"app:front origins",
       {override_entry("app:front", "http://LOCALHOST:5173/"),
        override_entry("x:front-a", "x", false)},
       2,
       {"INVALID_URL@$.overrides[1].url"}},
      {"app:front refused",
       {override_entry("app:front", "https://localhost/"),
        override_entry("app:front", "http://192.168.1.10/"),
        override_entry("app:front", "http://localhost./")},
       2,
       {"INVALID_APP_FRONT_ORIGIN@$.overrides[0].url", "DUPLICATE_TARGET@$.overrides[1].target",
        "INVALID_APP_FRONT_ORIGIN@$.overrides[1].url", "DUPLICATE_TARGET@$.overrides[2].target",
        "INVALID_APP_FRONT_ORIGIN@$.overrides[2].url"}},
      {"item front URLs",
       {override_entry("zerka:a:front", mf), override_entry("zerka:b:front", mf + "remoteEntry.js"),
        override_entry("zerka:c:front", mf + "x/MF-MANIFEST.JSON/"),
        override_entry("zerka:d:front", mf + "app.zip"),
        override_entry("zerka:e:front", mf + "index.html"),
        override_entry("zerka:f:front", mf + "main.js"),
        override_entry("zerka:g:front", mf + "?v=1"), override_entry("zerka:h:front", mf + "js"),
        override_entry("zerka:i:front", mf + "app.zip", false)},
       2,
       {"INVALID_ZERKA_FRONT_MODULE_FEDERATION_URL@$.overrides[3].url",
        "INVALID_ZERKA_FRONT_MODULE_FEDERATION_URL@$.overrides[4].url",
        "INVALID_ZERKA_FRONT_MODULE_FEDERATION_URL@$.overrides[5].url",
        "INVALID_ZERKA_FRONT_MODULE_FEDERATION_URL@$.overrides[6].url"}},
      {"item front with a bad URL gets both errors",
       {override_entry("zerka:a:front", "nope")},
       2,
       {"INVALID_URL@$.overrides[0].url",
        "INVALID_ZERKA_FRONT_MODULE_FEDERATION_URL@$.overrides[0].url"}},
  };
  for (const auto& row : rows) {
    // Only one row passes through at a time, so indexes in the expected paths count within that
    // row's own list.
    EXPECT_EQ(findings(judge(with_overrides(row.overrides, row.schema))), row.expected) << row.name;
  }
  // The messages of the codes that carry a number or a text.
  auto note = judge(with_overrides(
      {{{"enabled", true}, {"target", "a"}, {"url", "https://x.example/"}, {"note", nullptr}}}));
  ASSERT_EQ(note.errors.size(), 1u);
  // A null note gets the same message as one that is too long, so the wording covers more than the
  // limit.
  EXPECT_EQ(note.errors[0].message,
            "note must be at most 4000 characters and contain no null bytes");
  auto download =
      judge(with_overrides({override_entry("runtime:compute:b", "http://public.example/r")}, 1));
  ASSERT_EQ(download.errors.size(), 1u);
  // The message joins a fixed beginning with the reason given by the download policy, and that
  // reason differs from URL to URL.
  EXPECT_EQ(download.errors[0].message,
            "enabled Compute URL is incompatible with the Vessa development loader: development "
            "resource downloads require HTTPS or loopback HTTP");
}

TEST(Validation, OnboardingSharesTheActiveFrontOrigin) {
  struct Row {
    std::vector<json> overrides;
    std::vector<std::string> expected;
  };
  const std::vector<Row> rows = {
      {{override_entry("app:front", "http://localhost:5173"),
        override_entry("app:onboarding", "http://localhost:5173/onboarding")},
       {}},
      {{override_entry("app:front", "http://localhost:5173"),
        override_entry("app:onboarding", "http://127.0.0.1:5173/onboarding")},
       {"INVALID_APP_ONBOARDING_ORIGIN@$.overrides[1].url"}},
      // Without an enabled app:front the caller's origin counts; a disabled one is skipped.
      {{override_entry("app:front", "http://localhost:5173", false),
        override_entry("app:onboarding", "https://app.kestro.example/onboarding")},
       {}},
      {{override_entry("app:onboarding", "http://localhost:5173/onboarding")},
       {"INVALID_APP_ONBOARDING_ORIGIN@$.overrides[0].url"}},
      // The first enabled, parsable app:front sets the origin even when it fails its own rule.
      {{override_entry("app:front", "https://evil.example"),
        override_entry("app:onboarding", "https://evil.example/o")},
       {"INVALID_APP_FRONT_ORIGIN@$.overrides[0].url"}},
  };
  for (const auto& row : rows) {
    // The rows have no names, so a failure prints the overrides instead.
    EXPECT_EQ(findings(judge(with_overrides(row.overrides))), row.expected)
        << json(row.overrides).dump();
  }
  // The canonical staging origin is admitted on any path.
  EXPECT_TRUE(
      judge(with_overrides({override_entry("app:front", "https://staging.kestro.example/x?y#z")}))
          .valid());
}

TEST(Validation, ComputeDeclarations) {
  auto doc = document();
  // ROUTER repeats router, as ids ignore case. Plain HTTP is refused for a public host and HTTPS
  // for localhost, while the disabled entry may hold a URL that the policy would refuse. The id
  // with the runtime:compute: prefix is invalid here, since the prefix belongs to override
  // targets.
  doc["computes"] = {
      {{"enabled", true}, {"id", "router"}, {"url", "http://localhost:4000/task-router.json"}},
      {{"enabled", true}, {"id", "ROUTER"}, {"url", "http://localhost:4000/t"}},
      {{"enabled", true}, {"id", "pub"}, {"url", "http://public.example/t"}},
      {{"enabled", true}, {"id", "loc"}, {"url", "https://localhost/t"}},
      {{"enabled", false}, {"id", "off"}, {"url", "http://public.example/t"}},
      {{"id", "runtime:compute:x"}, {"url", "x"}, {"extra", 1}},
      5,
  };
  // The entry with several faults gives four errors in a fixed order: unknown member, id, URL,
  // enabled. The bare 5 gives only a type error, because it has no members to check.
  EXPECT_EQ(
      findings(judge(doc)),
      (std::vector<std::string>{
          "DUPLICATE_COMPUTE_ID@$.computes[1].id", "INVALID_COMPUTE_DOWNLOAD_URL@$.computes[2].url",
          "INVALID_COMPUTE_DOWNLOAD_URL@$.computes[3].url", "UNKNOWN_FIELD@$.computes[5]",
          "INVALID_COMPUTE_ID@$.computes[5].id", "INVALID_URL@$.computes[5].url",
          "INVALID_ENABLED_STATE@$.computes[5].enabled", "INVALID_TYPE@$.computes[6]"}));
  auto result = judge(doc);
  // Index 1 is the public HTTP address and index 2 the HTTPS localhost one. They share a code, and
  // only the reason in the message separates them.
  EXPECT_EQ(result.errors[1].message,
            "enabled Compute URL is incompatible with the Vessa development loader: development "
            "resource downloads require HTTPS or loopback HTTP");
  EXPECT_NE(result.errors[2].message.find("resource URL cannot target a local or private address"),
            std::string::npos);
}

TEST(Validation, AcceptedResultCarriesTheDocument) {
  auto doc = with_overrides(
      {{{"enabled", false}, {"target", "a"}, {"url", "https://x.example/"}, {"note", "hi"}}});
  auto result = judge(doc);
  ASSERT_TRUE(result.valid());
  // Written out before into_value, which consumes the result.
  auto written = to_json(result);
  EXPECT_EQ(written["errors"], json::array());
  EXPECT_EQ(written["valid"], true);
  // The value equals the input member for member, so validation neither adds defaults nor drops
  // the note.
  EXPECT_EQ(written["value"], doc);
  // Called on an rvalue, so the result must not be used after this line.
  auto value = std::move(result).into_value();
  // An accepted result yields the configuration alternative of the variant.
  ASSERT_TRUE(std::holds_alternative<model::LocalCustomConfig>(value));
}

}  // namespace
}  // namespace vessa::local_custom_config::validation
