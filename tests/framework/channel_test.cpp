#include "framework/channel.hpp"

#include <gtest/gtest.h>

#include "base/json.hpp"

namespace vessa::framework {
namespace {

using nlohmann::json;

// What a posted message becomes: a call, or nothing when it is no call at all.
TEST(PageMessages, DecodeTable) {
  struct Row {
    const char* message;
    bool call;
    const char* command;
    std::optional<std::uint64_t> callback;
    const char* args;       // the parsed arguments, as JSON text
    const char* args_text;  // the arguments as the page wrote them
  };
  const Row rows[] = {
      {R"({"cmd":"health","callback":3,"args":{"a":1}})", true, "health", 3, R"({"a":1})",
       R"({"a":1})"},
      // A repeated key: the parsed form keeps the last, the text keeps both.
      {R"({"cmd":"x","callback":0,"args":{"k":1,"k":2}})", true, "x", 0, R"({"k":2})",
       R"({"k":1,"k":2})"},
      {R"({"cmd":"x"})", true, "x", std::nullopt, "{}", ""},
      {R"({"cmd":"x","callback":-1})", true, "x", std::nullopt, "{}", ""},
      {R"({"cmd":"x","callback":1.5})", true, "x", std::nullopt, "{}", ""},
      {R"({"cmd":"x","callback":"7"})", true, "x", std::nullopt, "{}", ""},
      {R"({"cmd":"x","callback":18446744073709551615})", true, "x", std::nullopt, "{}", ""},
      {R"({"cmd":"x","callback":9223372036854775807})", true, "x", 9223372036854775807ull, "{}",
       ""},
      {R"({"cmd":"x","args":[1,2]})", true, "x", std::nullopt, "[1,2]", "[1,2]"},
      {R"({"cmd":7})", false, "", std::nullopt, "", ""},
      {R"({"callback":1})", false, "", std::nullopt, "", ""},
      {R"(["cmd","x"])", false, "", std::nullopt, "", ""},
      {"not json", false, "", std::nullopt, "", ""},
      {"", false, "", std::nullopt, "", ""},
  };
  for (const auto& row : rows) {
    auto decoded = decode_page_message(row.message);
    ASSERT_EQ(decoded.has_value(), row.call) << row.message;
    if (!decoded) continue;
    EXPECT_EQ(decoded->command, row.command) << row.message;
    EXPECT_EQ(decoded->callback, row.callback) << row.message;
    EXPECT_EQ(decoded->args, json::parse(row.args)) << row.message;
    EXPECT_EQ(decoded->args_text, row.args_text) << row.message;
  }
}

std::string nested(std::size_t levels) {
  return std::string(levels, '[') + "1" + std::string(levels, ']');
}

// Arguments nested past the limit are never built: the call keeps its name and callback, and
// carries the refusal it is answered with. A message that is no call stays none, however deep.
TEST(PageMessages, ArgumentsNestedPastTheLimitAreRefused) {
  const std::size_t limit = base::json::kMaxNesting;
  const std::string refusal = "JSON nested deeper than 128 levels";
  struct Row {
    std::string message;
    bool call;
    std::optional<std::uint64_t> callback;
    std::optional<std::string> refusal;
  };
  const Row rows[] = {
      {R"({"cmd":"x","callback":4,"args":)" + nested(limit) + "}", true, 4, std::nullopt},
      {R"({"cmd":"x","callback":4,"args":)" + nested(limit + 1) + "}", true, 4, refusal},
      // Members after the deep value, and repeated ones, are read as the full reading does.
      {R"({"args":)" + nested(100000) + R"(,"callback":9,"cmd":"x"})", true, 9, refusal},
      {R"({"cmd":"y","callback":1,"x":)" + nested(200) + R"(,"cmd":"x","callback":-1})", true,
       std::nullopt, refusal},
      {R"({"cmd":"x","callback":9223372036854775808,"args":)" + nested(200) + "}", true,
       std::nullopt, refusal},
      {R"({"cmd":"x","args":{"cmd":"y","callback":2,"a":)" + nested(200) + "}}", true, std::nullopt,
       refusal},
      {R"({"cmd":"x","args":)" + nested(200) + R"(,"cmd":{"a":1}})", false, {}, {}},
      {R"({"cmd":7,"args":)" + nested(200) + "}", false, {}, {}},
      {"[" + nested(200) + R"(,{"cmd":"x"}])", false, {}, {}},
      {R"({"cmd":"x","args":)" + nested(200), false, {}, {}},
      {R"({"cmd":"x","args":)" + nested(200) + "} trailing", false, {}, {}},
      {R"({"cmd":"x","args":)" + nested(200) + std::string("}\0", 2), false, {}, {}},
  };
  for (const auto& row : rows) {
    const std::string shown = row.message.substr(0, 40) + "…";
    auto decoded = decode_page_message(row.message);
    ASSERT_EQ(decoded.has_value(), row.call) << shown;
    if (!decoded) continue;
    EXPECT_EQ(decoded->command, "x") << shown;
    EXPECT_EQ(decoded->callback, row.callback) << shown;
    EXPECT_EQ(decoded->refusal, row.refusal) << shown;
    if (row.refusal) {
      EXPECT_EQ(decoded->args, json::object()) << shown;
      EXPECT_EQ(decoded->args_text, "") << shown;
    }
  }
}

// Answers and events go into the page as scripts: the JSON is written so that no value can end
// the script early or run as code.
TEST(PageMessages, AnswerAndEventScriptsCarryTheirJson) {
  EXPECT_EQ(page_answer_script(3, Answer(json{{"ok", true}})),
            R"(window.__VESSA_INTERNAL__&&window.__VESSA_INTERNAL__.answer(3,true,{"ok":true}))");
  EXPECT_EQ(page_answer_script(4, Answer(tl::unexpected(json("no")))),
            R"(window.__VESSA_INTERNAL__&&window.__VESSA_INTERNAL__.answer(4,false,"no"))");
  EXPECT_EQ(page_event_script("a\"b", json{{"t", "x"}}),
            R"(window.__VESSA_INTERNAL__&&window.__VESSA_INTERNAL__.event("a\"b",{"t":"x"}))");
}

// A value written in its member order reaches the page in that order wherever it sits in an
// answer or an event; everything around it is the library's text, keys sorted.
TEST(PageMessages, AValueInWrittenOrderKeepsItsOrderOnThePage) {
  nlohmann::ordered_json ordered;
  ordered["z"] = 1;
  ordered["a"] = {{"y", true}, {"b", "q\"\n"}};
  const json written = base::json::in_written_order(ordered);
  EXPECT_EQ(base::json::page_text(written), R"({"z":1,"a":{"y":true,"b":"q\"\n"}})");
  EXPECT_NE(written, json::parse(ordered.dump())) << "only its own kind compares equal";

  const json around = {{"rows", json::array({written, 2})}, {"b", "x"}, {"a", nullptr}};
  const std::string text = R"({"a":null,"b":"x","rows":[{"z":1,"a":{"y":true,"b":"q\"\n"}},2]})";
  EXPECT_EQ(base::json::page_text(around), text);
  EXPECT_EQ(page_answer_script(5, Answer(around)),
            "window.__VESSA_INTERNAL__&&window.__VESSA_INTERNAL__.answer(5,true," + text + ")");
  EXPECT_EQ(page_answer_script(6, Answer(tl::unexpected(around))),
            "window.__VESSA_INTERNAL__&&window.__VESSA_INTERNAL__.answer(6,false," + text + ")");
  EXPECT_EQ(page_event_script("e", around),
            R"(window.__VESSA_INTERNAL__&&window.__VESSA_INTERNAL__.event("e",)" + text + ")");

  // A value with none is the library's own text, whatever the handler of bad UTF-8.
  const json plain = {{"b", "\xff"}, {"a", 1.5}};
  EXPECT_EQ(base::json::page_text(plain, json::error_handler_t::replace),
            plain.dump(-1, ' ', false, json::error_handler_t::replace));
  EXPECT_THROW((void)base::json::page_text(plain), json::type_error);
}

}  // namespace
}  // namespace vessa::framework
