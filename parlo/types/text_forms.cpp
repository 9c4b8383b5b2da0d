/*
 * Turns times and byte strings into text and back. Each reader parses into a local first and
 * assigns *this only on success, so a failed UnmarshalText leaves the old value in place.
 */
#include "parlo/types/text_forms.h"

#include <charconv>

#include "parlo/util/base64.h"

namespace parlo::types {

namespace {

util::Result<std::int64_t> decimal(std::string_view text) {
  std::int64_t n = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  // The whole text must be one number: "12a" stops early, an empty text or a value beyond 64 bits
  // is an error, and a leading '+' or space is refused.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) {
    return util::fail(util::Error("invalid Unix time text \"" + std::string(text) + "\""));
  }
  return n;
}

}  // namespace

std::string UnixSecondsTime::MarshalText() const { return IsZero() ? "0" : std::to_string(Unix()); }

util::Result<void> UnixSecondsTime::UnmarshalText(std::string_view text) {
  auto n = decimal(text);
  if (!n) return util::fail(n.error());
  *this = *n == 0 ? Time{} : Time::Unix(*n);
  return util::ok();
}

std::string UnixMicrosTime::MarshalText() const {
  // Nanosecond() counts upward even before 1970: -1.5 s is held as -2 s and 500,000,000 ns, which
  // gives -2000000 + 500000 = -1500000.
  return IsZero() ? "0" : std::to_string(Unix() * 1000000 + Nanosecond() / 1000);
}

util::Result<void> UnixMicrosTime::UnmarshalText(std::string_view text) {
  auto n = decimal(text);
  if (!n) return util::fail(n.error());
  if (*n == 0) {
    *this = Time{};
  } else {
    // Time::Unix carries a negative remainder into the seconds.
    *this = Time::Unix(*n / 1000000, (*n % 1000000) * 1000);
  }
  return util::ok();
}

std::string URLBytes::MarshalText() const { return util::Base64RawURLEncode(*this); }

util::Result<void> URLBytes::UnmarshalText(std::string_view text) {
  auto bytes = util::Base64RawURLDecode(text);
  if (!bytes) return util::fail(bytes.error());
  static_cast<std::vector<std::uint8_t>&>(*this) = std::move(*bytes);
  return util::ok();
}

}  // namespace parlo::types
