/*
 * Checks strict JSON reading, nesting and size limits, record field reading and compact writing,
 * mostly by comparing exact results and message texts. Text goes through parse_strict into a Json
 * value, and the expected answer often comes from the library itself: its parse on the reading
 * side, its dump on the writing side. Calls that can fail return a result holding either a value
 * or an error, so a test asserts which one it has before looking inside wherever a wrong turn
 * would hide the cause. The tests share no mutable state and can run in any order; those that need
 * files make their own temporary directory.
 */
#include "base/json.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/json_writer.hpp"
#include "nested_text.hpp"
#include "support/temp_dir.hpp"

namespace json = vessa::base::json;
using json::Json;
using json::parse_strict;
using json::RecordReader;

TEST(StrictJson, RefusesDuplicateKeysAtAnyDepthUnlessAllowed) {
  // The repeat sits at the top level, in a nested object, and in an object inside an array. The
  // last case repeats the same value, so equal values do not excuse a repeated key.
  for (const char* text :
       {R"({"a":1,"a":2})", R"({"outer":{"k":true,"k":false}})", R"([{"x":[]},{"y":1,"y":1}])"}) {
    auto parsed = parse_strict(text);
    ASSERT_FALSE(parsed) << text;
    // rfind with position 0 can only match at the very start, so this is a starts-with check: a
    // message that has the words further on gives npos and fails.
    EXPECT_EQ(parsed.error().rfind("duplicate field `", 0), 0u) << parsed.error();
  }
  EXPECT_EQ(parse_strict(R"({"a":1,"a":2})").error(), "duplicate field `a`");

  json::ParseOptions lenient;
  lenient.refuse_duplicate_keys = false;
  auto last_wins = parse_strict(R"({"a":1,"a":{"b":2}})", lenient);
  ASSERT_TRUE(last_wins);
  // The later value replaces the earlier one whole, even though the first is a number and the
  // second an object.
  EXPECT_EQ((*last_wins)["a"]["b"], 2);
}

TEST(StrictJson, KeepsIntegersAndFloatsApartAndMatchesTheLibraryOnValidInput) {
  auto parsed = parse_strict(
      R"({"i":1,"n":-3,"f":1.0,"e":1e2,"big":18446744073709551615,"s":"\u00e9","z":[null,true]})");
  ASSERT_TRUE(parsed) << parsed.error();
  // The kinds are checked one by one because the library compares numbers by value: 1 and 1.0 are
  // equal to it, so the comparison with Json::parse below would not notice an integer read as a
  // float. The exponent alone makes 1e2 a float, though its value is whole.
  EXPECT_TRUE((*parsed)["i"].is_number_unsigned());
  EXPECT_TRUE((*parsed)["n"].is_number_integer());
  EXPECT_TRUE((*parsed)["f"].is_number_float());
  EXPECT_TRUE((*parsed)["e"].is_number_float());
  // This is 2^64 - 1, which fits no signed 64-bit integer and would lose digits as a double.
  EXPECT_EQ((*parsed)["big"].get<std::uint64_t>(), 18446744073709551615u);
  EXPECT_EQ(
      *parsed,
      Json::parse(
          R"({"i":1,"n":-3,"f":1.0,"e":1e2,"big":18446744073709551615,"s":"\u00e9","z":[null,true]})"));
  // A document need not be an object or array: a bare scalar is accepted, and so is white space on
  // both sides.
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
    // The library starts its exception texts with this tag; callers get the message without it.
    EXPECT_EQ(parsed.error().find("[json.exception"), std::string::npos) << parsed.error();
  }
}

TEST(StrictJson, NothingFollowsTheDocumentNotEvenAfterANulByte) {
  using namespace std::string_literals;
  // The text is a std::string, built with the s suffix, because a const char* would end at the
  // first NUL and drop the bytes under test.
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
      // Leaves before the search below, which must not be given the null pointer that marks an
      // accepted text.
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
  // A mark with nothing behind it is no document either.
  EXPECT_FALSE(parse_strict(bom));

  json::ParseOptions allowing;
  allowing.allow_byte_order_mark = true;
  auto read = parse_strict(bom + R"({"a":1})", allowing);
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ((*read)["a"], 1);
  EXPECT_TRUE(parse_strict(R"({"a":1})", allowing)) << "the mark is optional";
  // One mark, not two; and a mark inside a string is only text.
  EXPECT_FALSE(parse_strict(bom + bom + "1", allowing));
  // Even when allowed, the mark counts only as the very first bytes; one space before it is enough
  // for refusal.
  EXPECT_FALSE(parse_strict(" " + bom + "1", allowing));
  auto inside = parse_strict("\"" + bom + "\"");
  ASSERT_TRUE(inside) << inside.error();
  EXPECT_EQ(inside->get<std::string>(), bom);
}

using vessa::test::nested_text;

TEST(StrictJson, RefusesNestingDeeperThanTheLimit) {
  // Pins the constant because the messages expected below spell out 128 and 129.
  EXPECT_EQ(json::kMaxNesting, 128u);
  const std::string refusal = "JSON nested deeper than 128 levels";
  auto deep = parse_strict(nested_text(json::kMaxNesting + 1));
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error(), refusal);
  EXPECT_TRUE(parse_strict(nested_text(json::kMaxNesting)));
  // None of these brackets is closed, yet the answer is the nesting refusal and not an unexpected
  // end of input: the limit stops the reader before it gets to the end of the text.
  EXPECT_EQ(parse_strict(std::string(200000, '[')).error(), refusal);
  // A document that holds outside values in a container of its own allows that one level.
  json::ParseOptions holder;
  holder.max_depth = json::kMaxNesting + 1;
  EXPECT_TRUE(parse_strict("[" + nested_text(json::kMaxNesting) + "]", holder));
  // The outer bracket adds a level to the 129 inside, making 130 against a limit of 129. The
  // message names the limit in force, not the default one.
  EXPECT_EQ(parse_strict("[" + nested_text(json::kMaxNesting + 1) + "]", holder).error(),
            "JSON nested deeper than 129 levels");
}

// Taking a top-level object apart member by member reads exactly what the whole reader reads:
// the same members, values and refusals; a repeated key arrives each time it is written.
TEST(StrictJson, MembersOfATopLevelObjectArriveAsTheWholeReaderReadsThem) {
  struct Case {
    const char* name;
    std::string text;
    bool allow_repeats = false;
  };
  const std::vector<Case> cases = {
      {"scalars and containers", R"({"a":1,"b":[1,{"c":null}],"d":{"e":"f","g":[]},"h":1.5})"},
      {"an empty object", " {} "},
      {"nested repeats refused", R"({"a":{"b":1,"b":2}})"},
      {"top-level repeats refused", R"({"a":1,"b":2,"a":3})"},
      {"top-level repeats allowed", R"({"a":1,"b":2,"a":[3]})", true},
      {"a syntax error after a member", R"({"a":1,"b":})"},
      {"a NUL after the document", std::string(R"({"a":1})") + '\0'},
      {"a byte-order mark", "\xEF\xBB\xBF{}"},
      {"too deep below a member", "{\"a\":" + nested_text(json::kMaxNesting) + "}"},
      {"an array", "[1,2]"},
      {"a string", R"("text")"},
  };
  for (const auto& c : cases) {
    json::ParseOptions options;
    options.refuse_duplicate_keys = !c.allow_repeats;
    auto whole = parse_strict(c.text, options);
    // A vector of pairs, not a map, so that repeated keys and their order of arrival survive for
    // the checks below.
    std::vector<std::pair<std::string, Json>> members;
    auto streamed = json::parse_strict_members(
        c.text,
        [&](std::string& key, Json&& value) { members.emplace_back(key, std::move(value)); },
        options);
    // Stops the test on a mismatch, since the code below reads the error or the value of both
    // results on the strength of this one check. When both fail, members delivered before the
    // error are left unused.
    ASSERT_EQ(streamed.has_value(), whole.has_value()) << c.name;
    if (!whole) {
      EXPECT_EQ(streamed.error(), whole.error()) << c.name;
      continue;
    }
    // Success carries a flag telling whether the document was an object. An array or a string is
    // still read without error, but gives false.
    EXPECT_EQ(*streamed, whole->is_object()) << c.name;
    if (!whole->is_object()) continue;
    Json rebuilt = Json::object();
    // Assigning in order of arrival lets a later repeat overwrite an earlier one, which is how the
    // whole reader settles repeats when they are allowed.
    for (auto& [key, value] : members) rebuilt[key] = std::move(value);
    EXPECT_EQ(rebuilt, *whole) << c.name;
    if (c.allow_repeats) {
      // Three arrivals, a, b and a, where the rebuilt object has only two members.
      ASSERT_EQ(members.size(), 3u) << c.name;
      EXPECT_EQ(members[0].first, "a");
      EXPECT_EQ(members[2].first, "a");
    }
  }
}

TEST(JsonNesting, ValuesBuiltInMemoryMeetTheSameLimit) {
  struct Case {
    std::string text;
    std::size_t limit;
    bool accepted;
  };
  // The limit counts containers, so a scalar passes at 0 while an empty array needs 1. In
  // {"a":[1,{"b":[]}],"c":2} the path is object, array, object, array: 4 levels. In the bracket
  // case the deepest branch is the last one, so looking at the first child alone would not find
  // it.
  const Case cases[] = {
      {"1", 0, true},
      {"[]", 0, false},
      {"[]", 1, true},
      {R"({"a":[1,{"b":[]}],"c":2})", 4, true},
      {R"({"a":[1,{"b":[]}],"c":2})", 3, false},
      {R"([[],[[]],[[[]]]])", 4, true},
      {R"([[],[[]],[[[]]]])", 3, false},
      {nested_text(json::kMaxNesting), json::kMaxNesting, true},
      {nested_text(json::kMaxNesting + 1), json::kMaxNesting, false},
  };
  json::ParseOptions unlimited;
  // The reader has a limit of its own; it is raised here so that the value with 129 levels gets
  // built and check_nesting is the one to refuse it.
  unlimited.max_depth = 1000;
  for (const auto& c : cases) {
    auto value = parse_strict(c.text, unlimited);
    ASSERT_TRUE(value) << c.text;
    auto checked = json::check_nesting(*value, c.limit);
    EXPECT_EQ(checked.has_value(), c.accepted) << c.text.substr(0, 40) << " limit " << c.limit;
    if (!checked) {
      EXPECT_EQ(checked.error(), json::too_deep_text(c.limit));
    }
  }
  // Far past any stack: the check itself never recurses.
  Json deep = 1;
  // Moving hands the chain on to its new outer array. A copy would walk the whole chain,
  // recursively, at every step.
  for (int i = 0; i < 200000; ++i) deep = Json::array({std::move(deep)});
  EXPECT_EQ(json::check_nesting(deep).error(), "JSON nested deeper than 128 levels");
}

TEST(JsonSizeCap, RefusesOversizeFilesAndTextInTheCallersWords) {
  vessa::test::TempDir dir;
  auto small = dir.write("small.json", R"({"a":1})");
  // One byte over the cap of 4096, so raising the cap to 4097 below tests the exact boundary with
  // the same file.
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

  // The link points at a file that was read without trouble above, so the refusal can only come
  // from the link itself. ELOOP is the error open gives for a symbolic link under O_NOFOLLOW.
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
  // Adding one to SIZE_MAX wraps to 0, while SIZE_MAX - 1 can still take it: the two caps stand on
  // either side of that overflow. An empty file must come back as empty text, not as an error.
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
  // An integer is accepted where a double is asked for, but not the reverse: 1.0 is refused as a
  // u64 below, although its value is whole.
  EXPECT_EQ(reader.required<double>("ratio"), 2.0);
  EXPECT_EQ(reader.required<bool>("flag"), true);
  // The outer result says whether the field was readable, the inner optional whether it was there.
  // Null and absent both give an empty optional, while a value of the wrong type is an error even
  // for an optional field.
  EXPECT_EQ(reader.optional<std::string>("note").value(), std::nullopt);
  EXPECT_EQ(reader.optional<std::string>("absent").value(), std::nullopt);
  EXPECT_EQ(reader.optional<std::string>("id").value(), "a1");
  EXPECT_EQ(reader.required<std::vector<std::string>>("tags"), std::vector<std::string>{"x"});

  EXPECT_EQ(reader.required<std::string>("missing").error(), "missing field `missing`");
  EXPECT_EQ(reader.required<std::string>("name").error(),
            "field `name`: invalid type: integer `5`, expected a string");
  // A negative integer is the right type with a value out of range, hence "invalid value" here and
  // "invalid type" for the float.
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
  // Without a list, the known keys are those asked for so far, so the two reads above have to come
  // first. Their results do not matter, only that the fields were named.
  EXPECT_EQ(reader.refuse_unknown().error(), "unknown field `zz`, expected `a` or `b`");
  EXPECT_EQ(reader.refuse_unknown({"a", "b", "c"}).error(),
            "unknown field `zz`, expected one of `a`, `b`, `c`");
  // Both b and zz are unknown here, and only the first is reported. A list given by the caller
  // stands in place of the fields already read: b was read above and is refused all the same.
  EXPECT_EQ(reader.refuse_unknown({"a"}).error(), "unknown field `b`, expected `a`");
  EXPECT_TRUE(reader.refuse_unknown({"a", "b", "zz"}));
}

namespace {

std::string written_text(const Json& value, json::WriteOptions options, json::Written* result) {
  // Starting with text in the buffer shows that the writer appends, and lets callers check that
  // the limit leaves these seven bytes out. The buffer is taken whatever the result, so result
  // must point to a Written.
  json::TextBuffer buffer(std::string("prefix:"));
  *result = json::write_compact(value, buffer, options);
  return buffer.take();
}

}  // namespace

// The plain run stops at the first byte a JSON string cannot carry as it is, wherever it stands
// in the sixty-four-, sixteen-, eight- and one-byte steps of the scan, and never at a byte next
// to the bounds of the plain range (' ', 0x7f).
TEST(JsonWriter, PlainRunStopsAtTheFirstSpecialByteAtEveryPosition) {
  const unsigned char special[] = {'"', '\\', 0x00, 0x01, 0x1f, 0x80, 0xc3, 0xff};
  // Neighbours of the special bytes: the space follows 0x1f, ! and # surround the quote, [ and ]
  // surround the backslash, and 0x7f comes just before 0x80. A comparison that is off by one would
  // stop at one of them.
  const unsigned char plain[] = {' ', '!', '#', '[', ']', 0x7f, 'a'};
  std::vector<std::size_t> lengths;
  for (std::size_t length = 0; length <= 40; ++length) lengths.push_back(length);
  // Lengths around the edges of the wide steps: 80 is 64 + 16, and 150 is 64 + 64 + 16 with 6
  // single bytes left over.
  for (std::size_t length : {63, 64, 65, 79, 80, 81, 127, 128, 129, 150}) lengths.push_back(length);
  for (std::size_t length : lengths) {
    for (unsigned char filler : plain) {
      const std::string text(length, static_cast<char>(filler));
      EXPECT_EQ(json::plain_run(text.data(), text.data() + text.size()), length)
          << "length " << length << ", filler " << int{filler};
      for (std::size_t at = 0; at < length; ++at) {
        for (unsigned char stop : special) {
          std::string marked = text;
          marked[at] = static_cast<char>(stop);
          // A second special byte further on must not move the answer.
          if (at + 3 < length) marked[at + 3] = '"';
          EXPECT_EQ(json::plain_run(marked.data(), marked.data() + marked.size()), at)
              << "length " << length << ", byte " << int{stop} << " at " << at;
        }
      }
    }
  }
}

TEST(JsonWriter, WritesAStringAsTheLibraryWritesItsValue) {
  using json::Written;
  const std::string long_plain(40, 'a');
  for (const std::string& text : {std::string(), long_plain + "\"\\\b\f\n\r\t\x01\x1f\x7f",
                                  std::string("é€😀\xC2\x80 tail")}) {
    SCOPED_TRACE(Json(text).dump());
    json::TextBuffer buffer(std::string("prefix:"));
    EXPECT_EQ(json::write_compact_string(text, buffer), Written::whole);
    EXPECT_EQ(buffer.take(), "prefix:" + Json(text).dump());
  }
  json::TextBuffer buffer;
  // 0xC3 opens a two-byte sequence, and the bracket cannot be its second byte.
  EXPECT_EQ(json::write_compact_string("ok \xC3(", buffer), Written::not_utf8);
}

TEST(JsonWriter, WritesTheLibrarysDumpAndStopsPastTheLimitExactly) {
  using json::Written;
  const std::string long_plain(40, 'a');
  const std::vector<Json> cases = {
      Json(nullptr),
      Json(true),
      Json(-9223372036854775807LL - 1),
      Json(18446744073709551615ULL),
      Json(0.1),
      Json(""),
      Json(long_plain + "\"\\\b\f\n\r\t\x01\x1f" + long_plain),
      Json("é€😀\xC2\x80 tail"),
      Json::parse(R"({"b":[1,{"":[]}],"a":{"k":"v"},"z":[[],{}]})"),
      Json::array({long_plain, Json::object({{long_plain, 2.5}})}),
  };
  for (const Json& value : cases) {
    SCOPED_TRACE(value.dump());
    const std::string dump = value.dump();
    Written result{};
    EXPECT_EQ(written_text(value, {}, &result), "prefix:" + dump);
    EXPECT_EQ(result, Written::whole);
    // U+0080 escaped on request, nothing else changed.
    std::string escaped = dump;
    // Needs no step expression: each replacement removes one raw U+0080 and puts only ASCII in its
    // place, so the search runs out.
    for (std::size_t at; (at = escaped.find("\xC2\x80")) != std::string::npos;)
      escaped.replace(at, 2, "\\u0080");
    EXPECT_EQ(written_text(value, {.escape_u0080 = true}, &result), "prefix:" + escaped);
    // The limit counts the value's own bytes only.
    written_text(value, {.limit = dump.size()}, &result);
    EXPECT_EQ(result, Written::whole);
    // One byte less must already fail: null is whole at a limit of 4 and too long at 3.
    written_text(value, {.limit = dump.size() - 1}, &result);
    EXPECT_EQ(result, Written::too_long);
  }
}

TEST(JsonWriter, TextThatIsNotUtf8IsFoundAnywhereEvenPastTheLimit) {
  using json::Written;
  const std::string bad = "ok\xC3(";
  // The bad bytes stand in a lone string, behind a hundred good ones, in a key, and in an array
  // inside an object. With limits of 0 and 10 the array is over the limit before its bad element
  // is reached, and not_utf8 must still win over too_long.
  for (const Json& value : {Json(bad), Json::array({std::string(100, 'x'), bad}),
                            Json::object({{bad, 1}}), Json::object({{"k", {1, bad}}})}) {
    for (std::size_t limit : {std::size_t{0}, std::size_t{10}, SIZE_MAX}) {
      Written result{};
      written_text(value, {.limit = limit}, &result);
      EXPECT_EQ(result, Written::not_utf8) << limit;
    }
  }
}

TEST(PageText, AValueWrittenInOrderKeepsItsMembersInsideASortedAnswer) {
  nlohmann::ordered_json status;
  status["zeta"] = 1;
  status["alpha"] = nlohmann::ordered_json::array({"b", "a"});
  status["mid"] = nlohmann::ordered_json{{"y", true}, {"x", nullptr}};
  // Json sorts its keys, so b is given first here and comes out second, while the ordered value
  // inside keeps zeta before alpha and y before x.
  const Json answer{{"b", json::in_written_order(status)}, {"a", 0}};
  EXPECT_EQ(json::page_text(answer),
            R"({"a":0,"b":{"zeta":1,"alpha":["b","a"],"mid":{"y":true,"x":null}}})");
  // With nothing written in order, the library's own text.
  const Json plain{{"b", 1}, {"a", "x"}};
  EXPECT_EQ(json::page_text(plain), plain.dump());
}

TEST(PageText, TextThatIsNotUtf8IsReplacedWhenWrittenInOrderAsTheWebViewReplacesIt) {
  // A name read from disk need not be UTF-8. The web view's delivery replaces such bytes; writing
  // the value in order must not throw in the command that builds the answer.
  nlohmann::ordered_json status;
  status["path"] = std::string("/home/u/caf\xe9");
  Json written;
  ASSERT_NO_THROW(written = json::in_written_order(status));
  // 0xE9 would open a three-byte sequence, but the string ends there, so the single byte becomes
  // one U+FFFD, written as EF BF BD.
  EXPECT_EQ(json::page_text(Json{{"s", written}}, Json::error_handler_t::replace),
            "{\"s\":{\"path\":\"/home/u/caf\xef\xbf\xbd\"}}");
}
