#pragma once

#include <array>
#include <cstdint>
#include <limits>

#include "parlo/util/bytes.h"
#include "parlo/util/error.h"
#include "parlo/util/gcmutil.h"

namespace parlo::socket {

inline const util::ErrorCode ErrNonceExhausted{"noise nonce counter exhausted"};

// The 12-byte nonce of counter n: eight zero bytes, then n as 32 bits big-endian.
std::array<uint8_t, 12> generateIV(uint32_t counter);

// One direction of Noise encryption: an AES-256-GCM key and its implicit nonce counter. A
// counter never wraps: once all 2^32 nonces are used, every further call fails with
// ErrNonceExhausted. Not thread-safe.
class NoiseCipher {
 public:
  static util::Result<NoiseCipher> New(util::ByteView key);

  // Seals plaintext into out (plaintext.size() + 16 bytes) under the next nonce.
  util::Result<void> SealNext(util::ByteView plaintext, util::MutableByteView out, util::ByteView ad = {});
  // Opens data in place under the next nonce; the counter advances even when opening fails.
  util::Result<util::MutableByteView> OpenNext(util::MutableByteView data, util::ByteView ad = {});
  // Uses up one nonce without sealing anything.
  util::Result<void> Skip();

  uint64_t counter() const { return counter_; }
  bool exhausted() const { return counter_ > std::numeric_limits<uint32_t>::max(); }
  // Starts the counter elsewhere; for tests that reach the end of the nonce space.
  void setCounterForTesting(uint64_t counter) { counter_ = counter; }

 private:
  explicit NoiseCipher(util::gcmutil::AEAD aead) : aead_(std::move(aead)) {}
  util::Result<std::array<uint8_t, 12>> take();

  util::gcmutil::AEAD aead_;
  uint64_t counter_ = 0;
};

}  // namespace parlo::socket
