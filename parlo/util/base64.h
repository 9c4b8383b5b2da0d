#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "parlo/util/error.h"

namespace parlo::util {

// Standard alphabet with "=" padding, the form of bytes in JSON.
std::string Base64Encode(std::span<const std::uint8_t> data);
// Strict: padding required, no blanks; fails naming the first bad byte.
Result<std::vector<std::uint8_t>> Base64Decode(std::string_view text);

// URL-safe alphabet ("-" and "_") without padding, the form of WebAuthn byte fields.
std::string Base64RawURLEncode(std::span<const std::uint8_t> data);
// Strict: any "=", blank or letter of the standard alphabet fails.
Result<std::vector<std::uint8_t>> Base64RawURLDecode(std::string_view text);

}  // namespace parlo::util
