/*
 * Seals and opens messages with AES-GCM through OpenSSL's EVP interface. Prepare picks the cipher
 * by key length and loads the key into a context that the returned AEAD owns. SealTo and
 * OpenInPlace do the cipher work in buffers the caller supplies; Seal and Open allocate a buffer
 * and delegate to them, and Encrypt and Decrypt prepare an AEAD for a single message. The sealing
 * and opening methods are const yet change the context behind s_, so calls on one object must not
 * overlap.
 */
#include "parlo/util/gcmutil.h"

#include <openssl/evp.h>

#include <climits>
#include <string>

namespace parlo::util::gcmutil {

namespace {

struct CtxDeleter {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CtxDeleter>;

const EVP_CIPHER* gcmCipher(size_t keyLen) {
  switch (keyLen) {
    case 16:
      return EVP_aes_128_gcm();
    case 24:
      return EVP_aes_192_gcm();
    case 32:
      return EVP_aes_256_gcm();
    default:
      return nullptr;
  }
}

Error sslError(const char* what) { return Error(std::string("openssl: ") + what); }

}  // namespace

// One context for both directions: GCM runs the cipher forwards either way, so the key
// schedule set up once serves sealing and opening alike, and each call only names its
// direction with the nonce. A second context would cost every Noise direction of every
// connection another kilobyte it never uses.
struct AEAD::State {
  CipherCtx ctx;
};

AEAD::AEAD(std::unique_ptr<State> s) : s_(std::move(s)) {}
// The moves and the destructor are defined here because destroying the unique_ptr needs the full
// State, which the header only declares. A moved-from object has no State and can only be assigned
// to or destroyed.
AEAD::AEAD(AEAD&&) noexcept = default;
AEAD& AEAD::operator=(AEAD&&) noexcept = default;
AEAD::~AEAD() = default;

Result<AEAD> Prepare(ByteView key) {
  const EVP_CIPHER* cipher = gcmCipher(key.size());
  if (cipher == nullptr) {
    return fail(Error::wrap("failed to initialize AES cipher",
                            Error("crypto/aes: invalid key size " + std::to_string(key.size()))));
  }
  auto s = std::make_unique<AEAD::State>();
  s->ctx.reset(EVP_CIPHER_CTX_new());
  // Sets the cipher and key but no nonce. Later calls pass null for both, which keeps this key
  // schedule, and add their own nonce; 12 bytes is OpenSSL's default length for GCM, so it need
  // not be configured.
  if (!s->ctx || EVP_EncryptInit_ex(s->ctx.get(), cipher, nullptr, key.data(), nullptr) != 1) {
    return fail(Error::wrap("failed to initialize GCM", sslError("cipher set-up failed")));
  }
  return AEAD(std::move(s));
}

Result<void> AEAD::SealTo(ByteView nonce, ByteView plaintext, ByteView ad, MutableByteView out) const {
  if (nonce.size() != kNonceSize) return fail(Error("cipher: incorrect nonce length given to GCM"));
  // The output size must match exactly: 100 bytes of plaintext need 116. EVP takes lengths as int,
  // so anything above INT_MAX is refused before the casts below could change it.
  if (out.size() != plaintext.size() + kTagSize || plaintext.size() > INT_MAX || ad.size() > INT_MAX) {
    return fail(Error("cipher: wrong output size for GCM seal"));
  }
  EVP_CIPHER_CTX* c = s_->ctx.get();
  int n = 0;
  int fin = 0;
  // The order matters: additional data goes in first, with a null output, and the tag can be read
  // only after the final step. The plaintext update overwrites the n left by the additional data,
  // so out.data() + n is the end of the ciphertext.
  if (EVP_CipherInit_ex(c, nullptr, nullptr, nullptr, nonce.data(), 1) != 1 ||
      (!ad.empty() && EVP_EncryptUpdate(c, nullptr, &n, ad.data(), static_cast<int>(ad.size())) != 1) ||
      EVP_EncryptUpdate(c, out.data(), &n, plaintext.data(), static_cast<int>(plaintext.size())) != 1 ||
      EVP_EncryptFinal_ex(c, out.data() + n, &fin) != 1 ||
      EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_GET_TAG, kTagSize, out.data() + plaintext.size()) != 1) {
    return fail(sslError("GCM seal failed"));
  }
  return ok();
}

Result<Bytes> AEAD::Seal(ByteView nonce, ByteView plaintext, ByteView ad) const {
  Bytes out(plaintext.size() + kTagSize);
  if (auto r = SealTo(nonce, plaintext, ad, out); !r) return fail(r.error());
  return out;
}

Result<MutableByteView> AEAD::OpenInPlace(ByteView nonce, MutableByteView data, ByteView ad) const {
  if (nonce.size() != kNonceSize) return fail(Error("cipher: incorrect nonce length given to GCM"));
  // Input too short to hold a tag is reported like a forged message. Exactly 16 bytes passes this
  // check and leaves len at 0, an empty plaintext that still has its tag verified.
  if (data.size() < kTagSize || data.size() > INT_MAX || ad.size() > INT_MAX) {
    return fail(ErrMessageAuthenticationFailed);
  }
  const size_t len = data.size() - kTagSize;
  EVP_CIPHER_CTX* c = s_->ctx.get();
  int n = 0;
  int fin = 0;
  // The expected tag must be set before the final step, which compares it. By then the update has
  // already written over data, so after a failure the buffer no longer holds the ciphertext and
  // its contents must not be used.
  if (EVP_CipherInit_ex(c, nullptr, nullptr, nullptr, nonce.data(), 0) != 1 ||
      (!ad.empty() && EVP_DecryptUpdate(c, nullptr, &n, ad.data(), static_cast<int>(ad.size())) != 1) ||
      EVP_DecryptUpdate(c, data.data(), &n, data.data(), static_cast<int>(len)) != 1 ||
      EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_SET_TAG, kTagSize, data.data() + len) != 1 ||
      EVP_DecryptFinal_ex(c, data.data() + n, &fin) != 1) {
    return fail(ErrMessageAuthenticationFailed);
  }
  return data.first(len);
}

Result<Bytes> AEAD::Open(ByteView nonce, ByteView ciphertext, ByteView ad) const {
  // Works on a copy because opening in place overwrites its input; the resize below then cuts off
  // the tag.
  Bytes buf(ciphertext.begin(), ciphertext.end());
  auto r = OpenInPlace(nonce, buf, ad);
  if (!r) return fail(r.error());
  buf.resize(r->size());
  return buf;
}

Result<Bytes> Encrypt(ByteView key, ByteView iv, ByteView plaintext, ByteView ad) {
  auto aead = Prepare(key);
  if (!aead) return fail(aead.error());
  return aead->Seal(iv, plaintext, ad);
}

Result<Bytes> Decrypt(ByteView key, ByteView iv, ByteView ciphertext, ByteView ad) {
  auto aead = Prepare(key);
  if (!aead) return fail(aead.error());
  return aead->Open(iv, ciphertext, ad);
}

}  // namespace parlo::util::gcmutil
