/*
 * Puts OpenSSL's hashes, HMAC, PBKDF2 and AES algorithm lookup behind small functions and two
 * stream classes. Algorithms are fetched on first use into statics that stay for the life of the
 * process. HMAC contexts are copies of one template with the digest already chosen, so only the
 * key is left to set. The one-shot functions and the streams abort when OpenSSL fails, while
 * NewHMACSHA256 returns null if copying or keying a context fails.
 */
#include "parlo/util/digest.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace parlo::util {

namespace {
[[noreturn]] void fatal(const char* what) {
  std::fprintf(stderr, "fatal: %s failed\n", what);
  std::abort();
}
// OpenSSL refuses a null pointer even for empty input.
const uint8_t* nonNull(ByteView v) {
  static const uint8_t kEmpty = 0;
  return v.empty() ? &kEmpty : v.data();
}

// Passes the pointer through, so a static can be initialised in one expression and never end up
// null.
template <class T>
T* fetched(T* algorithm, const char* name) {
  if (algorithm == nullptr) fatal(name);
  return algorithm;
}

// An HMAC context with its digest chosen, which keyed copies are made of: choosing the digest
// fetches it as well.
EVP_MAC_CTX* hmacTemplate() {
  // A static local is initialised once even when several threads arrive together. The template
  // itself is never keyed, only its copies are.
  static EVP_MAC_CTX* const ctx = [] {
    EVP_MAC* mac = fetched(EVP_MAC_fetch(nullptr, "HMAC", nullptr), "HMAC");
    EVP_MAC_CTX* c = EVP_MAC_CTX_new(mac);
    // The context holds its own reference to the algorithm, so this one can go.
    EVP_MAC_free(mac);
    char digest[] = "SHA256";
    // A length of 0 makes OpenSSL measure the string itself.
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                           OSSL_PARAM_construct_end()};
    if (c == nullptr || EVP_MAC_CTX_set_params(c, params) != 1) fatal("HMAC-SHA256");
    return c;
  }();
  return ctx;
}

}  // namespace

const EVP_MD* SHA256Algorithm() {
  static const EVP_MD* const md = fetched(EVP_MD_fetch(nullptr, "SHA256", nullptr), "SHA-256");
  return md;
}

const EVP_MD* SHA512Algorithm() {
  static const EVP_MD* const md = fetched(EVP_MD_fetch(nullptr, "SHA512", nullptr), "SHA-512");
  return md;
}

namespace {

// AES for a key of 16, 24 or 32 bytes in one mode, each fetched when first asked for.
const EVP_CIPHER* aesAlgorithm(std::size_t mode, std::size_t keyLen) {
  static const char* const kNames[2][3] = {{"AES-128-CBC", "AES-192-CBC", "AES-256-CBC"},
                                           {"AES-128-CTR", "AES-192-CTR", "AES-256-CTR"}};
  // One flag for each mode and size, so asking for AES-256-CTR fetches that one and leaves the
  // other five alone.
  static std::once_flag once[2][3];
  static const EVP_CIPHER* table[2][3] = {};
  // Must come before the index is worked out: a length of 8 would wrap around and 40 would give 3,
  // both outside the table.
  if (keyLen != 16 && keyLen != 24 && keyLen != 32) return nullptr;
  // 16, 24 and 32 become 0, 1 and 2.
  const std::size_t size = (keyLen - 16) / 8;
  std::call_once(once[mode][size], [&] {
    const char* name = kNames[mode][size];
    table[mode][size] = fetched(EVP_CIPHER_fetch(nullptr, name, nullptr), name);
  });
  return table[mode][size];
}

}  // namespace

const EVP_CIPHER* AESCBCAlgorithm(size_t keyLen) { return aesAlgorithm(0, keyLen); }
const EVP_CIPHER* AESCTRAlgorithm(size_t keyLen) { return aesAlgorithm(1, keyLen); }

EVP_MAC_CTX* NewHMACSHA256(ByteView key) {
  EVP_MAC_CTX* ctx = EVP_MAC_CTX_dup(hmacTemplate());
  // The null parameters leave the digest as the template set it. A context that can't be keyed is
  // freed here, so the caller owns something only when the result is not null.
  if (ctx != nullptr && EVP_MAC_init(ctx, nonNull(key), key.size(), nullptr) != 1) {
    EVP_MAC_CTX_free(ctx);
    return nullptr;
  }
  return ctx;
}

Digest32 SHA256Sum(ByteView data) {
  Digest32 out;
  unsigned int len = 0;
  if (EVP_Digest(nonNull(data), data.size(), out.data(), &len, SHA256Algorithm(), nullptr) != 1 || len != out.size())
    fatal("SHA-256");
  return out;
}

Digest32 HMACSHA256(ByteView key, ByteView data) {
  Digest32 out;
  size_t len = 0;
  EVP_MAC_CTX* ctx = NewHMACSHA256(key);
  // Each step runs only if the one before it worked, and a null context falls through to the free
  // below, which accepts null.
  const bool done = ctx != nullptr && EVP_MAC_update(ctx, nonNull(data), data.size()) == 1 &&
                    EVP_MAC_final(ctx, out.data(), &len, out.size()) == 1 && len == out.size();
  EVP_MAC_CTX_free(ctx);
  if (!done) fatal("HMAC-SHA256");
  return out;
}

// Owns the OpenSSL context, so that the stream needs no cleanup code of its own.
struct SHA256Stream::State {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  ~State() { EVP_MD_CTX_free(ctx); }
};
SHA256Stream::SHA256Stream() : s_(std::make_unique<State>()) {
  if (s_->ctx == nullptr || EVP_DigestInit_ex(s_->ctx, SHA256Algorithm(), nullptr) != 1) fatal("SHA-256");
}
// Defaulted here rather than in the header, because unique_ptr can delete State only where the
// type is complete.
SHA256Stream::~SHA256Stream() = default;
void SHA256Stream::update(ByteView data) {
  if (EVP_DigestUpdate(s_->ctx, nonNull(data), data.size()) != 1) fatal("SHA-256");
}
Digest32 SHA256Stream::final() {
  Digest32 out;
  unsigned int len = 0;
  // The length check makes sure that all 32 bytes of out were written, as the array starts
  // uninitialised.
  if (EVP_DigestFinal_ex(s_->ctx, out.data(), &len) != 1 || len != out.size()) fatal("SHA-256");
  return out;
}

struct HMACSHA256Stream::State {
  EVP_MAC_CTX* ctx = nullptr;
  ~State() { EVP_MAC_CTX_free(ctx); }
};
HMACSHA256Stream::HMACSHA256Stream(ByteView key) : s_(std::make_unique<State>()) {
  s_->ctx = NewHMACSHA256(key);
  if (s_->ctx == nullptr) fatal("HMAC-SHA256");
}
HMACSHA256Stream::~HMACSHA256Stream() = default;
void HMACSHA256Stream::update(ByteView data) {
  if (EVP_MAC_update(s_->ctx, nonNull(data), data.size()) != 1) fatal("HMAC-SHA256");
}
Digest32 HMACSHA256Stream::final() {
  Digest32 out;
  size_t len = 0;
  if (EVP_MAC_final(s_->ctx, out.data(), &len, out.size()) != 1 || len != out.size()) fatal("HMAC-SHA256");
  return out;
}

Digest32 PBKDF2SHA256(ByteView password, ByteView salt, uint32_t iterations) {
  Digest32 out;
  // The password goes in with its length, so a zero byte inside it doesn't cut it short. The 32
  // bytes asked for are one SHA-256 output, so a single PBKDF2 block is computed.
  if (PKCS5_PBKDF2_HMAC(reinterpret_cast<const char*>(nonNull(password)), static_cast<int>(password.size()),
                        nonNull(salt), static_cast<int>(salt.size()), static_cast<int>(iterations), SHA256Algorithm(),
                        static_cast<int>(out.size()), out.data()) != 1)
    fatal("PBKDF2");
  return out;
}

}  // namespace parlo::util
