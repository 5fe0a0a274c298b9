/*
 * Pins the text form of timestamps in both directions, at nanosecond precision, and the basic
 * behaviour of the two clocks. Formatting and parsing are checked against fixed values first, then
 * against each other with the current time.
 */
#include "base/time.hpp"

#include <gtest/gtest.h>

namespace t = vessa::base::time;
using std::chrono::nanoseconds;

TEST(Time, FormatsRfc3339DownToNanoseconds) {
  auto base = t::from_unix_millis(1765772895123);  // 2025-12-15T04:28:15.123Z
  EXPECT_EQ(t::format_rfc3339(base), "2025-12-15T04:28:15.123Z");
  EXPECT_EQ(t::format_rfc3339(base, t::Fraction::seconds), "2025-12-15T04:28:15Z");
  EXPECT_EQ(t::format_rfc3339(base, t::Fraction::nanos, false),
            "2025-12-15T04:28:15.123000000+00:00");
  // The default fraction takes the shortest of 0, 3, 6 or 9 digits that loses nothing: 456000 ns
  // more gives six digits, 456789 ns gives nine.
  EXPECT_EQ(t::format_rfc3339(base + nanoseconds(456000)), "2025-12-15T04:28:15.123456Z");
  EXPECT_EQ(t::format_rfc3339(base + nanoseconds(456789)), "2025-12-15T04:28:15.123456789Z");
  EXPECT_EQ(t::format_rfc3339(t::SystemTime{}), "1970-01-01T00:00:00Z");
  // Times before 1970 must round down to the second: -1 ms is second -1 plus 999 ms, not second 0
  // minus something.
  EXPECT_EQ(t::format_rfc3339(t::from_unix_millis(-1)), "1969-12-31T23:59:59.999Z");
}

TEST(Time, ParsesRfc3339WithOffsetsAndFractions) {
  struct Case {
    const char* text;
    std::int64_t unix_nanos;
  };
  // The offset is subtracted: 19:00 at -05:00 is midnight UTC of the next day, and the .5 leaves
  // 500000000 ns. Digits after the ninth are cut off, not rounded.
  for (const Case& c : std::initializer_list<Case>{
           {"1970-01-01T00:00:00Z", 0},
           {"1970-01-01T01:00:00+01:00", 0},
           {"1969-12-31t19:00:00.5-05:00", 500000000},
           {"2000-02-29 12:00:00.123456789123z", 951825600123456789},
           {"2025-12-15T04:28:15.123Z", 1765772895123000000},
       }) {
    auto parsed = t::parse_rfc3339(c.text);
    ASSERT_TRUE(parsed) << c.text << ": " << parsed.error();
    EXPECT_EQ(parsed->time_since_epoch().count(), c.unix_nanos) << c.text;
  }
  auto now = t::now();
  EXPECT_EQ(t::parse_rfc3339(t::format_rfc3339(now, t::Fraction::nanos)), now);
}

TEST(Time, RefusesMalformedDateTimes) {
  // Among these, 2025 has no 29 February, a bare point needs digits after it, and an offset needs
  // its colon and an hour below 24.
  for (const char* bad :
       {"", "2025-12-15", "2025-12-15T04:28:15", "2025-02-29T00:00:00Z", "2025-12-15T24:00:00Z",
        "2025-12-15T04:60:00Z", "2025-12-15T04:28:15.Z", "2025-12-15T04:28:15+0100",
        "2025-12-15T04:28:15Zjunk", "2025/12/15T04:28:15Z", "2025-12-15T04:28:15+24:00"}) {
    auto parsed = t::parse_rfc3339(bad);
    ASSERT_FALSE(parsed) << bad;
    EXPECT_EQ(parsed.error(), std::string("invalid RFC 3339 date-time: ") + bad);
  }
}

TEST(Time, MonotonicAndUnixClocksAdvance) {
  auto instant = t::now_instant();
  auto millis = t::unix_millis_now();
  EXPECT_GT(millis, 1700000000000);
  // Two readings may fall on the same tick, so equality is allowed.
  EXPECT_GE(t::now_instant(), instant);
  EXPECT_EQ(t::unix_millis(t::from_unix_millis(millis)), millis);
}
