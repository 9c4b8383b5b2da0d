#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "parlo/util/error.h"

namespace parlo::util {

// Failures of the number and boolean parsers below. Their errors read
// `parsing "<text>": invalid syntax` and carry one of these identities.
inline const ErrorCode ErrSyntax{"invalid syntax"};
inline const ErrorCode ErrRange{"value out of range"};

// Base 10, an optional leading sign, the whole text; no blanks or prefixes.
Result<std::int64_t> ParseInt(std::string_view text);
// Base 10, no sign, the whole text.
Result<std::uint64_t> ParseUint(std::string_view text);
// "1", "t", "T", "TRUE", "true", "True" and their false counterparts.
Result<bool> ParseBool(std::string_view text);

// The text with ASCII letters in lower case and every other byte as it is: for protocol
// names, header names and settings, which are ASCII whatever the locale.
std::string AsciiLower(std::string_view text);
// As AsciiLower, to upper case.
std::string AsciiUpper(std::string_view text);
// Equal when ASCII letters are compared without their case; every other byte must match.
bool AsciiEqualFold(std::string_view a, std::string_view b);

// What the "C" locale's isspace takes for white space.
inline constexpr std::string_view AsciiSpace = " \t\r\n\v\f";
// The text without the leading and trailing bytes that are in `set`. Each caller names its own
// set: a header value is trimmed of spaces and tabs only, a line of a file also of "\r".
std::string_view Trim(std::string_view text, std::string_view set);

// The text double-quoted for messages that name an outside value: quotes, backslashes and
// control characters are escaped, valid UTF-8 is kept, and bytes that are no UTF-8 are
// written as \xNN.
std::string Quote(std::string_view text);

// A URL ("scheme://user:password@host/path") or an endpoint ("user:password@host:port") as a
// message may show it: the user information before the host is replaced by "***", everything
// else kept. Text that names no user information is returned as it is, parsable or not, so a
// malformed address can still be shown.
std::string WithoutCredentials(std::string_view address);

// The length of the valid UTF-8 sequence that starts at s[i], or 0 when none does.
size_t Utf8SequenceLength(std::string_view s, size_t i);

// A duration in hours, minutes and seconds with unit letters ("24h0m0s", "1m30s", "45s",
// "1.5s"), shorter ones in "ms", "µs" or "ns" with a fraction where needed, zero as "0s".
std::string FormatDuration(std::chrono::nanoseconds d);

}  // namespace parlo::util
