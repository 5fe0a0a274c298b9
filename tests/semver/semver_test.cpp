// Semantic versions: what parses, how it prints back, and how versions rank.
#include "semver/semver.hpp"

#include <gtest/gtest.h>

namespace vessa::semver {
namespace {

// Each row is parsed once. An accepted text must print back character for character, and a refused
// one must carry a non-empty error. The two rows with long numbers sit on the edge of an unsigned
// 64-bit integer: 18446744073709551615 fits and the next number up is refused.
TEST(SemVer, ParsesTheNormalFormAndPrintsItBack) {
  struct Row {
    const char* text;
    bool ok;
  };
  // The prefix has 6 characters, so with 122 letters the text is 128 characters long, and parse
  // must accept it.
  const std::string k128 = "1.2.3-" + std::string(122, 'a');
  const Row rows[] = {
      {"2.4.1", true},
      {"2.4.1-beta.2+b7", true},
      {"0.0.0", true},
      {"1.0.0-0.3.7", true},
      {"1.0.0-x-y-z.--", true},
      {"1.0.0+20130313144700", true},
      {"1.0.0-alpha+001", true},
      {"1.0.0+001.0002", true},  // leading zeros are fine in build metadata
      {"18446744073709551615.0.0", true},
      {"v2.4.1", false},
      {"2.4", false},
      {"2", false},
      {"", false},
      {" 2.4.1", false},
      {"2.4.1 ", false},
      {"02.4.1", false},
      {"2.04.1", false},
      {"2.4.01", false},
      {"1.0.0-01", false},
      {"1.0.0-", false},
      {"1.0.0+", false},
      {"1.0.0-a..b", false},
      {"1.0.0-a_b", false},
      {"1.0.0+a+b", false},
      {"18446744073709551616.0.0", false},
      {"1.2.3.4", false},
  };
  for (const auto& row : rows) {
    auto v = Version::parse(row.text);
    EXPECT_EQ(v.has_value(), row.ok) << row.text;
    if (v) {
      EXPECT_EQ(v->to_string(), row.text) << row.text;
    } else {
      EXPECT_FALSE(v.error().empty()) << row.text;
    }
  }
  auto v = Version::parse("2.4.1-beta.2+b7");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->major, 2u);
  EXPECT_EQ(v->minor, 4u);
  EXPECT_EQ(v->patch, 1u);
  // Identifiers are split at the dots and kept as strings, so the numeric "2" stays text here.
  EXPECT_EQ(v->pre, (std::vector<std::string>{"beta", "2"}));
  EXPECT_EQ(v->build, (std::vector<std::string>{"b7"}));
  EXPECT_TRUE(Version::parse(k128));
}

TEST(SemVer, PrecedenceFollowsTheStandardAndIgnoresBuildMetadata) {
  // Each version ranks strictly below the next.
  const char* ordered[] = {"1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-alpha.beta",
                           "1.0.0-beta",  "1.0.0-beta.2",  "1.0.0-beta.11",
                           "1.0.0-rc.1",  "1.0.0",         "1.0.1",
                           "1.1.0",       "2.0.0",         "10.0.0"};
  // Stopping at i + 1 keeps the second index in range: 12 versions give 11 neighbouring pairs. The
  // pair beta.2 and beta.11 shows that numeric identifiers compare as numbers, since as text "11"
  // would come before "2".
  for (std::size_t i = 0; i + 1 < std::size(ordered); ++i) {
    auto a = Version::parse(ordered[i]);
    auto b = Version::parse(ordered[i + 1]);
    ASSERT_TRUE(a && b);
    EXPECT_TRUE(compare_precedence(*a, *b) < 0) << ordered[i] << " < " << ordered[i + 1];
    EXPECT_TRUE(compare_precedence(*b, *a) > 0) << ordered[i + 1] << " > " << ordered[i];
  }
  auto plain = Version::parse("2.4.1");
  auto built = Version::parse("2.4.1+b7");
  ASSERT_TRUE(plain && built);
  EXPECT_TRUE(compare_precedence(*plain, *built) == 0);
  // Equal precedence therefore does not mean equal versions, and neither test can stand in for the
  // other.
  EXPECT_FALSE(*plain == *built) << "equality counts build metadata";
}

}  // namespace
}  // namespace vessa::semver
