#include <cstddef>
#include <string>

#include <gtest/gtest.h>

#include "base/json.hpp"
#include "base/thread.hpp"
#include "nested_text.hpp"

namespace json = vessa::base::json;
using json::Json;
using json::parse_strict;

using vessa::test::nested_text;

// The deepest value the program takes, inside the containers it puts around a value of its own
// (a message, a stored document, an answer envelope), is copied, compared, written and read on
// the smallest stack a thread of the program gets: 512 KiB, the default for threads on macOS.
// Run under AddressSanitizer, whose frames are the largest, with this unit optimised as the
// shipped program is (tests/base/CMakeLists.txt): clang's unoptimised frames are three times
// what any optimised build uses, and would only measure that.
TEST(JsonNesting, TheDeepestValueTakenIsSafeOnTheSmallestThreadStack) {
  constexpr std::size_t kSmallestStack = std::size_t{512} * 1024;
  constexpr std::size_t kProgramLevels = 4;
  auto handle =
      vessa::base::spawn_thread(vessa::base::ThreadOptions{"deep json", kSmallestStack}, [] {
        json::ParseOptions options;
        options.max_depth = json::kMaxNesting + kProgramLevels;
        auto parsed = parse_strict(nested_text(json::kMaxNesting + kProgramLevels), options);
        if (!parsed) return parsed.error();
        Json copy = *parsed;
        if (copy != *parsed) return std::string("the copy differs");
        std::string text = copy.dump();
        if (!json::check_nesting(copy, json::kMaxNesting + kProgramLevels))
          return std::string("refused");
        return text == nested_text(json::kMaxNesting + kProgramLevels)
                   ? std::string("ok")
                   : std::string("written otherwise");
      });
  ASSERT_TRUE(handle) << handle.error();
  EXPECT_EQ(handle->join().value_or("panicked"), "ok");
}
