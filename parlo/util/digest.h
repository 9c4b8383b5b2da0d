#pragma once

// SHA-256 and the keyed constructions built on it. A failure of the primitive ends the process:
// none of them can fail on valid input.
#include <array>
#include <cstdint>

#include "parlo/util/bytes.h"

namespace parlo::util {

using Digest32 = std::array<uint8_t, 32>;

Digest32 SHA256Sum(ByteView data);
Digest32 HMACSHA256(ByteView key, ByteView data);
// PBKDF2 with HMAC-SHA256 (RFC 8018), 32 bytes of output.
Digest32 PBKDF2SHA256(ByteView password, ByteView salt, uint32_t iterations);

}  // namespace parlo::util
