/*
 * Turns a running counter into AES-GCM nonces, so both ends stay in step without sending them.
 * Sealing, opening and skipping all draw from the same counter before anything else happens, so a
 * failed operation still uses up its nonce.
 */
#include "parlo/socket/noise_cipher.h"

namespace parlo::socket {

std::array<uint8_t, 12> generateIV(uint32_t counter) {
  std::array<uint8_t, 12> iv{};
  iv[8] = static_cast<uint8_t>(counter >> 24);
  iv[9] = static_cast<uint8_t>(counter >> 16);
  iv[10] = static_cast<uint8_t>(counter >> 8);
  iv[11] = static_cast<uint8_t>(counter);
  return iv;
}

util::Result<NoiseCipher> NoiseCipher::New(util::ByteView key) {
  auto aead = util::gcmutil::Prepare(key);
  if (!aead) return util::fail(aead.error());
  return NoiseCipher(std::move(*aead));
}

util::Result<std::array<uint8_t, 12>> NoiseCipher::take() {
  if (exhausted()) return util::fail(ErrNonceExhausted);
  // The 64-bit counter can rest at 2^32, which marks exhaustion. The check above keeps the cast
  // lossless: 4294967295 is the last value used, and the next call fails instead of returning to
  // nonce 0.
  return generateIV(static_cast<uint32_t>(counter_++));
}

util::Result<void> NoiseCipher::Skip() {
  auto iv = take();
  if (!iv) return util::fail(iv.error());
  return util::ok();
}

util::Result<void> NoiseCipher::SealNext(util::ByteView plaintext, util::MutableByteView out, util::ByteView ad) {
  auto iv = take();
  if (!iv) return util::fail(iv.error());
  return aead_.SealTo(*iv, plaintext, ad, out);
}

util::Result<util::MutableByteView> NoiseCipher::OpenNext(util::MutableByteView data, util::ByteView ad) {
  auto iv = take();
  if (!iv) return util::fail(iv.error());
  return aead_.OpenInPlace(*iv, data, ad);
}

}  // namespace parlo::socket
