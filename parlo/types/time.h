#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "parlo/util/error.h"

namespace parlo::types {

// A point in calendar time with nanosecond precision over the whole 64-bit seconds range.
// The default value is the unset time (year 1, January 1, 00:00:00 UTC), which the protocol
// uses for "no time at all" and which JSON still writes.
class Time {
 public:
  Time() = default;
  static Time Unix(std::int64_t seconds, std::int64_t nanoseconds = 0);
  static Time UnixMilli(std::int64_t milliseconds);
  static Time FromSystem(std::chrono::system_clock::time_point tp);

  bool IsZero() const { return *this == Time{}; }
  std::int64_t Unix() const { return seconds_; }
  std::int64_t UnixMilli() const;
  std::int32_t Nanosecond() const { return nanos_; }
  std::chrono::system_clock::time_point ToSystem() const;

  // RFC 3339 in UTC ("Z") with up to nine fraction digits, trailing zeros dropped.
  std::string RFC3339() const;
  // Reads RFC 3339 with any zone offset.
  static util::Result<Time> ParseRFC3339(std::string_view text);

  auto operator<=>(const Time&) const = default;

 private:
  static constexpr std::int64_t kZeroUnix = -62135596800;  // 0001-01-01T00:00:00Z
  std::int64_t seconds_ = kZeroUnix;
  std::int32_t nanos_ = 0;  // always 0-999,999,999
};

}  // namespace parlo::types
