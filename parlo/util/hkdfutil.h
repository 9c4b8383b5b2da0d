#pragma once

#include <cstdint>

#include "parlo/util/bytes.h"

namespace parlo::util::hkdfutil {

// HKDF-SHA256 (RFC 5869) extract-and-expand, exactly length bytes. Any input may be empty.
// It cannot fail for a length of at most 255 bytes; a failure of the primitive ends the
// process.
Bytes SHA256(ByteView key, ByteView salt, ByteView info, uint8_t length);

}  // namespace parlo::util::hkdfutil
