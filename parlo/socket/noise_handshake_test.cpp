/*
 * Tests the handshake state against published vectors and against values recomputed with plain
 * SHA-256 and AES-GCM. The vector test plays both parties in one thread, comparing each message
 * with the recorded bytes before the other side takes it in. The smaller tests look at one rule
 * each: how the name seeds the state, how nonces advance, and what a failed step leaves behind.
 */
#include "parlo/socket/noise_handshake.h"

#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <boost/json.hpp>

#include "parlo/util/gcmutil.h"
#include "testing/testdata.h"

namespace parlo::socket {
namespace {

using util::Bytes;
using util::ByteView;
using util::keys::Key32;

// A bad string fails the test through EXPECT but does not stop it, so the caller goes on with
// whatever was decoded.
Bytes hex(std::string_view h) {
  Bytes b;
  EXPECT_TRUE(util::hexDecode(h, b)) << h;
  return b;
}

// Expects 32 bytes of hex; a shorter value would leave zeros at the end of the key.
Key32 key(std::string_view h) {
  Bytes b = hex(h);
  Key32 k{};
  std::copy(b.begin(), b.end(), k.begin());
  return k;
}

Bytes concat(std::initializer_list<ByteView> parts) {
  Bytes out;
  for (auto p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Computed apart from the handshake's own hash function, so the expected values do not rest on the
// code under test.
Bytes sha256(ByteView d) {
  Bytes out(32);
  unsigned len = 0;
  EVP_Digest(d.data(), d.size(), out.data(), &len, EVP_sha256(), nullptr);
  return out;
}

// The public Noise XX vectors replayed through the handshake's building blocks, driving both
// sides in the standard pattern order:
//   -> e
//   <- e, ee, s, es
//   -> s, se
// The standard protocol name of 28 bytes is padded to 32, which is exactly the form Start takes
// unchanged. Standard Noise has no key before the first mix, so the first message's payload
// travels in clear and is only hashed.
TEST(NoiseVectors, XXReplaysThroughTheBuildingBlocks) {
  const std::string path = meridian::testing::testdataPath("noise/xx_25519_aesgcm_sha256.json");
  const std::string text = meridian::testing::readFile(path);
  ASSERT_FALSE(text.empty()) << path;
  const auto doc = boost::json::parse(text);
  const auto& vectors = doc.at("vectors").as_array();
  ASSERT_FALSE(vectors.empty());
  for (const auto& vv : vectors) {
    const auto& v = vv.as_object();
    ASSERT_EQ(std::string(v.at("protocol_name").as_string()), "Noise_XX_25519_AESGCM_SHA256");
    auto field = [&](const char* name) { return std::string(v.at(name).as_string()); };
    const auto& msgs = v.at("messages").as_array();
    // Messages 0 to 2 are the handshake, 3 to 5 the transport messages after the split.
    ASSERT_EQ(msgs.size(), 6u);
    auto payload = [&](size_t i) { return hex(msgs[i].at("payload").as_string()); };
    auto ciphertext = [&](size_t i) { return std::string(msgs[i].at("ciphertext").as_string()); };

    // The ephemeral keys come from the vectors too; with random ones the ciphertexts could not be
    // compared.
    const auto ie = util::keys::NewKeyPairFromPrivateKey(key(field("init_ephemeral")));
    const auto is = util::keys::NewKeyPairFromPrivateKey(key(field("init_static")));
    const auto re = util::keys::NewKeyPairFromPrivateKey(key(field("resp_ephemeral")));
    const auto rs = util::keys::NewKeyPairFromPrivateKey(key(field("resp_static")));

    NoiseHandshake init;
    NoiseHandshake resp;
    init.Start(NoiseStartPattern, hex(field("init_prologue")));
    resp.Start(NoiseStartPattern, hex(field("resp_prologue")));

    // -> e
    init.Authenticate(ie.Pub);
    init.Authenticate(payload(0));
    EXPECT_EQ(util::hexEncode(concat({ie.Pub, payload(0)})), ciphertext(0));
    resp.Authenticate(ie.Pub);
    resp.Authenticate(payload(0));

    // <- e, ee, s, es
    resp.Authenticate(re.Pub);
    // Each mix has to come before the encryption it protects: the static key is sealed under the
    // key from ee, the payload under the one from es. Both use nonce 0, since every mix starts a
    // new cipher.
    ASSERT_TRUE(resp.MixSharedSecretIntoKey(re.Priv, ie.Pub));
    auto encS = resp.Encrypt(rs.Pub);
    ASSERT_TRUE(resp.MixSharedSecretIntoKey(rs.Priv, ie.Pub));
    auto encP = resp.Encrypt(payload(1));
    ASSERT_TRUE(encS && encP);
    EXPECT_EQ(util::hexEncode(concat({re.Pub, *encS, *encP})), ciphertext(1));
    init.Authenticate(re.Pub);
    // The initiator pairs its own private key with the other's public key, the mirror of the
    // responder's call. X25519 gives both the same secret, so they arrive at the same key.
    ASSERT_TRUE(init.MixSharedSecretIntoKey(ie.Priv, re.Pub));
    auto gotS = init.Decrypt(*encS);
    ASSERT_TRUE(gotS);
    EXPECT_EQ(*gotS, Bytes(rs.Pub.begin(), rs.Pub.end()));
    // This needs the responder's static public key, which a real initiator learns only from the
    // decryption above; the order of the two steps cannot be swapped.
    ASSERT_TRUE(init.MixSharedSecretIntoKey(ie.Priv, rs.Pub));
    auto gotP = init.Decrypt(*encP);
    ASSERT_TRUE(gotP);
    EXPECT_EQ(*gotP, payload(1));

    // -> s, se
    auto encIS = init.Encrypt(is.Pub);
    // The static key above was sealed before this mix, still under the es key. That cipher had
    // already opened the responder's payload with nonce 0, so the static key took nonce 1; the
    // payload below starts again at 0.
    ASSERT_TRUE(init.MixSharedSecretIntoKey(is.Priv, re.Pub));
    auto encIP = init.Encrypt(payload(2));
    ASSERT_TRUE(encIS && encIP);
    EXPECT_EQ(util::hexEncode(concat({*encIS, *encIP})), ciphertext(2));
    ASSERT_TRUE(resp.Decrypt(*encIS));
    ASSERT_TRUE(resp.MixSharedSecretIntoKey(re.Priv, is.Pub));
    auto gotIP = resp.Decrypt(*encIP);
    ASSERT_TRUE(gotIP);
    EXPECT_EQ(*gotIP, payload(2));

    // Every handshake message has gone into the hash, so equal final hashes show that both sides
    // processed the same transcript.
    EXPECT_EQ(util::hexEncode(init.hash()), field("handshake_hash"));
    EXPECT_EQ(util::hexEncode(resp.hash()), field("handshake_hash"));

    // Split: the initiator sends with the first key. Messages alternate from the first one on,
    // so the transport messages at even positions are the initiator's.
    auto ik = init.Split();
    auto rk = resp.Split();
    ASSERT_TRUE(ik && rk);
    EXPECT_EQ(ik->first, rk->first);
    auto i2r = NoiseCipher::New(ik->first);
    auto r2i = NoiseCipher::New(ik->second);
    auto i2rOpen = NoiseCipher::New(rk->first);
    ASSERT_TRUE(i2r && r2i && i2rOpen);
    for (size_t i = 3; i < 6; ++i) {
      // Message 3 is the responder's with nonce 0, message 4 the initiator's with nonce 0, and
      // message 5 the responder's with nonce 1. Each direction therefore needs a cipher that lives
      // across the loop.
      NoiseCipher& sealer = i % 2 == 0 ? *i2r : *r2i;
      const Bytes pt = payload(i);
      Bytes out(pt.size() + 16);
      ASSERT_TRUE(sealer.SealNext(pt, out));
      // The comparison must come before opening, which overwrites out with the plaintext.
      EXPECT_EQ(util::hexEncode(out), ciphertext(i)) << "message " << i;
      if (i % 2 == 0) {
        auto opened = i2rOpen->OpenNext(out);
        ASSERT_TRUE(opened);
        EXPECT_EQ(Bytes(opened->begin(), opened->end()), pt);
      }
    }
  }
}

// Without its four zero bytes the name is 28 bytes long and gets hashed, so the two forms lead to
// different states. The salt shows the seed itself, the hash the seed with the header mixed in.
TEST(NoiseHandshake, StartUsesA32ByteNameAsIsAndHashesOthers) {
  const Bytes header(WAConnHeader.begin(), WAConnHeader.end());
  NoiseHandshake exact;
  exact.Start(NoiseStartPattern, header);
  const Bytes name = util::toBytes(NoiseStartPattern);
  EXPECT_EQ(Bytes(exact.salt().begin(), exact.salt().end()), name);
  EXPECT_EQ(Bytes(exact.hash().begin(), exact.hash().end()), sha256(concat({name, header})));

  NoiseHandshake other;
  other.Start("Noise_XX_25519_AESGCM_SHA256", header);
  const Bytes hashedName = sha256(util::asBytes("Noise_XX_25519_AESGCM_SHA256"));
  EXPECT_EQ(Bytes(other.salt().begin(), other.salt().end()), hashedName);
  EXPECT_EQ(Bytes(other.hash().begin(), other.hash().end()), sha256(concat({hashedName, header})));
}

TEST(NoiseHandshake, FirstKeyIsTheNameAndNoncesCount) {
  const Bytes header(WAConnHeader.begin(), WAConnHeader.end());
  NoiseHandshake hs;
  hs.Start(NoiseStartPattern, header);
  const Bytes name = util::toBytes(NoiseStartPattern);
  for (uint32_t n = 0; n < 2; ++n) {
    // A copy, because hash() is only a view and Encrypt replaces the hash behind it.
    const Bytes ad(hs.hash().begin(), hs.hash().end());
    auto ct = hs.Encrypt(util::asBytes("hello"));
    ASSERT_TRUE(ct);
    const auto iv = generateIV(n);
    // Rebuilds the ciphertext from the name as key, the nonce for n and the earlier hash as
    // additional data. The second round passes only if the counter moved to 1 and the hash took in
    // the first ciphertext.
    EXPECT_EQ(*ct, *util::gcmutil::Encrypt(name, iv, util::asBytes("hello"), ad)) << n;
    EXPECT_EQ(Bytes(hs.hash().begin(), hs.hash().end()), sha256(concat({ad, *ct})));
  }
  EXPECT_EQ(util::hexEncode(generateIV(1)), "000000000000000000000001");
}

// Both sides start from the same state, so the message would open if nothing were altered.
// Flipping one bit makes authentication fail.
TEST(NoiseHandshake, FailedDecryptKeepsTheHashButUsesANonce) {
  const Bytes header(WAConnHeader.begin(), WAConnHeader.end());
  NoiseHandshake a;
  NoiseHandshake b;
  a.Start(NoiseStartPattern, header);
  b.Start(NoiseStartPattern, header);
  auto first = a.Encrypt(util::asBytes("one"));
  ASSERT_TRUE(first);
  Bytes broken = *first;
  broken[0] ^= 1;
  const Bytes before(b.hash().begin(), b.hash().end());
  auto failed = b.Decrypt(broken);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().is(util::gcmutil::ErrMessageAuthenticationFailed));
  EXPECT_EQ(Bytes(b.hash().begin(), b.hash().end()), before);
  // With the hash unchanged, only the used-up nonce keeps the intact message from opening.
  EXPECT_FALSE(b.Decrypt(*first));
  // The control: a fresh state, still at nonce 0, opens the same message, so the refusal above is
  // not due to the message itself.
  NoiseHandshake c;
  c.Start(NoiseStartPattern, header);
  EXPECT_TRUE(c.Decrypt(*first));
}

TEST(NoiseHandshake, MixingWithALowOrderKeyFails) {
  NoiseHandshake hs;
  hs.Start(NoiseStartPattern, {});
  auto r = hs.MixSharedSecretIntoKey(util::keys::NewKeyPair().Priv, Key32{});
  ASSERT_FALSE(r);
  // Only the start of the message is compared, as the text after the colon comes from the key
  // exchange's own error.
  EXPECT_EQ(r.error().message().rfind("failed to do x25519 scalar multiplication: ", 0), 0u);
}

}  // namespace
}  // namespace parlo::socket
