#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace vessa::base::time {

// Wall-clock time with nanosecond resolution, as Unix time.
using SystemTime = std::chrono::sys_time<std::chrono::nanoseconds>;
// Monotonic instants, for time-outs and intervals; never for dates.
using Instant = std::chrono::steady_clock::time_point;

SystemTime now();
Instant now_instant();
// Milliseconds since the Unix epoch.
std::int64_t unix_millis_now();
std::int64_t unix_millis(SystemTime time);
SystemTime from_unix_millis(std::int64_t millis);

enum class Fraction {
  // No fraction when whole seconds, else 3, 6 or 9 digits, the fewest that keep the value.
  automatic,
  seconds,
  millis,
  micros,
  nanos,
};

// "2026-12-15T04:28:15.123Z" (UTC; with `use_z` false the offset is written "+00:00").
std::string format_rfc3339(SystemTime time, Fraction fraction = Fraction::automatic,
                           bool use_z = true);

// Reads "YYYY-MM-DDTHH:MM:SS[.fraction](Z|+HH:MM|-HH:MM)" ("t" or a space may stand for "T",
// "z" for "Z"); up to nine fraction digits count, further ones are dropped. The error is
// "invalid RFC 3339 date-time: {text}".
Result<SystemTime> parse_rfc3339(std::string_view text);

}  // namespace vessa::base::time
