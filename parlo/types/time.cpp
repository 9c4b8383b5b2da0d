/*
 * Converts between the stored pair of Unix seconds and nanoseconds and other forms of time:
 * milliseconds, the system clock and RFC 3339 text. The factories and the parser end in
 * Time::Unix(seconds, nanoseconds), which brings the nanoseconds into 0-999,999,999; the getters
 * and RFC3339() rely on that. Text goes through day numbers, which two calendar helpers turn into
 * dates and back, with negative values rounded down so that times before 1970 work.
 */
#include "parlo/types/time.h"

#include <cstdio>

namespace parlo::types {

namespace {

// Days since 1970-01-01 of a proleptic Gregorian date, and back (H. Hinnant's algorithms).
std::int64_t daysFromCivil(std::int64_t y, unsigned m, unsigned d) {
  // The year is counted from March, so a leap day comes last and one formula fits the month
  // lengths. 1970-01-01 becomes year 1969, era 4, yoe 369, doy 306 and doe 135080; 4 * 146097 +
  // 135080 - 719468 = 0.
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

void civilFromDays(std::int64_t z, std::int64_t& y, unsigned& m, unsigned& d) {
  z += 719468;
  // Lowering a negative z by 146096 makes the truncating division round down, which keeps doe in
  // 0-146096 and fit for unsigned.
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<std::int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  // mp counts from March: 0-9 are March to December, 10 and 11 are January and February, which
  // belong to the next calendar year.
  m = mp < 10 ? mp + 3 : mp - 9;
  y += m <= 2;
}

// C++ division truncates toward zero; this takes one off when the signs differ and a remainder is
// left, so floorDiv(-1, 1000) is -1, not 0.
std::int64_t floorDiv(std::int64_t a, std::int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

}  // namespace

Time Time::Unix(std::int64_t seconds, std::int64_t nanoseconds) {
  Time t;
  const std::int64_t carry = floorDiv(nanoseconds, 1'000'000'000);
  t.seconds_ = seconds + carry;
  t.nanos_ = static_cast<std::int32_t>(nanoseconds - carry * 1'000'000'000);
  return t;
}

Time Time::UnixMilli(std::int64_t milliseconds) {
  const std::int64_t s = floorDiv(milliseconds, 1000);
  // The rest is never negative: -1 ms gives s = -1 and 999 ms, so 999,000,000 ns.
  return Unix(s, (milliseconds - s * 1000) * 1'000'000);
}

Time Time::FromSystem(std::chrono::system_clock::time_point tp) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(tp.time_since_epoch()).count();
  return Unix(0, ns);
}

std::int64_t Time::UnixMilli() const { return seconds_ * 1000 + nanos_ / 1'000'000; }

std::chrono::system_clock::time_point Time::ToSystem() const {
  return std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
      std::chrono::seconds(seconds_) + std::chrono::nanoseconds(nanos_)));
}

std::string Time::RFC3339() const {
  const std::int64_t days = floorDiv(seconds_, 86400);
  const std::int64_t secOfDay = seconds_ - days * 86400;
  std::int64_t y = 0;
  unsigned m = 0;
  unsigned d = 0;
  civilFromDays(days, y, m, d);
  char buf[64];
  int n = std::snprintf(buf, sizeof buf, "%04lld-%02u-%02uT%02lld:%02lld:%02lld", static_cast<long long>(y), m, d,
                        static_cast<long long>(secOfDay / 3600), static_cast<long long>(secOfDay / 60 % 60),
                        static_cast<long long>(secOfDay % 60));
  std::string out(buf, static_cast<std::size_t>(n));
  if (nanos_ != 0) {
    // nanos_ is not zero here, so the trimming below stops at a digit: 500,000,000 gives
    // ".500000000", then ".5".
    n = std::snprintf(buf, sizeof buf, ".%09d", nanos_);
    std::string frac(buf, static_cast<std::size_t>(n));
    while (frac.back() == '0') frac.pop_back();
    out += frac;
  }
  out += 'Z';
  return out;
}

util::Result<Time> Time::ParseRFC3339(std::string_view s) {
  const auto bad = [&] { return util::fail(util::Error("parsing time \"" + std::string(s) + "\": not RFC 3339")); };
  std::size_t pos = 0;
  // Wants exactly the given count of digits, and moves the shared pos only when all of them are
  // there.
  auto num = [&](std::size_t digits, std::int64_t& out) {
    if (pos + digits > s.size()) return false;
    out = 0;
    for (std::size_t i = 0; i < digits; ++i) {
      const char c = s[pos + i];
      if (c < '0' || c > '9') return false;
      out = out * 10 + (c - '0');
    }
    pos += digits;
    return true;
  };
  auto lit = [&](char c) {
    if (pos < s.size() && (s[pos] == c || (c == 'T' && s[pos] == 't'))) {
      ++pos;
      return true;
    }
    return false;
  };
  std::int64_t y, mo, d, h, mi, sec;
  if (!num(4, y) || !lit('-') || !num(2, mo) || !lit('-') || !num(2, d) || !lit('T') || !num(2, h) || !lit(':') ||
      !num(2, mi) || !lit(':') || !num(2, sec)) {
    return bad();
  }
  if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || sec > 59) return bad();
  std::int64_t nanos = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    std::size_t digits = 0;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      // Digits past the ninth are read but dropped, without rounding.
      if (digits < 9) nanos = nanos * 10 + (s[pos] - '0');
      ++digits;
      ++pos;
    }
    if (digits == 0) return bad();
    // Scales a short fraction to nanoseconds: ".25" is read as 25 and multiplied by ten seven
    // times, to 250,000,000.
    for (std::size_t i = digits; i < 9; ++i) nanos *= 10;
  }
  std::int64_t offset = 0;
  if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z')) {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    const bool neg = s[pos] == '-';
    ++pos;
    std::int64_t oh, om;
    if (!num(2, oh) || !lit(':') || !num(2, om) || oh > 23 || om > 59) return bad();
    offset = (oh * 3600 + om * 60) * (neg ? -1 : 1);
  } else {
    return bad();
  }
  if (pos != s.size()) return bad();
  const std::int64_t days = daysFromCivil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d));
  // Local time less its offset is UTC: 12:00+02:00 has offset 7200 and gives 10:00Z.
  return Unix(days * 86400 + h * 3600 + mi * 60 + sec - offset, nanos);
}

}  // namespace parlo::types
