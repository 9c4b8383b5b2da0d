/*
 * Checks the X25519 key pairs and signed pre-keys against a published example, against refused
 * inputs and against freshly drawn keys. Fixed keys enter as hex through one helper, while the
 * other cases draw new pairs, so they assert properties rather than exact bytes. Signatures are
 * judged by verifying them, since signing the same key twice gives different bytes.
 */
#include "parlo/util/keys.h"

#include <gtest/gtest.h>

#include "parlo/util/bytes.h"

namespace parlo::util::keys {
namespace {

// The text must decode to at most 32 bytes, because the copy is bounded only by the decoded
// length; a shorter one leaves zeros at the end.
Key32 key(std::string_view hex) {
  Bytes b;
  EXPECT_TRUE(hexDecode(hex, b));
  Key32 k{};
  std::copy(b.begin(), b.end(), k.begin());
  return k;
}

TEST(Keys, X25519MatchesTheRfc7748Example) {
  const auto alice = NewKeyPairFromPrivateKey(key("7707424a079a42c75475c4f8a03391df5bd0a774af47a81c34a6d18b90bf13eb"));
  const auto bob = NewKeyPairFromPrivateKey(key("5dafade0eaed6963904de9d7bc9a6208e7f665b912b9747ce6c2049c571ebee6"));
  EXPECT_EQ(hexEncode(alice.Pub), "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
  EXPECT_EQ(hexEncode(bob.Pub), "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
  auto ab = SharedSecret(alice.Priv, bob.Pub);
  auto ba = SharedSecret(bob.Priv, alice.Pub);
  ASSERT_TRUE(ab && ba);
  EXPECT_EQ(hexEncode(*ab), "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742");
  EXPECT_EQ(*ab, *ba);
  // The private key is stored as given, not clamped.
  EXPECT_EQ(hexEncode(alice.Priv), "7707424a079a42c75475c4f8a03391df5bd0a774af47a81c34a6d18b90bf13eb");
}

TEST(Keys, LowOrderPublicKeyIsRefused) {
  const auto kp = NewKeyPair();
  Key32 zero{};
  Key32 one{};
  // The coordinate is little-endian, so a 1 in byte 0 encodes the number 1. Like zero, it is a
  // low-order point that would give an all-zero secret whatever the private key.
  one[0] = 1;
  EXPECT_FALSE(SharedSecret(kp.Priv, zero));
  EXPECT_FALSE(SharedSecret(kp.Priv, one));
}

TEST(Keys, NewKeyPairIsClampedAndConsistent) {
  for (int i = 0; i < 32; ++i) {
    const auto kp = NewKeyPair();
    EXPECT_EQ(kp.Priv[0] % 8, 0);
    // Clamping clears bit 7 and sets bit 6 of the last byte, hence 64 to 127; clearing the low
    // three bits of the first byte makes it a multiple of 8.
    EXPECT_GE(kp.Priv[31], 64);
    EXPECT_LE(kp.Priv[31], 127);
    EXPECT_EQ(NewKeyPairFromPrivateKey(kp.Priv), kp);
  }
}

TEST(Keys, SignedPreKeyVerifiesAndSignaturesDiffer) {
  const auto identity = NewKeyPair();
  const PreKey pk = identity.CreateSignedPreKey(0xabcdef);
  EXPECT_EQ(pk.KeyID, 0xabcdefu);
  ASSERT_TRUE(pk.Signature.has_value());
  // The signature covers the type byte followed by the public key, not the key alone.
  Bytes message{kDjbType};
  message.insert(message.end(), pk.Pub.begin(), pk.Pub.end());
  EXPECT_TRUE(VerifySignature(identity.Pub, message, *pk.Signature));

  const auto again = identity.Sign(pk);
  EXPECT_NE(again, *pk.Signature);
  EXPECT_TRUE(VerifySignature(identity.Pub, message, again));

  // Wrong signer, wrong message, damaged signature, wrong length.
  EXPECT_FALSE(VerifySignature(pk.Pub, message, again));
  Bytes other = message;
  // Index 0 is the type byte, so this flips a bit in the key's fifth byte.
  other[5] ^= 1;
  EXPECT_FALSE(VerifySignature(identity.Pub, other, again));
  auto damaged = again;
  damaged[0] ^= 1;
  EXPECT_FALSE(VerifySignature(identity.Pub, message, damaged));
  EXPECT_FALSE(VerifySignature(identity.Pub, message, ByteView(again).first(63)));

  const PreKey oneTime = NewPreKey(7);
  EXPECT_EQ(oneTime.KeyID, 7u);
  EXPECT_FALSE(oneTime.Signature.has_value());
  EXPECT_NE(oneTime.Pub, pk.Pub);
}

}  // namespace
}  // namespace parlo::util::keys
