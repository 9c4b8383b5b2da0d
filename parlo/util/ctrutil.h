#pragma once

#include "parlo/util/bytes.h"
#include "parlo/util/error.h"

namespace parlo::util::ctrutil {

// AES-256 in counter mode with a 16-byte initial counter block; the same call encrypts and
// decrypts. Fails for a key that is not 32 bytes or a counter block that is not 16.
Result<Bytes> XORKeyStream(ByteView key, ByteView iv, ByteView data);

}  // namespace parlo::util::ctrutil
