#include "base/json_text.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace bj = vessa::base::json;

TEST(JsonText, MemberTextAndCountFollowTheTopLevelObject) {
  struct Case {
    const char* text;
    const char* key;
    std::optional<std::string_view> member;
    std::optional<std::size_t> count;
  };
  const Case cases[] = {
      {R"({"a":1})", "a", "1", 1},
      {R"( { "a" : {"x":[1,"]}"]} , "b":2 } )", "a", R"({"x":[1,"]}"]})", 1},
      // The last of a repeated key, as the parsed value keeps it; every one is counted.
      {R"({"a":"first","a":"second"})", "a", R"("second")", 2},
      // Escaped spellings name the same key; keys inside values do not count.
      {R"({"\u0061":true,"b":{"a":0},"a":null})", "a", "null", 2},
      {R"({"b":"\"a\":1"})", "a", std::nullopt, 0},
      {R"({"a\"b":1,"ab":2})", "ab", "2", 1},
      {R"({})", "a", std::nullopt, 0},
      {R"({"a":-1.5e3})", "a", "-1.5e3", 1},
      // Not an object, or not well-formed: nothing.
      {R"(["a",1])", "a", std::nullopt, std::nullopt},
      {R"({"a":1)", "a", std::nullopt, std::nullopt},
      {R"({"a" 1})", "a", std::nullopt, std::nullopt},
      {"", "a", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(bj::member_text(c.text, c.key), c.member) << c.text;
    EXPECT_EQ(bj::count_member(c.text, c.key), c.count) << c.text;
  }
}

TEST(JsonText, MemberTextAgreesWithTheParsedValue) {
  // Whatever the member text is, it parses to the value the library gives for that key.
  const char* texts[] = {
      R"({"args":{"k":[1,2,{"z":"}"}]},"cmd":"x"})",
      R"({"args":"s","args":{"last":true}})",
      R"({"cmd":"x","args":[],"callback":3})",
  };
  for (const char* text : texts) {
    auto parsed = nlohmann::json::parse(text);
    auto member = bj::member_text(text, "args");
    ASSERT_TRUE(member) << text;
    EXPECT_EQ(nlohmann::json::parse(*member), parsed["args"]) << text;
  }
}
