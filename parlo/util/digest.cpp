#include "parlo/util/digest.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <cstdio>
#include <cstdlib>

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
}  // namespace

Digest32 SHA256Sum(ByteView data) {
  Digest32 out;
  unsigned int len = 0;
  if (EVP_Digest(nonNull(data), data.size(), out.data(), &len, EVP_sha256(), nullptr) != 1 || len != out.size())
    fatal("SHA-256");
  return out;
}

Digest32 HMACSHA256(ByteView key, ByteView data) {
  Digest32 out;
  size_t len = 0;
  char digest[] = "SHA256";
  if (EVP_Q_mac(nullptr, "HMAC", nullptr, digest, nullptr, nonNull(key), key.size(), nonNull(data), data.size(),
                out.data(), out.size(), &len) == nullptr ||
      len != out.size())
    fatal("HMAC-SHA256");
  return out;
}

struct SHA256Stream::State {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  ~State() { EVP_MD_CTX_free(ctx); }
};
SHA256Stream::SHA256Stream() : s_(std::make_unique<State>()) {
  if (s_->ctx == nullptr || EVP_DigestInit_ex(s_->ctx, EVP_sha256(), nullptr) != 1) fatal("SHA-256");
}
SHA256Stream::~SHA256Stream() = default;
void SHA256Stream::update(ByteView data) {
  if (EVP_DigestUpdate(s_->ctx, nonNull(data), data.size()) != 1) fatal("SHA-256");
}
Digest32 SHA256Stream::final() {
  Digest32 out;
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(s_->ctx, out.data(), &len) != 1 || len != out.size()) fatal("SHA-256");
  return out;
}

struct HMACSHA256Stream::State {
  EVP_MAC_CTX* ctx = nullptr;
  ~State() { EVP_MAC_CTX_free(ctx); }
};
HMACSHA256Stream::HMACSHA256Stream(ByteView key) : s_(std::make_unique<State>()) {
  EVP_MAC* alg = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  s_->ctx = alg != nullptr ? EVP_MAC_CTX_new(alg) : nullptr;
  EVP_MAC_free(alg);
  char digest[] = "SHA256";
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string("digest", digest, 0), OSSL_PARAM_construct_end()};
  if (s_->ctx == nullptr || EVP_MAC_init(s_->ctx, nonNull(key), key.size(), params) != 1) fatal("HMAC-SHA256");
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
  if (PKCS5_PBKDF2_HMAC(reinterpret_cast<const char*>(nonNull(password)), static_cast<int>(password.size()),
                        nonNull(salt), static_cast<int>(salt.size()), static_cast<int>(iterations), EVP_sha256(),
                        static_cast<int>(out.size()), out.data()) != 1)
    fatal("PBKDF2");
  return out;
}

}  // namespace parlo::util
