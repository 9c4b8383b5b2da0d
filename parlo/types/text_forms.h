#pragma once

// Field types whose JSON is a text of their own, for the records read from and written to the
// service's JSON answers.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "parlo/types/time.h"
#include "parlo/util/error.h"

namespace parlo::types {

// A time written as the decimal count of seconds since 1970 inside a JSON string; the zero
// time is "0" both ways.
class UnixSecondsTime : public Time {
 public:
  UnixSecondsTime() = default;
  UnixSecondsTime(const Time& t) : Time(t) {}  // NOLINT(google-explicit-constructor): a Time in another form
  std::string MarshalText() const;
  util::Result<void> UnmarshalText(std::string_view text);
};

// The same with microseconds.
class UnixMicrosTime : public Time {
 public:
  UnixMicrosTime() = default;
  UnixMicrosTime(const Time& t) : Time(t) {}  // NOLINT(google-explicit-constructor): a Time in another form
  std::string MarshalText() const;
  util::Result<void> UnmarshalText(std::string_view text);
};

// Bytes written as URL-safe Base64 without padding, and read back only in that form.
struct URLBytes : std::vector<std::uint8_t> {
  using std::vector<std::uint8_t>::vector;
  URLBytes(std::vector<std::uint8_t> b) : std::vector<std::uint8_t>(std::move(b)) {}  // NOLINT
  std::string MarshalText() const;
  util::Result<void> UnmarshalText(std::string_view text);
};

// A text the service sends in any case and the library keeps in lower case; reading never
// fails. Each Tag makes a type of its own.
template <class Tag>
struct LowerCaseText : std::string {
  using std::string::string;
  LowerCaseText(std::string s) : std::string(std::move(s)) {}  // NOLINT(google-explicit-constructor)
  util::Result<void> UnmarshalText(std::string_view text) {
    std::string& self = *this;
    self.assign(text);
    for (char& c : self) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return util::ok();
  }
};

}  // namespace parlo::types
