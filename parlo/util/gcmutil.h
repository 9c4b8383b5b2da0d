#pragma once

#include <cstddef>
#include <memory>

#include "parlo/util/bytes.h"
#include "parlo/util/error.h"

namespace parlo::util::gcmutil {

inline constexpr size_t kNonceSize = 12;
inline constexpr size_t kTagSize = 16;

inline const ErrorCode ErrMessageAuthenticationFailed{"cipher: message authentication failed"};

// AES-GCM with the key schedule done once, for callers that seal or open many messages under
// one key (the Noise channel). One object must not be used by two tasks at once.
class AEAD {
 public:
  AEAD(AEAD&&) noexcept;
  AEAD& operator=(AEAD&&) noexcept;
  ~AEAD();

  // Ciphertext followed by the 16-byte tag.
  Result<Bytes> Seal(ByteView nonce, ByteView plaintext, ByteView additionalData) const;
  // Seals into out, which must hold plaintext.size() + kTagSize bytes; out may begin at
  // plaintext's first byte (sealing in place).
  Result<void> SealTo(ByteView nonce, ByteView plaintext, ByteView additionalData, MutableByteView out) const;
  Result<Bytes> Open(ByteView nonce, ByteView ciphertext, ByteView additionalData) const;
  // Opens in the caller's buffer; the plaintext is the returned prefix of data.
  Result<MutableByteView> OpenInPlace(ByteView nonce, MutableByteView data, ByteView additionalData) const;

 private:
  friend Result<AEAD> Prepare(ByteView key);
  struct State;
  explicit AEAD(std::unique_ptr<State> s);
  std::unique_ptr<State> s_;
};

// AES (128, 192 or 256 bits by the key's length) in GCM mode with the standard 12-byte nonce
// and 16-byte tag.
Result<AEAD> Prepare(ByteView key);
Result<Bytes> Encrypt(ByteView key, ByteView iv, ByteView plaintext, ByteView additionalData);
Result<Bytes> Decrypt(ByteView key, ByteView iv, ByteView ciphertext, ByteView additionalData);

}  // namespace parlo::util::gcmutil
