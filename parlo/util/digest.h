#pragma once

// SHA-256 and the keyed constructions built on it. A failure of the primitive ends the process:
// none of them can fail on valid input.
#include <array>
#include <cstdint>
#include <memory>

#include <openssl/types.h>

#include "parlo/util/bytes.h"

namespace parlo::util {

using Digest32 = std::array<uint8_t, 32>;

Digest32 SHA256Sum(ByteView data);
Digest32 HMACSHA256(ByteView key, ByteView data);
// SHA-256 and HMAC-SHA256 over data fed in pieces, for inputs that are never whole in memory.
class SHA256Stream {
 public:
  SHA256Stream();
  ~SHA256Stream();
  SHA256Stream(const SHA256Stream&) = delete;
  SHA256Stream& operator=(const SHA256Stream&) = delete;
  void update(ByteView data);
  // Ends the stream; no update may follow.
  Digest32 final();

 private:
  struct State;
  std::unique_ptr<State> s_;
};
class HMACSHA256Stream {
 public:
  explicit HMACSHA256Stream(ByteView key);
  ~HMACSHA256Stream();
  HMACSHA256Stream(const HMACSHA256Stream&) = delete;
  HMACSHA256Stream& operator=(const HMACSHA256Stream&) = delete;
  void update(ByteView data);
  Digest32 final();

 private:
  struct State;
  std::unique_ptr<State> s_;
};

// PBKDF2 with HMAC-SHA256 (RFC 8018), 32 bytes of output.
Digest32 PBKDF2SHA256(ByteView password, ByteView salt, uint32_t iterations);

// OpenSSL's algorithms, fetched once for the process. The named forms (EVP_sha256() and the
// like) and a fetch at each use look the algorithm up again every time, under the provider
// store's lock, at every HMAC of a ratchet step and every hash.
const EVP_MD* SHA256Algorithm();
const EVP_MD* SHA512Algorithm();
// AES in CBC mode with PKCS#7 padding or in CTR mode, for a key of 16, 24 or 32 bytes; null
// for another key length.
const EVP_CIPHER* AESCBCAlgorithm(size_t keyLen);
const EVP_CIPHER* AESCTRAlgorithm(size_t keyLen);
// A new HMAC-SHA256 context keyed with key, or null when OpenSSL fails; EVP_MAC_CTX_free it.
EVP_MAC_CTX* NewHMACSHA256(ByteView key);

}  // namespace parlo::util
