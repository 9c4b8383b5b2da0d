#include "parlo/util/signal_context.h"

#include <signal/signal_protocol.h>

#include <openssl/evp.h>

#include <cstdio>
#include <cstdlib>

#include "parlo/util/digest.h"
#include "parlo/util/random.h"

namespace parlo::util {

struct SignalLockAccess {
  static void lock(void* user) { static_cast<SignalContext*>(user)->lock_.lock(); }
  static void unlock(void* user) { static_cast<SignalContext*>(user)->lock_.unlock(); }
};

namespace {

int randomBytes(uint8_t* data, size_t len, void*) {
  fillRandom(data, len);
  return 0;
}

int hmacInit(void** hmacContext, const uint8_t* key, size_t keyLen, void*) {
  EVP_MAC_CTX* ctx = NewHMACSHA256(ByteView(key, keyLen));
  if (ctx == nullptr) return SG_ERR_UNKNOWN;
  *hmacContext = ctx;
  return 0;
}

int hmacUpdate(void* hmacContext, const uint8_t* data, size_t len, void*) {
  return EVP_MAC_update(static_cast<EVP_MAC_CTX*>(hmacContext), data, len) == 1 ? 0 : SG_ERR_UNKNOWN;
}

int hmacFinal(void* hmacContext, signal_buffer** output, void*) {
  uint8_t out[EVP_MAX_MD_SIZE];
  size_t len = 0;
  if (EVP_MAC_final(static_cast<EVP_MAC_CTX*>(hmacContext), out, &len, sizeof out) != 1) return SG_ERR_UNKNOWN;
  *output = signal_buffer_create(out, len);
  return *output != nullptr ? 0 : SG_ERR_NOMEM;
}

void hmacCleanup(void* hmacContext, void*) { EVP_MAC_CTX_free(static_cast<EVP_MAC_CTX*>(hmacContext)); }

int sha512Init(void** digestContext, void*) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  if (ctx == nullptr) return SG_ERR_NOMEM;
  if (EVP_DigestInit_ex(ctx, SHA512Algorithm(), nullptr) != 1) {
    EVP_MD_CTX_free(ctx);
    return SG_ERR_UNKNOWN;
  }
  *digestContext = ctx;
  return 0;
}

int sha512Update(void* digestContext, const uint8_t* data, size_t len, void*) {
  return EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(digestContext), data, len) == 1 ? 0 : SG_ERR_UNKNOWN;
}

int sha512Final(void* digestContext, signal_buffer** output, void*) {
  auto* ctx = static_cast<EVP_MD_CTX*>(digestContext);
  uint8_t out[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  if (EVP_DigestFinal_ex(ctx, out, &len) != 1) return SG_ERR_UNKNOWN;
  // The library reuses the context after final.
  if (EVP_DigestInit_ex(ctx, SHA512Algorithm(), nullptr) != 1) return SG_ERR_UNKNOWN;
  *output = signal_buffer_create(out, len);
  return *output != nullptr ? 0 : SG_ERR_NOMEM;
}

void sha512Cleanup(void* digestContext, void*) { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(digestContext)); }

const EVP_CIPHER* aesCipher(int cipher, size_t keyLen) {
  if (cipher == SG_CIPHER_AES_CBC_PKCS5) return AESCBCAlgorithm(keyLen);
  if (cipher == SG_CIPHER_AES_CTR_NOPADDING) return AESCTRAlgorithm(keyLen);
  return nullptr;
}

int aesRun(bool encrypt, signal_buffer** output, int cipher, const uint8_t* key, size_t keyLen, const uint8_t* iv,
           size_t ivLen, const uint8_t* input, size_t inputLen) {
  const EVP_CIPHER* c = aesCipher(cipher, keyLen);
  if (c == nullptr || ivLen != 16) return SG_ERR_INVAL;
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  if (ctx == nullptr) return SG_ERR_NOMEM;
  int rc = SG_ERR_UNKNOWN;
  signal_buffer* out = signal_buffer_alloc(inputLen + 16);
  int n1 = 0;
  int n2 = 0;
  if (out != nullptr && EVP_CipherInit_ex(ctx, c, nullptr, key, iv, encrypt ? 1 : 0) == 1 &&
      EVP_CipherUpdate(ctx, signal_buffer_data(out), &n1, input, static_cast<int>(inputLen)) == 1 &&
      EVP_CipherFinal_ex(ctx, signal_buffer_data(out) + n1, &n2) == 1) {
    // signal_buffer has no shrink; copy into one of the exact length.
    *output = signal_buffer_create(signal_buffer_data(out), static_cast<size_t>(n1 + n2));
    rc = *output != nullptr ? 0 : SG_ERR_NOMEM;
  }
  signal_buffer_free(out);
  EVP_CIPHER_CTX_free(ctx);
  return rc;
}

int aesEncrypt(signal_buffer** output, int cipher, const uint8_t* key, size_t keyLen, const uint8_t* iv, size_t ivLen,
               const uint8_t* plaintext, size_t plaintextLen, void*) {
  return aesRun(true, output, cipher, key, keyLen, iv, ivLen, plaintext, plaintextLen);
}

int aesDecrypt(signal_buffer** output, int cipher, const uint8_t* key, size_t keyLen, const uint8_t* iv, size_t ivLen,
               const uint8_t* ciphertext, size_t ciphertextLen, void*) {
  return aesRun(false, output, cipher, key, keyLen, iv, ivLen, ciphertext, ciphertextLen);
}

}  // namespace

Result<std::unique_ptr<SignalContext>> SignalContext::create() {
  std::unique_ptr<SignalContext> sc(new SignalContext());
  if (signal_context_create(&sc->ctx_, sc.get()) != 0) return fail(Error("failed to create signal context"));
  signal_crypto_provider provider{};
  provider.random_func = randomBytes;
  provider.hmac_sha256_init_func = hmacInit;
  provider.hmac_sha256_update_func = hmacUpdate;
  provider.hmac_sha256_final_func = hmacFinal;
  provider.hmac_sha256_cleanup_func = hmacCleanup;
  provider.sha512_digest_init_func = sha512Init;
  provider.sha512_digest_update_func = sha512Update;
  provider.sha512_digest_final_func = sha512Final;
  provider.sha512_digest_cleanup_func = sha512Cleanup;
  provider.encrypt_func = aesEncrypt;
  provider.decrypt_func = aesDecrypt;
  provider.user_data = sc.get();
  if (signal_context_set_crypto_provider(sc->ctx_, &provider) != 0 ||
      signal_context_set_locking_functions(sc->ctx_, SignalLockAccess::lock, SignalLockAccess::unlock) != 0) {
    return fail(Error("failed to set up signal context"));
  }
  return sc;
}

SignalContext::~SignalContext() {
  if (ctx_ != nullptr) signal_context_destroy(ctx_);
}

SignalContext& SignalContext::shared() {
  // Never destroyed: signatures may still be made while static objects are torn down.
  static SignalContext* ctx = [] {
    auto r = create();
    if (!r) {
      std::fprintf(stderr, "fatal: %s\n", r.error().what());
      std::abort();
    }
    return r->release();
  }();
  return *ctx;
}

}  // namespace parlo::util
