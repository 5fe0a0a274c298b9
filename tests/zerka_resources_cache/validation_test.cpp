/*
 * Pins the cache's validation rules and its stored form. Each payload or envelope row edits a
 * fresh valid value and compares the resulting error text, with an empty string standing for
 * success. Some rows break two rules at once, which fixes the order of the checks as well as their
 * texts. Slot ids and timestamps are tested directly as strings, and the serialiser is tested at
 * its size limit and against Python's own printer.
 */
#include "zerka_resources_cache/validation.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "base/json.hpp"
#include "support/child.hpp"
#include "support/temp_dir.hpp"
#include "zerka_resources_cache/cache_fixture.hpp"

namespace zrc = vessa::zerka_resources_cache;
namespace validation = zrc::validation;
using namespace zrc::test;

namespace {

// The resource id, environment and subject must agree with what envelope() writes, or the valid
// envelope row would fail as an identity error.
zrc::authorization::AuthorizedContext context() {
  return {kAppResourceId, "cap", "staging", "/unused", "subject-key", 1};
}

// Holds exactly the seven members the validator expects; the rows that remove one or add an eighth
// get the envelope text.
Json envelope(Json body = payload()) {
  return Json{{"appResourceId", kAppResourceId},
              {"cacheSchemaVersion", 1},
              {"cachedAt", "2026-12-15T09:30:00.125Z"},
              {"environment", "staging"},
              {"payload", std::move(body)},
              {"resourceSchemaVersion", 2},
              {"subjectKey", "subject-key"}};
}

// Folds the status into one string, so a single comparison covers both outcomes: an unexpected
// pass shows up as an empty string where a text was expected.
std::string check_payload(const Json& value) {
  auto status = validation::validate_aggregate_payload(value, kAppResourceId);
  return status ? "" : status.error();
}

// Returns a reference into p, so assigning through it edits the payload itself. pair picks the
// outer entry and index the item in that pair's manifest: item(p, 0, 1) is the second item of the
// first pair.
Json& item(Json& p, std::size_t pair = 0, std::size_t index = 0) {
  return p["resources"][pair]["resource"]["resources"][index];
}

}  // namespace

// One row per text, in the order the checks run; each row breaks exactly one rule of an
// otherwise valid payload, and where two rules are broken the earlier text must win.
TEST(CacheValidation, PayloadTextsInOrder) {
  struct Row {
    const char* name;
    std::function<void(Json&)> edit;
    const char* error;  // "" passes
  };
  const Row rows[] = {
      {"valid", [](Json&) {}, ""},
      {"empty resources", [](Json& p) { p["resources"] = Json::array(); }, ""},
      {"empty manifest resources",
       [](Json& p) { p["resources"][0]["resource"]["resources"] = Json::array(); }, ""},
      {"not an object", [](Json& p) { p = Json::array(); },
       "Zerka Resources aggregate envelope is invalid"},
      {"fourth member, null", [](Json& p) { p["extra"] = nullptr; },
       "Zerka Resources aggregate envelope is invalid"},
      {"other third member",
       [](Json& p) {
         // Swapping one member for another keeps the count at three, so this row is refused only
         // if the names are checked and not just their number.
         p.erase("resources");
         p["items"] = Json::array();
       },
       "Zerka Resources aggregate envelope is invalid"},
      {"schemaVersion 2.0", [](Json& p) { p["schemaVersion"] = 2.0; },
       "Zerka Resources aggregate identity is invalid"},
      {"schemaVersion 3", [](Json& p) { p["schemaVersion"] = 3; },
       "Zerka Resources aggregate identity is invalid"},
      {"schemaVersion \"2\"", [](Json& p) { p["schemaVersion"] = "2"; },
       "Zerka Resources aggregate identity is invalid"},
      {"appResourceId padded, not trimmed",
       [](Json& p) { p["appResourceId"] = std::string(kAppResourceId) + " "; },
       "Zerka Resources aggregate identity is invalid"},
      {"appResourceId of another generation", [](Json& p) { p["appResourceId"] = "ar_other"; },
       "Zerka Resources aggregate identity is invalid"},
      {"identity before resources",
       [](Json& p) {
         // Both members are wrong. A resources value that is not an array has its own text, but
         // the identity check comes first.
         p["schemaVersion"] = 1;
         p["resources"] = "x";
       },
       "Zerka Resources aggregate identity is invalid"},
      {"resources an object", [](Json& p) { p["resources"] = Json::object(); },
       "Zerka Resources aggregate resources must be an array"},
      {"pair with a third member", [](Json& p) { p["resources"][1]["x"] = 1; },
       "Zerka Resources aggregate pair is invalid"},
      {"pair not an object", [](Json& p) { p["resources"][1] = "z2"; },
       "Zerka Resources aggregate pair is invalid"},
      {"zerkaId blank", [](Json& p) { p["resources"][0]["zerkaId"] = " "; },
       "Zerka Resources aggregate zerkaId is invalid"},
      {"zerkaId a number", [](Json& p) { p["resources"][0]["zerkaId"] = 1; },
       "Zerka Resources aggregate zerkaId is invalid"},
      {"duplicate zerkaId", [](Json& p) { p["resources"][1] = p["resources"][0]; },
       "Zerka Resources aggregate contains a duplicate Zerka"},
      {"manifest missing a member",
       [](Json& p) { p["resources"][0]["resource"].erase("resolvedAt"); },
       "Zerka Resources resolved manifest is invalid"},
      {"manifest schemaVersion 2.0",
       [](Json& p) { p["resources"][0]["resource"]["schemaVersion"] = 2.0; },
       "Zerka Resources resolved manifest identity is invalid"},
      {"manifest zerkaId of another pair",
       [](Json& p) { p["resources"][0]["resource"]["zerkaId"] = "z2"; },
       "Zerka Resources resolved manifest identity is invalid"},
      {"manifest appResourceId",
       [](Json& p) { p["resources"][0]["resource"]["appResourceId"] = "ar_x"; },
       "Zerka Resources resolved manifest identity is invalid"},
      {"resolutionId blank", [](Json& p) { p["resources"][0]["resource"]["resolutionId"] = ""; },
       "Zerka Resources resolved manifest identity is invalid"},
      {"zerkaResourceId padded",
       [](Json& p) { p["resources"][0]["resource"]["zerkaResourceId"] = "\u2003zr"; },
       "Zerka Resources resolved manifest identity is invalid"},
      {"resolvedAt lower-case z",
       [](Json& p) { p["resources"][0]["resource"]["resolvedAt"] = "2026-12-15T09:30:00z"; },
       "Zerka Resources resolved manifest identity is invalid"},
      {"manifest resources null",
       [](Json& p) { p["resources"][0]["resource"]["resources"] = nullptr; },
       "Zerka Resources manifest resources must be an array"},
      {"item with a sixth member", [](Json& p) { item(p)["extra"] = 1; },
       "Zerka Resource resolved item is invalid"},
      {"slot of another Zerka", [](Json& p) { item(p)["id"] = "zerka:z2:front"; },
       "Zerka Resource resolved slot is invalid"},
      {"slot before fields",
       [](Json& p) {
         // The extra part spoils the id and http spoils the url; getting the slot text shows that
         // the id is checked before the fields.
         item(p)["id"] = "zerka:z1:front:extra";
         item(p)["url"] = "http://x";
       },
       "Zerka Resource resolved slot is invalid"},
      {"duplicate slot", [](Json& p) { item(p, 0, 1)["id"] = "zerka:z1:front"; },
       "Zerka Resource resolved manifest contains a duplicate slot"},
      {"url http", [](Json& p) { item(p)["url"] = "http://cdn.kestro.example/a"; },
       "Zerka Resource resolved item fields are invalid"},
      {"url ftp", [](Json& p) { item(p)["url"] = "ftp://cdn.kestro.example/a"; },
       "Zerka Resource resolved item fields are invalid"},
      {"url relative", [](Json& p) { item(p)["url"] = "/z1/front"; },
       "Zerka Resource resolved item fields are invalid"},
      {"url scheme in capitals", [](Json& p) { item(p)["url"] = "HTTPS://cdn.kestro.example/a"; },
       ""},
      {"version blank", [](Json& p) { item(p)["version"] = ""; },
       "Zerka Resource resolved item fields are invalid"},
      {"metadata an array", [](Json& p) { item(p)["metadata"] = Json::array(); },
       "Zerka Resource resolved item fields are invalid"},
      {"metadata free",
       [](Json& p) {
         // The contents of metadata are not restricted, while the array row above shows that the
         // outer value is.
         item(p)["metadata"] = Json{{"any", {1, "two", nullptr}}};
       },
       ""},
      {"provenance capitalised", [](Json& p) { item(p)["provenance"] = "Official"; },
       "Zerka Resource resolved item fields are invalid"},
      {"provenance assigned-key", [](Json& p) { item(p)["provenance"] = "assigned-key"; }, ""},
      {"provenance assigned-user", [](Json& p) { item(p)["provenance"] = "assigned-user"; }, ""},
  };
  for (const auto& row : rows) {
    Json value = payload();
    row.edit(value);
    EXPECT_EQ(check_payload(value), row.error) << row.name;
  }
}

TEST(CacheValidation, SlotPattern) {
  struct Row {
    const char* id;
    bool matches;
  };
  // Colons split an id into zerka, the Zerka's own id and a slot kind. front takes nothing after
  // it; aeft-router needs darwin or win32 and then main; sfx needs one more part that is not empty
  // and has neither white space nor a colon, so sfx:click matches and sfx:a:b does not. The row
  // ending in a line feed catches a pattern whose end anchor also matches before a final newline.
  const Row rows[] = {
      {"zerka:z1:front", true},
      {"zerka:z1:compute", true},
      {"zerka:z1:ppro-router", true},
      {"zerka:z1:aeft-router:darwin:main", true},
      {"zerka:z1:aeft-router:win32:main", true},
      {"zerka:z1:resource:pack", true},
      {"zerka:z1:micro-resource:m", true},
      {"zerka:z1:sfx:click", true},
      {"zerka:z1:asset:\u00e9t\u00e9", true},
      {"zerka:z1:front:extra", false},
      {"zerka:z1:aeft-router:linux:main", false},
      {"zerka:z1:aeft-router:darwin", false},
      {"zerka:z1:aeft-router:darwin:", false},
      {"zerka:z1:sfx:", false},
      {"zerka:z1:sfx:a b", false},
      {"zerka:z1:sfx:a\u00a0b", false},  // Unicode white space counts as \s
      {"zerka:z1:sfx:a\u2028", false},
      {"zerka:z1:sfx:a:b", false},
      {"zerka:z1:back", false},
      {"zerka:z1:Front", false},
      {"zerka::front", false},
      {"zerka:z 1:front", false},
      {"Zerka:z1:front", false},
      {"zerka:z1:front\n", false},
      {"zerka:z1:", false},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(validation::slot_pattern(row.id), row.matches) << row.id;
  }
}

TEST(CacheValidation, TimestampRule) {
  struct Row {
    const char* text;
    bool passes;
  };
  const Row rows[] = {
      {"2026-12-15T09:30:00Z", true},
      {"2026-12-15T09:30:00.1Z", true},
      {"2026-12-15T09:30:00.123456789Z", true},
      {"2026-12-15T09:30:00.1234567891234Z", true},  // any fraction length
      {"2026-12-15T09:30:00+05:30", true},
      {"2026-12-15T09:30:00.5-08:00", true},
      {"2024-02-29T00:00:00Z", true},
      {"2026-12-15t09:30:00Z", false},
      {"2026-12-15T09:30:00z", false},
      {"2026-12-15 09:30:00Z", false},
      {"2026-12-15T09:30Z", false},
      {"2026-12-15T09:30:00", false},
      {"2026-12-15T09:30:00+0530", false},
      {"2026-12-15T09:30:00.Z", false},
      {"2026-12-15T09:30:00Z ", false},
      {"26-12-15T09:30:00Z", false},
      {"2026-02-30T09:30:00Z", false},
      {"2025-02-29T09:30:00Z", false},
      {"2026-13-15T09:30:00Z", false},
      {"2026-12-15T24:00:00Z", false},
      {"2026-12-15T09:60:00Z", false},
      {"2026-12-15T09:30:00+24:00", false},
      {"\u0662026-12-15T09:30:00Z", false},  // \d is ASCII only
  };
  for (const auto& row : rows) {
    EXPECT_EQ(validation::is_rfc3339_timestamp(row.text), row.passes) << row.text;
  }
}

TEST(CacheValidation, EnvelopeTextsInOrder) {
  struct Row {
    const char* name;
    std::function<void(Json&)> edit;
    const char* error;
  };
  // cachedAt counts as part of the identity, so 30 February gives the identity text. An error
  // inside the payload comes through with the payload's own text, unchanged.
  const Row rows[] = {
      {"valid", [](Json&) {}, ""},
      {"missing member", [](Json& e) { e.erase("cachedAt"); },
       "Zerka Resources cache envelope is invalid"},
      {"eighth member", [](Json& e) { e["x"] = 1; }, "Zerka Resources cache envelope is invalid"},
      {"a string", [](Json& e) { e = "envelope"; }, "Zerka Resources cache envelope is invalid"},
      {"other appResourceId", [](Json& e) { e["appResourceId"] = "ar_other"; },
       "Zerka Resources cache envelope identity is invalid"},
      {"other environment", [](Json& e) { e["environment"] = "production"; },
       "Zerka Resources cache envelope identity is invalid"},
      {"foreign subject", [](Json& e) { e["subjectKey"] = "another-key"; },
       "Zerka Resources cache envelope identity is invalid"},
      {"cacheSchemaVersion 3", [](Json& e) { e["cacheSchemaVersion"] = 3; },
       "Zerka Resources cache envelope identity is invalid"},
      {"cacheSchemaVersion 1.0", [](Json& e) { e["cacheSchemaVersion"] = 1.0; },
       "Zerka Resources cache envelope identity is invalid"},
      {"resourceSchemaVersion 1", [](Json& e) { e["resourceSchemaVersion"] = 1; },
       "Zerka Resources cache envelope identity is invalid"},
      {"cachedAt impossible", [](Json& e) { e["cachedAt"] = "2026-02-30T00:00:00.000Z"; },
       "Zerka Resources cache envelope identity is invalid"},
      {"identity before payload",
       [](Json& e) {
         // An array payload would give the aggregate envelope text if it were reached, so the
         // identity text proves the order.
         e["cachedAt"] = "now";
         e["payload"] = Json::array();
       },
       "Zerka Resources cache envelope identity is invalid"},
      {"payload's own text", [](Json& e) { e["payload"]["schemaVersion"] = 2.0; },
       "Zerka Resources aggregate identity is invalid"},
  };
  for (const auto& row : rows) {
    Json value = envelope();
    row.edit(value);
    auto status = validation::validate_envelope(value, context());
    EXPECT_EQ(status ? "" : status.error(), row.error) << row.name;
  }
}

TEST(CacheValidation, SerialisedSizeCapIsInclusive) {
  // 32 MiB, written out as a number so that the test fails if kMaxEnvelopeBytes moves either way:
  // a smaller limit would refuse exact, a larger one would accept over.
  constexpr std::size_t kCap = 33554432;
  // A JSON string is written as its text between quotes, then the line feed: 3 bytes more.
  Json exact(std::string(kCap - 3, 'x'));
  auto written = validation::serialize_cache_json(exact, validation::kMaxEnvelopeBytes);
  ASSERT_TRUE(written) << written.error();
  EXPECT_EQ(written->size(), kCap);
  EXPECT_EQ(written->back(), '\n');
  // 33554430 letters plus 3 bytes make 33554433, one past the cap.
  Json over(std::string(kCap - 2, 'x'));
  auto refused = validation::serialize_cache_json(over, validation::kMaxEnvelopeBytes);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Zerka Resources cache payload exceeds 33554432 bytes");
  // The message names the limit passed in, not the constant. Indentation counts towards the size:
  // the indented form takes 13 bytes, while {"a":1} on one line with its line feed would take 8
  // and fit.
  EXPECT_EQ(validation::serialize_cache_json(Json{{"a", 1}}, 10).error(),
            "Zerka Resources cache payload exceeds 10 bytes");
}

// The stored form is byte for byte what Python's json.dumps(sort_keys=True, indent=2,
// ensure_ascii=False) writes, plus a line feed, for text with non-ASCII letters and escapes,
// numbers of every kind, and empty and nested containers.
TEST(CacheValidation, StoredBytesMatchPythonsPrettyPrinter) {
  const std::filesystem::path python = "/usr/bin/python3";
  if (!std::filesystem::exists(python)) GTEST_SKIP() << "python3 is not installed";
  const std::string fixture = R"({
    "zeta": "ünïcødé 日本語 😀 \u2028 \u007f",
    "alpha": {"b": [], "a": {}, "c": [{}, [[]], null, true, false]},
    "Émile": "quote \" backslash \\ slash / tab \t newline \n cr \r bell \u0007 nul \u0000 \b \f",
    "numbers": [0, -0, 1, -17, 18446744073709551615, -9223372036854775808, 1.5, -0.0, 0.1,
                2.0, 1e15, 1234567890123456.0, 1e16, 1.5e16, 1e22, 1e-4, 0.00012, 1e-5,
                1.234e-7, 3.141592653589793, 5e-324, 1.7976931348623157e308, 100.25],
    "é": 1, "e": 2, "E": 3, "\u00e8": 4, "z\u0000": 5, "": 6
  })";
  vessa::test::TempDir dir;
  auto path = dir.write("fixture.json", fixture);
  // Python reads the same text from the file, so a mismatch in the final comparison can come from
  // this parser as well as from the serialiser.
  auto parsed = vessa::base::json::parse_strict(fixture);
  ASSERT_TRUE(parsed) << parsed.error();
  auto ours = validation::serialize_cache_json(*parsed, validation::kMaxEnvelopeBytes);
  ASSERT_TRUE(ours) << ours.error();

  // With -c, the first argument after the program text is sys.argv[1], here the fixture's path.
  // Writing UTF-8 bytes to sys.stdout.buffer keeps the child's locale from changing the encoding.
  auto theirs = vessa::test::run_child(
      {python.string(), "-c",
       "import json, sys\n"
       "value = json.load(open(sys.argv[1], encoding='utf-8'))\n"
       "sys.stdout.buffer.write((json.dumps(value, sort_keys=True, indent=2, "
       "ensure_ascii=False) + '\\n').encode('utf-8'))\n",
       path.string()});
  ASSERT_EQ(theirs.exit_code, 0) << theirs.err;
  EXPECT_EQ(*ours, theirs.out);
}
