/*
 * Checks the readers that pull one preload argument out of JSON. arg looks by index in an array
 * and by name in an object, and string_arg and optional_string_arg add the demand that the value
 * be a string.
 */
#include "preload/args/args.hpp"

#include <gtest/gtest.h>

namespace vessa::preload {
namespace {

using nlohmann::json;

TEST(PreloadArgs, ArraysAreReadByPositionAndObjectsByName) {
  struct Case {
    json args;
    std::size_t index;
    const char* expected;  // nullptr: nothing found
  };
  // An object key that looks like a position is not one: with name x and "0" y, index 0 still
  // gives x. A bare string or null holds no arguments.
  const Case cases[] = {
      {json::array({"a", "b"}), 1, "b"},
      {json::array({"a"}), 1, nullptr},
      // A named member inside an array is not looked for.
      {json::array({json{{"name", "x"}}}), 1, nullptr},
      {json{{"name", "x"}, {"0", "y"}}, 0, "x"},
      {json{{"other", "x"}}, 0, nullptr},
      {json("name"), 0, nullptr},
      {json(nullptr), 0, nullptr},
  };
  for (const Case& c : cases) {
    const json* found = arg(c.args, c.index, "name");
    if (c.expected == nullptr) {
      EXPECT_EQ(found, nullptr) << c.args.dump();
    } else {
      // Stops the test here on null, since the next line dereferences the pointer.
      ASSERT_NE(found, nullptr) << c.args.dump();
      EXPECT_EQ(*found, c.expected) << c.args.dump();
    }
  }
}

TEST(PreloadArgs, StringReadersTellMissingFromWrongType) {
  // An absent argument, a number, a null and an object all give the same error text, and the
  // optional reader turns each into nullopt.
  for (const json& args : {json::array(), json::array({42}), json::array({nullptr}),
                           json{{"state", json::object()}}}) {
    Result<std::string> required = string_arg(args, 0, "state");
    ASSERT_FALSE(required.has_value()) << args.dump();
    EXPECT_EQ(required.error(), "state must be a string");
    EXPECT_EQ(optional_string_arg(args, 0, "state"), std::nullopt) << args.dump();
  }
  EXPECT_EQ(string_arg(json::array({"enable"}), 0, "state").value(), "enable");
  EXPECT_EQ(optional_string_arg(json{{"state", "temp"}}, 0, "state"), "temp");
}

}  // namespace
}  // namespace vessa::preload
