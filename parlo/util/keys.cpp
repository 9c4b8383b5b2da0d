/*
 * Creates Curve25519 key pairs, computes shared secrets, and makes and checks signatures. OpenSSL
 * derives the public keys and the secrets, while the Signal library signs and verifies through one
 * shared context. New pairs and pre-keys all get their public half from NewKeyPairFromPrivateKey.
 * A failure while deriving a public key or signing ends the process, whereas SharedSecret and
 * VerifySignature report failure to their caller.
 */
#include "parlo/util/keys.h"

#include <signal/curve.h>
#include <signal/signal_protocol.h>

#include <openssl/evp.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "parlo/util/random.h"
#include "parlo/util/signal_context.h"

namespace parlo::util::keys {

namespace {

[[noreturn]] void fatal(const char* what) {
  std::fprintf(stderr, "fatal: %s\n", what);
  std::abort();
}

struct PkeyDeleter {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct PkeyCtxDeleter {
  void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyDeleter>;
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxDeleter>;

// Owns one reference to a Signal library object and drops it at scope exit. The decode functions
// fill p through its address; it stays null if they produce nothing, and then there is nothing to
// release.
template <class T>
struct SignalRef {
  T* p = nullptr;
  ~SignalRef() {
    if (p != nullptr) SIGNAL_UNREF(p);
  }
};

}  // namespace

KeyPair NewKeyPairFromPrivateKey(const Key32& priv) {
  Pkey key(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, priv.data(), priv.size()));
  if (!key) fatal("failed to load X25519 private key");
  KeyPair kp;
  // Stores the bytes as given, even if they are not clamped: X25519 clamps a working copy, so the
  // public key comes out the same.
  kp.Priv = priv;
  size_t len = kp.Pub.size();
  if (EVP_PKEY_get_raw_public_key(key.get(), kp.Pub.data(), &len) != 1 || len != kp.Pub.size()) {
    fatal("failed to derive X25519 public key");
  }
  return kp;
}

KeyPair NewKeyPair() {
  Key32 priv = randomArray<32>();
  // Clamps the scalar as X25519 expects: the low three bits are cleared, making it a multiple of
  // 8, the top bit is cleared and the one below it is set. A last byte of 0xFF becomes 0x7F, and
  // 0x00 becomes 0x40.
  priv[0] &= 248;
  priv[31] &= 127;
  priv[31] |= 64;
  return NewKeyPairFromPrivateKey(priv);
}

PreKey NewPreKey(uint32_t keyID) {
  PreKey pk;
  // Assigning through the base type fills only the two key halves and leaves KeyID and Signature
  // alone.
  static_cast<KeyPair&>(pk) = NewKeyPair();
  pk.KeyID = keyID;
  return pk;
}

PreKey KeyPair::CreateSignedPreKey(uint32_t keyID) const {
  PreKey pk = NewPreKey(keyID);
  // The signature covers only the type byte and the public key, so KeyID is not protected by it.
  pk.Signature = Sign(pk);
  return pk;
}

Signature64 KeyPair::Sign(const KeyPair& keyToSign) const {
  std::array<uint8_t, 33> message;
  message[0] = kDjbType;
  std::memcpy(message.data() + 1, keyToSign.Pub.data(), 32);
  return SignMessage(Priv, message);
}

Result<Key32> SharedSecret(const Key32& priv, const Key32& pub) {
  Pkey own(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, priv.data(), priv.size()));
  Pkey peer(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, pub.data(), pub.size()));
  if (!own || !peer) return fail(Error("invalid X25519 key"));
  PkeyCtx ctx(EVP_PKEY_CTX_new(own.get(), nullptr));
  Key32 out;
  // Passes the buffer's capacity in and receives the number of bytes written, which is why it is
  // checked again afterwards.
  size_t len = out.size();
  // OpenSSL refuses an all-zero result, which is what a low-order point gives.
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 || EVP_PKEY_derive_set_peer(ctx.get(), peer.get()) != 1 ||
      EVP_PKEY_derive(ctx.get(), out.data(), &len) != 1 || len != out.size()) {
    return fail(Error("bad input point: low order point"));
  }
  return out;
}

Signature64 SignMessage(const Key32& priv, ByteView message) {
  SignalContext& sc = SignalContext::shared();
  SignalRef<ec_private_key> key;
  if (curve_decode_private_point(&key.p, priv.data(), priv.size(), sc.get()) != 0) fatal("failed to load signing key");
  signal_buffer* sig = nullptr;
  if (curve_calculate_signature(sc.get(), &sig, key.p, message.data(), message.size()) != 0 || sig == nullptr ||
      signal_buffer_len(sig) != 64) {
    signal_buffer_free(sig);
    fatal("failed to calculate signature");
  }
  Signature64 out;
  std::memcpy(out.data(), signal_buffer_data(sig), out.size());
  signal_buffer_free(sig);
  return out;
}

bool VerifySignature(const Key32& pub, ByteView message, ByteView signature) {
  if (signature.size() != 64) return false;
  // The decoder takes the 33-byte form with the type byte in front, while Key32 holds the bare 32
  // bytes.
  std::array<uint8_t, 33> encoded;
  encoded[0] = kDjbType;
  std::memcpy(encoded.data() + 1, pub.data(), 32);
  SignalRef<ec_public_key> key;
  if (curve_decode_point(&key.p, encoded.data(), encoded.size(), SignalContext::shared().get()) != 0) return false;
  // The library returns 1 for a valid signature, 0 for an invalid one and a negative value on
  // error, so comparing with 1 turns errors into false.
  return curve_verify_signature(key.p, message.data(), message.size(), signature.data(), signature.size()) == 1;
}

}  // namespace parlo::util::keys
