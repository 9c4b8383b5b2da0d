#pragma once

#include <array>
#include <cstdint>
#include <optional>

#include "parlo/util/bytes.h"
#include "parlo/util/error.h"

namespace parlo::util::keys {

using Key32 = std::array<uint8_t, 32>;
using Signature64 = std::array<uint8_t, 64>;

// The Signal protocol's type byte of a Curve25519 public key.
inline constexpr uint8_t kDjbType = 0x05;

struct PreKey;

// A Curve25519 key pair.
struct KeyPair {
  Key32 Pub{};
  Key32 Priv{};

  // A new pre-key signed by this key pair (the identity key for the signed pre-key).
  PreKey CreateSignedPreKey(uint32_t keyID) const;
  // The XEdDSA signature of 0x05 followed by keyToSign's public key, made with fresh
  // randomness each time.
  Signature64 Sign(const KeyPair& keyToSign) const;

  bool operator==(const KeyPair&) const = default;
};

// A Signal pre-key: its own key pair, its 24-bit id and, for the signed pre-key, the signature
// of its public key by the key pair that created it.
struct PreKey : KeyPair {
  uint32_t KeyID = 0;
  std::optional<Signature64> Signature;
};

// A new random key pair; a broken random source ends the process.
KeyPair NewKeyPair();
// The key pair of a stored private key, kept unchanged.
KeyPair NewKeyPairFromPrivateKey(const Key32& priv);
// A pre-key with a new key pair and no signature.
PreKey NewPreKey(uint32_t keyID);

// X25519 of a private and a public key. Fails for a low-order public key, whose result would
// be all zeros.
Result<Key32> SharedSecret(const Key32& priv, const Key32& pub);

// XEdDSA over arbitrary bytes, as the Signal library computes it (64 random bytes per call).
Signature64 SignMessage(const Key32& priv, ByteView message);
// True when signature is a valid XEdDSA signature of message under the Curve25519 public key.
bool VerifySignature(const Key32& pub, ByteView message, ByteView signature);

}  // namespace parlo::util::keys
