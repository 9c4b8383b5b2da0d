/*
 * Carries the symmetric part of a Noise handshake, from the protocol name to the two transport
 * ciphers. Start must come first, as it creates the cipher that Encrypt and Decrypt use. Each
 * message is bound to the hash of what went before, and each key mix replaces salt and cipher.
 * Both ends must make matching calls in the same order, or their hashes and keys part ways.
 */
#include "parlo/socket/noise_handshake.h"

#include <openssl/evp.h>

#include <cstdlib>

#include "parlo/util/hkdfutil.h"

namespace parlo::socket {

using util::Error;
using util::Result;

namespace {

util::Bytes sha256(util::ByteView a, util::ByteView b = {}) {
  util::Bytes out(32);
  EVP_MD_CTX* c = EVP_MD_CTX_new();
  unsigned len = 0;
  if (c == nullptr || EVP_DigestInit_ex(c, EVP_sha256(), nullptr) != 1 ||
      EVP_DigestUpdate(c, a.data(), a.size()) != 1 || EVP_DigestUpdate(c, b.data(), b.size()) != 1 ||
      EVP_DigestFinal_ex(c, out.data(), &len) != 1) {
    std::abort();  // only an allocation failure gets here
  }
  EVP_MD_CTX_free(c);
  return out;
}

// HKDF-SHA256 of the input under the salt, 64 bytes: the "write" and the "read" half.
NoiseHandshake::FinalKeys extractAndExpand(util::ByteView salt, util::ByteView input) {
  util::Bytes out = util::hkdfutil::SHA256(input, salt, {}, 64);
  return {util::Bytes(out.begin(), out.begin() + 32), util::Bytes(out.begin() + 32, out.end())};
}

}  // namespace

void NoiseHandshake::Start(std::string_view protocolName, util::ByteView header) {
  util::ByteView name = util::asBytes(protocolName);
  hash_ = name.size() == 32 ? util::toBytes(name) : sha256(name);
  // Taken before the header is hashed in, so salt and first key depend on the name alone; the
  // header affects only the hash.
  salt_ = hash_;
  // A 32-byte key always makes a cipher.
  key_.emplace(*NoiseCipher::New(hash_));
  Authenticate(header);
}

void NoiseHandshake::Authenticate(util::ByteView data) { hash_ = sha256(hash_, data); }

Result<util::Bytes> NoiseHandshake::Encrypt(util::ByteView plaintext) {
  util::Bytes out(plaintext.size() + util::gcmutil::kTagSize);
  // The additional data is the hash as it stood before this ciphertext, which is why Authenticate
  // follows. The other end can rebuild that value before it opens the message.
  if (auto r = key_->SealNext(plaintext, out, hash_); !r) return util::fail(r.error());
  Authenticate(out);
  return out;
}

Result<util::Bytes> NoiseHandshake::Decrypt(util::ByteView ciphertext) {
  // Opening overwrites its buffer, while the hash needs the ciphertext as received, so the work is
  // done on a copy.
  util::Bytes buf = util::toBytes(ciphertext);
  auto plain = key_->OpenNext(buf, hash_);
  if (!plain) return util::fail(plain.error());
  Authenticate(ciphertext);
  buf.resize(plain->size());
  return buf;
}

// Salt and cipher are replaced only once the new cipher exists, so a failure leaves both as they
// were. The new cipher counts its nonces from 0 again.
Result<void> NoiseHandshake::MixIntoKey(util::ByteView data) {
  auto halves = extractAndExpand(salt_, data);
  auto cipher = NoiseCipher::New(halves.second);
  if (!cipher) return util::fail(Error::wrap("failed to create new cipher while mixing keys", cipher.error()));
  salt_ = std::move(halves.first);
  key_.emplace(std::move(*cipher));
  return util::ok();
}

Result<void> NoiseHandshake::MixSharedSecretIntoKey(const util::keys::Key32& priv, const util::keys::Key32& pub) {
  auto secret = util::keys::SharedSecret(priv, pub);
  if (!secret) return util::fail(Error::wrap("failed to do x25519 scalar multiplication", secret.error()));
  return MixIntoKey(*secret);
}

Result<NoiseHandshake::FinalKeys> NoiseHandshake::Split() const { return extractAndExpand(salt_, {}); }

Result<std::shared_ptr<NoiseSocket>> NoiseHandshake::Finish(const util::Context& ctx, std::shared_ptr<FrameSocket> fs,
                                                            FrameHandler onFrame, DisconnectHandler onDisconnect) {
  auto keys = Split();
  if (!keys) return util::fail(Error::wrap("failed to extract final keys", keys.error()));
  // First for writing and second for reading is the initiator's view; the responder uses them the
  // other way round.
  auto write = NoiseCipher::New(keys->first);
  if (!write) return util::fail(Error::wrap("failed to create final write cipher", write.error()));
  auto read = NoiseCipher::New(keys->second);
  if (!read) return util::fail(Error::wrap("failed to create final read cipher", read.error()));
  return NoiseSocket::New(ctx, std::move(fs), std::move(*write), std::move(*read), std::move(onFrame),
                          std::move(onDisconnect));
}

}  // namespace parlo::socket
