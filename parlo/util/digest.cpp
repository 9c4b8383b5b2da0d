#include "parlo/util/digest.h"

#include <openssl/evp.h>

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

Digest32 PBKDF2SHA256(ByteView password, ByteView salt, uint32_t iterations) {
  Digest32 out;
  if (PKCS5_PBKDF2_HMAC(reinterpret_cast<const char*>(nonNull(password)), static_cast<int>(password.size()),
                        nonNull(salt), static_cast<int>(salt.size()), static_cast<int>(iterations), EVP_sha256(),
                        static_cast<int>(out.size()), out.data()) != 1)
    fatal("PBKDF2");
  return out;
}

}  // namespace parlo::util
