/*
 * Converts between nanosecond wall-clock times, Unix milliseconds and RFC 3339 text. Formatting
 * splits a time into day, second and nanosecond parts and prints them in UTC. Parsing checks fixed
 * character positions, then the optional fraction and the mandatory offset, and builds the time
 * from those parts. The functions share no state, so they can be called in any order.
 */
#include "base/time.hpp"

#include <date/date.h>
#include <fmt/format.h>

namespace vessa::base::time {

SystemTime now() {
  return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
}

Instant now_instant() {
  return std::chrono::steady_clock::now();
}

std::int64_t unix_millis(SystemTime time) {
  // Floors instead of truncating toward zero, so one nanosecond before the epoch is -1, not 0.
  return std::chrono::floor<std::chrono::milliseconds>(time.time_since_epoch()).count();
}

std::int64_t unix_millis_now() {
  return unix_millis(now());
}

SystemTime from_unix_millis(std::int64_t millis) {
  return SystemTime(std::chrono::milliseconds(millis));
}

std::string format_rfc3339(SystemTime time, Fraction fraction, bool use_z) {
  // The floor keeps since_midnight non-negative for times before 1970: one second before the epoch
  // is 1969-12-31 plus 23:59:59.
  auto day = std::chrono::floor<date::days>(time);
  date::year_month_day ymd(day);
  auto since_midnight = time - day;
  auto seconds = std::chrono::floor<std::chrono::seconds>(since_midnight);
  auto nanos = (since_midnight - seconds).count();
  auto hms = date::hh_mm_ss<std::chrono::seconds>(seconds);

  std::string out =
      fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(ymd.year()),
                  static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                  hms.hours().count(), hms.minutes().count(), hms.seconds().count());
  int digits = 0;
  switch (fraction) {
    case Fraction::automatic:
      // 120000000 ns is a multiple of 1000000 and gets three digits; 120500000 ns needs six.
      digits = nanos == 0 ? 0 : nanos % 1000000 == 0 ? 3 : nanos % 1000 == 0 ? 6 : 9;
      break;
    case Fraction::seconds:
      digits = 0;
      break;
    case Fraction::millis:
      digits = 3;
      break;
    case Fraction::micros:
      digits = 6;
      break;
    case Fraction::nanos:
      digits = 9;
      break;
  }
  if (digits > 0) {
    // Padding to nine digits first keeps leading zeros: 5000000 ns becomes 005000000, whose first
    // three digits are 005. The cut drops the rest without rounding.
    std::string all = fmt::format("{:09}", nanos);
    out += '.';
    out += all.substr(0, static_cast<std::size_t>(digits));
  }
  out += use_z ? "Z" : "+00:00";
  return out;
}

namespace {

bool digits(std::string_view text, std::size_t at, std::size_t count, int& value) {
  if (at + count > text.size()) return false;
  value = 0;
  for (std::size_t i = at; i < at + count; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    value = value * 10 + (text[i] - '0');
  }
  return true;
}

}  // namespace

Result<SystemTime> parse_rfc3339(std::string_view text) {
  auto invalid = [&] { return fail(fmt::format("invalid RFC 3339 date-time: {}", text)); };
  int year, month, day, hour, minute, second;
  // Twenty characters is the shortest form, 19 for date and time plus a Z; the size test must come
  // before the direct indexing.
  if (!digits(text, 0, 4, year) || text.size() < 20 || text[4] != '-' ||
      !digits(text, 5, 2, month) || text[7] != '-' || !digits(text, 8, 2, day) ||
      (text[10] != 'T' && text[10] != 't' && text[10] != ' ') || !digits(text, 11, 2, hour) ||
      text[13] != ':' || !digits(text, 14, 2, minute) || text[16] != ':' ||
      !digits(text, 17, 2, second)) {
    return invalid();
  }
  date::year_month_day ymd{date::year(year), date::month(static_cast<unsigned>(month)),
                           date::day(static_cast<unsigned>(day))};
  // ok() refuses days the month lacks, such as 30 February; a leap second written as 60 is refused
  // too.
  if (!ymd.ok() || hour > 23 || minute > 59 || second > 59) return invalid();

  std::size_t at = 19;
  std::int64_t nanos = 0;
  if (at < text.size() && text[at] == '.') {
    ++at;
    std::size_t first = at;
    int counted = 0;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
      if (counted < 9) {
        nanos = nanos * 10 + (text[at] - '0');
        ++counted;
      }
      ++at;
    }
    if (at == first) return invalid();
    // Scales to nanoseconds: .5 leaves nanos at 5 after one digit, and eight multiplications make
    // it 500000000.
    for (; counted < 9; ++counted) nanos *= 10;
  }
  if (at >= text.size()) return invalid();
  int offset_minutes = 0;
  if (text[at] == 'Z' || text[at] == 'z') {
    ++at;
  } else if (text[at] == '+' || text[at] == '-') {
    int offset_hours, offset_mins;
    if (!digits(text, at + 1, 2, offset_hours) || at + 3 >= text.size() || text[at + 3] != ':' ||
        !digits(text, at + 4, 2, offset_mins) || offset_hours > 23 || offset_mins > 59) {
      return invalid();
    }
    offset_minutes = (offset_hours * 60 + offset_mins) * (text[at] == '-' ? -1 : 1);
    at += 6;
  } else {
    return invalid();
  }
  if (at != text.size()) return invalid();

  SystemTime local = date::sys_days(ymd) + std::chrono::hours(hour) + std::chrono::minutes(minute) +
                     std::chrono::seconds(second) + std::chrono::nanoseconds(nanos);
  // The offset says how far local time runs ahead of UTC, so it is subtracted: 10:00+02:00 is
  // 08:00 UTC.
  return local - std::chrono::minutes(offset_minutes);
}

}  // namespace vessa::base::time
