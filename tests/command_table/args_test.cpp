/*
 * Checks how one argument is taken out of a command's JSON arguments and which exact text comes
 * back when it cannot be. An absent key has a message of its own; a present member goes to a type
 * check or to a reader the caller passes in, and a refusal there is wrapped with the command and
 * key names. The optional forms turn absence and null into nullopt instead of an error. Messages
 * are compared whole, so changing one word of a text fails a test here.
 */
#include "command_table/args.hpp"

#include <gtest/gtest.h>

namespace ct = vessa::command_table;
using nlohmann::json;

namespace {

// Flattens a result to one string so that success and refusal can share a comparison. The value
// itself is dropped, so tests that care about it compare the result directly.
template <typename T>
std::string outcome(const vessa::Result<T>& result) {
  return result ? "ok" : result.error();
}

}  // namespace

TEST(CommandArgs, RequiredParameters) {
  // The members state and extra are not asked for, and their presence must not disturb the read of
  // pinned.
  const json args = {{"pinned", true}, {"state", "ignored"}, {"extra", {1, 2}}};
  EXPECT_EQ(ct::required_arg<bool>(args, "window_set_pin", "pinned"), true);
  EXPECT_EQ(outcome(ct::required_arg<bool>(json::object(), "window_set_pin", "pinned")),
            "command window_set_pin missing required key pinned");
  // A key that is present with the wrong type gets the longer text, naming both the expected and
  // the found type. Null counts as present here, so it is refused by type and not reported as
  // missing.
  EXPECT_EQ(outcome(ct::required_arg<bool>({{"pinned", "yes"}}, "window_set_pin", "pinned")),
            "invalid args `pinned` for command `window_set_pin`: key `pinned`: expected a boolean, "
            "found a string");
  EXPECT_EQ(outcome(ct::required_arg<bool>({{"pinned", nullptr}}, "window_set_pin", "pinned")),
            "invalid args `pinned` for command `window_set_pin`: key `pinned`: expected a boolean, "
            "found null");
  // Keys are exact: no case folding, no trimming.
  EXPECT_EQ(outcome(ct::required_arg<bool>({{"Pinned", true}, {"pinned ", true}}, "window_set_pin",
                                           "pinned")),
            "command window_set_pin missing required key pinned");
  // Arguments that are no object have no members at all.
  EXPECT_EQ(outcome(ct::required_arg<bool>(json::array({true}), "window_set_pin", "pinned")),
            "command window_set_pin missing required key pinned");
}

TEST(CommandArgs, TypesAndTheirRefusals) {
  // One JSON value with the expected outcome for five target types: string, bool, double, uint64_t
  // and vector of strings. The initializers below are positional, so they must keep this order.
  struct Case {
    json value;
    std::string text, boolean, number, u64, list;
  };
  const std::string ok = "ok";
  // Booleans and numbers are quoted in a refusal with their value, strings, arrays and objects
  // only by kind. The number 7 reads as double and as uint64_t, while -1 and 1.5 read only as
  // double. List items count from zero: in ["a", 2] the offender is item 1.
  const Case cases[] = {
      {"s", ok, "expected a boolean, found a string", "expected a number, found a string",
       "expected an unsigned 64-bit integer, found a string",
       "expected a list of strings, found a string"},
      {false, "expected a string, found the boolean false", ok,
       "expected a number, found the boolean false",
       "expected an unsigned 64-bit integer, found the boolean false",
       "expected a list of strings, found the boolean false"},
      {7, "expected a string, found the number 7", "expected a boolean, found the number 7", ok, ok,
       "expected a list of strings, found the number 7"},
      {-1, "expected a string, found the number -1", "expected a boolean, found the number -1", ok,
       "expected an unsigned 64-bit integer, found the number -1",
       "expected a list of strings, found the number -1"},
      {1.5, "expected a string, found the number 1.5", "expected a boolean, found the number 1.5",
       ok, "expected an unsigned 64-bit integer, found the number 1.5",
       "expected a list of strings, found the number 1.5"},
      {json::array({"a", 2}), "expected a string, found an array",
       "expected a boolean, found an array", "expected a number, found an array",
       "expected an unsigned 64-bit integer, found an array",
       "expected a list of strings, item 1 is the number 2"},
      {json::array({"a", "b"}), "expected a string, found an array",
       "expected a boolean, found an array", "expected a number, found an array",
       "expected an unsigned 64-bit integer, found an array", ok},
      {json::object(), "expected a string, found an object", "expected a boolean, found an object",
       "expected a number, found an object", "expected an unsigned 64-bit integer, found an object",
       "expected a list of strings, found an object"},
  };
  // Takes auto because the result type differs per column. It checks that the error starts with
  // the fixed prefix, since rfind from position 0 can match only there, and returns the rest for
  // the table to compare.
  auto detail = [](auto result) -> std::string {
    if (result) return "ok";
    const std::string prefix = "invalid args `v` for command `cmd`: key `v`: ";
    EXPECT_EQ(result.error().rfind(prefix, 0), 0u) << result.error();
    return result.error().substr(prefix.size());
  };
  for (const auto& c : cases) {
    // The key v and the command cmd used below have to match the prefix that detail strips.
    json args = {{"v", c.value}};
    EXPECT_EQ(detail(ct::required_arg<std::string>(args, "cmd", "v")), c.text) << c.value.dump();
    EXPECT_EQ(detail(ct::required_arg<bool>(args, "cmd", "v")), c.boolean) << c.value.dump();
    EXPECT_EQ(detail(ct::required_arg<double>(args, "cmd", "v")), c.number) << c.value.dump();
    EXPECT_EQ(detail(ct::required_arg<uint64_t>(args, "cmd", "v")), c.u64) << c.value.dump();
    EXPECT_EQ(detail(ct::required_arg<std::vector<std::string>>(args, "cmd", "v")), c.list)
        << c.value.dump();
  }
  // This is 2^64 - 1, the largest uint64_t. A detour through a signed integer or a double would
  // not bring it back exactly.
  EXPECT_EQ(ct::required_arg<uint64_t>({{"g", 18446744073709551615ull}}, "c", "g"),
            18446744073709551615ull);
  // An integral JSON number is accepted where a double is wanted: 3 reads as 3.0.
  EXPECT_EQ(ct::required_arg<double>({{"x", 3}}, "c", "x"), 3.0);
}

TEST(CommandArgs, JsonValueParametersTakeNullButNotAbsence) {
  // With json as the target type null is itself a valid value, unlike the bool read above, which
  // refuses it.
  EXPECT_EQ(ct::required_arg<json>({{"payload", nullptr}}, "notification_send", "payload"),
            json(nullptr));
  EXPECT_EQ(outcome(ct::required_arg<json>(json::object(), "notification_send", "payload")),
            "command notification_send missing required key payload");
}

TEST(CommandArgs, OptionalParametersAcceptAbsentAndNull) {
  EXPECT_EQ(ct::optional_arg<std::string>(json::object(), "external_app_respond", "error"),
            std::nullopt);
  EXPECT_EQ(ct::optional_arg<std::string>({{"error", nullptr}}, "external_app_respond", "error"),
            std::nullopt);
  EXPECT_EQ(ct::optional_arg<std::string>({{"error", "boom"}}, "external_app_respond", "error"),
            "boom");
  // Being optional excuses only absence and null. A present 1 is refused with the same text a
  // required string would give.
  EXPECT_EQ(outcome(ct::optional_arg<std::string>({{"error", 1}}, "external_app_respond", "error")),
            "invalid args `error` for command `external_app_respond`: key `error`: expected a "
            "string, found the number 1");
  // A null optional JSON value is nothing, not a JSON null.
  EXPECT_EQ(ct::optional_arg<json>({{"payload", nullptr}}, "ring_renderer_action", "payload"),
            std::nullopt);
}

TEST(CommandArgs, RecordsUseTheirOwnReader) {
  // The reader reports only the inner reason; the command and key names are put in front of it by
  // the code that calls it.
  ct::RecordReader<int> reader = [](const json& v) -> vessa::Result<int> {
    if (!v.is_object() || !v.contains("width")) return vessa::fail("missing field `width`");
    return v["width"].get<int>();
  };
  EXPECT_EQ(ct::required_record<int>({{"bounds", {{"width", 4}}}}, "docked_icon_begin_nest",
                                     "bounds", reader),
            4);
  // An empty object is present, so it reaches the reader, whose own text then ends the message.
  EXPECT_EQ(outcome(ct::required_record<int>({{"bounds", json::object()}}, "docked_icon_begin_nest",
                                             "bounds", reader)),
            "invalid args `bounds` for command `docked_icon_begin_nest`: key `bounds`: missing "
            "field `width`");
  EXPECT_EQ(
      outcome(ct::required_record<int>(json::object(), "docked_icon_begin_nest", "bounds", reader)),
      "command docked_icon_begin_nest missing required key bounds");
  // This reader would refuse null with its missing field text, so nullopt shows that null is
  // settled without the reader's verdict.
  EXPECT_EQ(ct::optional_record<int>({{"options", nullptr}}, "download", "options", reader),
            std::nullopt);
}
