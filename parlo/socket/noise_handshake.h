#pragma once

#include <memory>
#include <optional>
#include <string_view>

#include "parlo/socket/frame_socket.h"
#include "parlo/socket/noise_cipher.h"
#include "parlo/socket/noise_socket.h"
#include "parlo/util/keys.h"

namespace parlo::socket {

// The 28 characters of the protocol name and four zero bytes: 32 bytes, used directly as the
// initial hash.
inline constexpr std::string_view NoiseStartPattern{"Noise_XX_25519_AESGCM_SHA256\0\0\0\0", 32};

// The symmetric state of a Noise handshake with X25519, AES-256-GCM and SHA-256: running hash,
// chaining key (salt), current cipher and its nonce counter. The caller drives the operations
// in the order of its handshake pattern; one task at a time.
class NoiseHandshake {
 public:
  NoiseHandshake() = default;

  // A protocol name of exactly 32 bytes is the initial hash; any other is hashed first. The
  // salt and the first cipher key are that hash; then the header is authenticated.
  void Start(std::string_view protocolName, util::ByteView header);
  // hash = SHA-256(hash | data).
  void Authenticate(util::ByteView data);
  // Seals under the current key with the hash as additional data, then authenticates the
  // ciphertext.
  util::Result<util::Bytes> Encrypt(util::ByteView plaintext);
  // Opens and authenticates the ciphertext; a failure leaves the hash alone but uses a nonce.
  util::Result<util::Bytes> Decrypt(util::ByteView ciphertext);
  // Mixes the X25519 result of the two keys into salt and key.
  util::Result<void> MixSharedSecretIntoKey(const util::keys::Key32& priv, const util::keys::Key32& pub);
  util::Result<void> MixIntoKey(util::ByteView data);

  // The two final keys derived from the salt: the initiator sends with first and receives
  // with second.
  struct FinalKeys {
    util::Bytes first;
    util::Bytes second;
  };
  util::Result<FinalKeys> Split() const;

  // The client's end: derives the final keys and starts the Noise socket over fs, whose
  // consumer runs until ctx ends or the socket stops.
  util::Result<std::shared_ptr<NoiseSocket>> Finish(const util::Context& ctx, std::shared_ptr<FrameSocket> fs,
                                                    FrameHandler onFrame, DisconnectHandler onDisconnect);

  util::ByteView hash() const { return hash_; }
  util::ByteView salt() const { return salt_; }

 private:
  util::Bytes hash_;
  util::Bytes salt_;
  std::optional<NoiseCipher> key_;
};

}  // namespace parlo::socket
