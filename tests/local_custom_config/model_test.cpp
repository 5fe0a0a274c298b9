// The document's records: mapping from an accepted object, equality, the two written forms and
// the environment word.
#include "local_custom_config/model/model.hpp"

#include <cstdio>

#include <gtest/gtest.h>

#include "local_custom_config/fixture.hpp"
#include "support/temp_dir.hpp"

namespace vessa::local_custom_config::model {
namespace {

using nlohmann::json;

// The text is trimmed of Unicode blanks as well, such as U+00A0 and U+3000, and compared without
// regard to case, but only the full words count: "prod", "dev" and "stage" give nothing. Absent,
// empty and blank text all give nothing too, so a caller cannot tell them from an unknown word.
TEST(Model, ParseRuntimeEnvironment) {
  struct Row {
    std::optional<std::string_view> text;
    std::optional<RuntimeResourceEnvironment> expected;
  };
  const std::vector<Row> rows = {
      {std::nullopt, std::nullopt},
      {"", std::nullopt},
      {" \t\u00a0", std::nullopt},
      {"prod", std::nullopt},
      {"dev", std::nullopt},
      {"stage", std::nullopt},
      {"PRODUCTION", RuntimeResourceEnvironment::production},
      {" Staging ", RuntimeResourceEnvironment::staging},
      {"\u3000development\n", RuntimeResourceEnvironment::development},
      {"st\u00e4ging", std::nullopt},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(parse_runtime_environment(row.text), row.expected) << (row.text ? *row.text : "none");
  }
}

TEST(Model, MappingTakesOnlyWellTypedMembers) {
  auto base = test::document(2);
  // `note` is optional, so a value of the wrong type is dropped and the entry stays. The rows
  // further down show the opposite for required members: one bad value there rejects the whole
  // document.
  base["overrides"] = {{{"enabled", true}, {"target", "a"}, {"url", "u"}, {"note", 5}},
                       {{"enabled", false}, {"target", "b"}, {"url", "u"}, {"note", nullptr}},
                       {{"enabled", false}, {"target", "c"}, {"url", "u"}, {"note", "kept"}}};
  auto built = build_validated_config(base, 2);
  ASSERT_TRUE(built);
  EXPECT_FALSE(built->overrides()[0].note);
  EXPECT_FALSE(built->overrides()[1].note);
  EXPECT_EQ(built->overrides()[2].note, "kept");
  EXPECT_EQ(to_json(*built)["overrides"][0],
            (json{{"enabled", true}, {"target", "a"}, {"url", "u"}}));
  // A null pointer means that the document had no `computes`; an empty list is a different state.
  EXPECT_EQ(built->computes(), nullptr);

  struct Row {
    const char* name;
    json change;  // merged into the document
  };
  const std::vector<Row> nothing = {
      {"enabled missing", {{"overrides", {{{"target", "a"}, {"url", "u"}}}}}},
      {"enabled as text", {{"overrides", {{{"enabled", "true"}, {"target", "a"}, {"url", "u"}}}}}},
      {"environment capitalised", {{"environment", "Staging"}}},
      {"configId a number", {{"configId", 3}}},
      {"computes not an array", {{"computes", {{"a", 1}}}}},
  };
  for (const auto& row : nothing) {
    auto doc = test::document(2);
    // A merge patch replaces arrays whole, so a row's `overrides` takes the place of the empty
    // list, while a plain member such as `environment` is simply overwritten.
    doc.merge_patch(row.change);
    EXPECT_FALSE(build_validated_config(doc, 2)) << row.name;
  }
  // Schema 1 never consults computes.
  auto v1 = test::document(1);
  v1["computes"] = "anything";
  auto one = build_validated_config(v1, 1);
  ASSERT_TRUE(one);
  EXPECT_FALSE(to_json(*one).contains("computes"));
}

// Entries are compared by position, and a `computes` that is absent differs from one that is
// empty. The written form keeps that difference, so reading a document back gives an equal one.
TEST(Model, EqualityIsOrderedAndTellsAbsentFromEmpty) {
  auto doc = test::document(2);
  doc["overrides"] = {test::override_entry("a", "u"), test::override_entry("b", "u")};
  auto swapped = doc;
  std::swap(swapped["overrides"][0], swapped["overrides"][1]);
  auto with_empty = doc;
  with_empty["computes"] = json::array();
  auto a = build_validated_config(doc, 2);
  auto b = build_validated_config(swapped, 2);
  auto c = build_validated_config(with_empty, 2);
  ASSERT_TRUE(a && b && c);
  EXPECT_EQ(*a, *build_validated_config(doc, 2));
  EXPECT_NE(*a, *b);
  EXPECT_NE(*a, *c);
  EXPECT_EQ(to_json(*c)["computes"], json::array());
  EXPECT_FALSE(to_json(*a).contains("computes"));
  // Same fields under another schema are another document.
  auto v1 = build_validated_config(doc, 1);
  EXPECT_NE(*a, *v1);
}

// The stored bytes are what Python's json.dumps(indent=2, ensure_ascii=False) writes.
TEST(Model, IndentedFormMatchesPython) {
  auto doc = test::document(2);
  // Gathers the characters on which JSON writers tend to differ. Python escapes the quote, the
  // backslash and control characters below 0x20, but with `ensure_ascii=False` it writes accents,
  // the emoji, 0x7F and the slash as they are; the same goes for U+2028 in the note below.
  doc["configId"] = "caf\u00e9 \xF0\x9F\x98\x80 \"q\" \\ \x01 \x1f \x7f /";
  doc["overrides"] = {{{"enabled", true},
                       {"target", "t\n\t\r\b\f"},
                       {"url", "https://x.example/"},
                       {"note", "\u2028 end"}}};
  // An empty list is its own case in an indented form: Python writes it as [] on one line.
  doc["computes"] = json::array();
  auto built = build_validated_config(doc, 2);
  ASSERT_TRUE(built);
  auto mine = to_indented_text(*built) + "\n";

  vessa::test::TempDir dir;
  // Python keeps members in the order it reads them, so the order in the compact text also decides
  // the order in the output compared below.
  auto input = dir.write("in.json", to_compact_text(*built));
  auto script =
      dir.write("dump.py",
                "import json, sys\n"
                "d = json.load(open(sys.argv[1], encoding='utf-8'))\n"
                "sys.stdout.buffer.write((json.dumps(d, indent=2, ensure_ascii=False) + '\\n')"
                ".encode('utf-8'))\n");
  std::string command = "python3 " + script.string() + " " + input.string();
  FILE* pipe = popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string python;
  char buffer[4096];
  for (std::size_t n; (n = fread(buffer, 1, sizeof buffer, pipe)) > 0;) python.append(buffer, n);
  // A status other than 0 means that Python was not found or the script failed; the comparison
  // would then only show missing text.
  ASSERT_EQ(pclose(pipe), 0);
  EXPECT_EQ(mine, python);
  // Index 1 is the alternative that holds a schema 2 document, which this one is.
  EXPECT_EQ(to_compact_text(*built), built->document.index() == 1 ? to_json(*built).dump() : "");
}

}  // namespace
}  // namespace vessa::local_custom_config::model
