#include "base/json.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "support/temp_dir.hpp"

namespace json = vessa::base::json;
using json::Json;
using json::parse_strict;
using json::RecordReader;

TEST(StrictJson, RefusesDuplicateKeysAtAnyDepthUnlessAllowed) {
  for (const char* text :
       {R"({"a":1,"a":2})", R"({"outer":{"k":true,"k":false}})", R"([{"x":[]},{"y":1,"y":1}])"}) {
    auto parsed = parse_strict(text);
    ASSERT_FALSE(parsed) << text;
    EXPECT_EQ(parsed.error().rfind("duplicate field `", 0), 0u) << parsed.error();
  }
  EXPECT_EQ(parse_strict(R"({"a":1,"a":2})").error(), "duplicate field `a`");

  json::ParseOptions lenient;
  lenient.refuse_duplicate_keys = false;
  auto last_wins = parse_strict(R"({"a":1,"a":{"b":2}})", lenient);
  ASSERT_TRUE(last_wins);
  EXPECT_EQ((*last_wins)["a"]["b"], 2);
}

TEST(StrictJson, KeepsIntegersAndFloatsApartAndMatchesTheLibraryOnValidInput) {
  auto parsed = parse_strict(
      R"({"i":1,"n":-3,"f":1.0,"e":1e2,"big":18446744073709551615,"s":"\u00e9","z":[null,true]})");
  ASSERT_TRUE(parsed) << parsed.error();
  EXPECT_TRUE((*parsed)["i"].is_number_unsigned());
  EXPECT_TRUE((*parsed)["n"].is_number_integer());
  EXPECT_TRUE((*parsed)["f"].is_number_float());
  EXPECT_TRUE((*parsed)["e"].is_number_float());
  EXPECT_EQ((*parsed)["big"].get<std::uint64_t>(), 18446744073709551615u);
  EXPECT_EQ(
      *parsed,
      Json::parse(
          R"({"i":1,"n":-3,"f":1.0,"e":1e2,"big":18446744073709551615,"s":"\u00e9","z":[null,true]})"));
  for (const char* scalar : {"0", "\"x\"", "null", "[]", "{}", " [1, [2, [3]]] "}) {
    auto value = parse_strict(scalar);
    ASSERT_TRUE(value) << scalar;
    EXPECT_EQ(*value, Json::parse(scalar)) << scalar;
  }
}

TEST(StrictJson, SyntaxErrorsSayWhereAndNothingTrailsTheDocument) {
  struct Case {
    const char* text;
    const char* contains;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"", "line 1, column 1"},
           {"{\"a\":1,}", "line 1, column 8"},
           {"{\"a\":1}\n x", "line 2, column 2"},
           {"[1,2", "unexpected end of input"},
           {"{\"a\":'x'}", "invalid literal"},
           {"\"\xff\"", "invalid string"},
           {"// c\n1", "invalid literal"},
       }) {
    auto parsed = parse_strict(c.text);
    ASSERT_FALSE(parsed) << c.text;
    EXPECT_NE(parsed.error().find(c.contains), std::string::npos) << parsed.error();
    EXPECT_EQ(parsed.error().find("[json.exception"), std::string::npos) << parsed.error();
  }
}

TEST(StrictJson, NothingFollowsTheDocumentNotEvenAfterANulByte) {
  using namespace std::string_literals;
  struct Case {
    std::string text;
    const char* error;  // nullptr: accepted
  };
  for (const Case& c : std::vector<Case>{
           {"{\"a\":1}\0garbage"s,
            "parse error at line 1, column 8: a NUL byte follows the document"},
           {"{\"a\":1}\0"s, "parse error at line 1, column 8: a NUL byte follows the document"},
           {"[1,\n 2]  \0 \n"s, "parse error at line 2, column 6: a NUL byte follows the document"},
           {"1\0"s, "parse error at line 1, column 2: a NUL byte follows the document"},
           {"\0"s, "unexpected end of input"},
           {"{\"a\":\0}"s, "unexpected end of input"},
           {"\"a\0b\""s, "invalid string"},
           {"{\"a\":1} \r\n\t"s, nullptr},
       }) {
    auto parsed = parse_strict(c.text);
    if (!c.error) {
      EXPECT_TRUE(parsed) << parsed.error();
      continue;
    }
    ASSERT_FALSE(parsed) << c.text;
    EXPECT_NE(parsed.error().find(c.error), std::string::npos) << parsed.error();
  }
}

TEST(StrictJson, AByteOrderMarkIsRefusedUnlessTheCallerAllowsOne) {
  const std::string bom = "\xEF\xBB\xBF";
  auto refused = parse_strict(bom + R"({"a":1})");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(),
            "parse error at line 1, column 1: a UTF-8 byte-order mark is not allowed");
  EXPECT_FALSE(parse_strict(bom));

  json::ParseOptions allowing;
  allowing.allow_byte_order_mark = true;
  auto read = parse_strict(bom + R"({"a":1})", allowing);
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ((*read)["a"], 1);
  EXPECT_TRUE(parse_strict(R"({"a":1})", allowing)) << "the mark is optional";
  // One mark, not two; and a mark inside a string is only text.
  EXPECT_FALSE(parse_strict(bom + bom + "1", allowing));
  EXPECT_FALSE(parse_strict(" " + bom + "1", allowing));
  auto inside = parse_strict("\"" + bom + "\"");
  ASSERT_TRUE(inside) << inside.error();
  EXPECT_EQ(inside->get<std::string>(), bom);
}

TEST(StrictJson, RefusesNestingDeeperThanTheLimit) {
  std::string deep(129, '[');
  deep += std::string(129, ']');
  EXPECT_EQ(parse_strict(deep).error(), "recursion limit exceeded");
  std::string fine(128, '[');
  fine += std::string(128, ']');
  EXPECT_TRUE(parse_strict(fine));
  std::string very_deep(200000, '[');
  EXPECT_FALSE(parse_strict(very_deep));
}

TEST(JsonSizeCap, RefusesOversizeFilesAndTextInTheCallersWords) {
  vessa::test::TempDir dir;
  auto small = dir.write("small.json", R"({"a":1})");
  auto big = dir.write("big.json", std::string(4097, ' '));

  json::ReadOptions options;
  options.cap = 4096;
  options.too_large = [](std::size_t cap, std::uint64_t) {
    return fmt::format("control file exceeds {} bytes", cap);
  };
  auto read = json::read_file_capped(small, options);
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, R"({"a":1})");

  auto refused = json::read_file_capped(big, options);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, json::FileReadError::Kind::too_large);
  EXPECT_EQ(refused.error().message, "control file exceeds 4096 bytes");

  options.cap = 4097;
  EXPECT_TRUE(json::read_file_capped(big, options)) << "the cap itself is allowed";

  auto missing = json::read_file_capped(dir / "none.json", options);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, json::FileReadError::Kind::not_found);
  EXPECT_EQ(missing.error().message, "No such file or directory (os error 2)");

  auto directory = json::read_file_capped(dir.path(), options);
  ASSERT_FALSE(directory);
  EXPECT_EQ(directory.error().kind, json::FileReadError::Kind::not_regular);

  std::filesystem::create_symlink(small, dir / "link.json");
  options.no_follow = true;
  auto link = json::read_file_capped(dir / "link.json", options);
  ASSERT_FALSE(link);
  EXPECT_EQ(link.error().error_number, ELOOP);

  EXPECT_EQ(json::check_size(std::string(11, 'x'), 10).error(), "the file is larger than 10 bytes");
  EXPECT_TRUE(json::check_size(std::string(10, 'x'), 10));
}

TEST(JsonSizeCap, TheLargestCapReadsWholeFiles) {
  vessa::test::TempDir dir;
  std::string text(70000, 'x');
  auto big = dir.write("big.json", text);
  auto empty = dir.write("empty.json", "");
  for (std::size_t cap : {std::size_t(SIZE_MAX), std::size_t(SIZE_MAX - 1)}) {
    json::ReadOptions options;
    options.cap = cap;
    auto read = json::read_file_capped(big, options);
    ASSERT_TRUE(read) << read.error().message;
    EXPECT_EQ(*read, text);
    auto none = json::read_file_capped(empty, options);
    ASSERT_TRUE(none) << none.error().message;
    EXPECT_EQ(*none, "");
  }
}

TEST(JsonRecord, ReadsRequiredAndOptionalFieldsWithTheReadersMessages) {
  auto doc = *parse_strict(
      R"({"id":"a1","epoch":7,"ratio":2,"flag":true,"note":null,"tags":["x"],"neg":-1,"name":5,"fl":1.0})");
  RecordReader reader(doc, "struct DocumentLease");
  EXPECT_EQ(reader.required<std::string>("id"), "a1");
  EXPECT_EQ(reader.required<std::uint32_t>("epoch"), 7u);
  EXPECT_EQ(reader.required<double>("ratio"), 2.0);
  EXPECT_EQ(reader.required<bool>("flag"), true);
  EXPECT_EQ(reader.optional<std::string>("note").value(), std::nullopt);
  EXPECT_EQ(reader.optional<std::string>("absent").value(), std::nullopt);
  EXPECT_EQ(reader.optional<std::string>("id").value(), "a1");
  EXPECT_EQ(reader.required<std::vector<std::string>>("tags"), std::vector<std::string>{"x"});

  EXPECT_EQ(reader.required<std::string>("missing").error(), "missing field `missing`");
  EXPECT_EQ(reader.required<std::string>("name").error(),
            "field `name`: invalid type: integer `5`, expected a string");
  EXPECT_EQ(reader.required<std::uint64_t>("neg").error(),
            "field `neg`: invalid value: integer `-1`, expected u64");
  EXPECT_EQ(reader.required<std::uint64_t>("fl").error(),
            "field `fl`: invalid type: floating point `1.0`, expected u64");
  EXPECT_EQ(reader.required<std::uint8_t>("epoch").value(), 7);
  EXPECT_EQ(reader.optional<bool>("id").error(),
            "field `id`: invalid type: string \"a1\", expected a boolean");

  auto not_object = Json::parse("[1]");
  RecordReader wrong(not_object, "struct Capability");
  EXPECT_EQ(wrong.required<std::string>("id").error(),
            "invalid type: sequence, expected struct Capability");
}

TEST(JsonRecord, RefusesKeysOutsideTheRecordWhenAsked) {
  auto doc = *parse_strict(R"({"a":1,"b":2,"zz":3})");
  RecordReader reader(doc, "struct R");
  (void)reader.required<int>("a");
  (void)reader.optional<int>("b");
  EXPECT_EQ(reader.refuse_unknown().error(), "unknown field `zz`, expected `a` or `b`");
  EXPECT_EQ(reader.refuse_unknown({"a", "b", "c"}).error(),
            "unknown field `zz`, expected one of `a`, `b`, `c`");
  EXPECT_EQ(reader.refuse_unknown({"a"}).error(), "unknown field `b`, expected `a`");
  EXPECT_TRUE(reader.refuse_unknown({"a", "b", "zz"}));
}
