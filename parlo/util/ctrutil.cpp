/*
 * Encrypts or decrypts one buffer through OpenSSL, checking lengths first because the init call
 * takes key and counter block as bare pointers.
 */
#include "parlo/util/ctrutil.h"

#include <openssl/evp.h>

#include <memory>

namespace parlo::util::ctrutil {

Result<Bytes> XORKeyStream(ByteView key, ByteView iv, ByteView data) {
  if (key.size() != 32) return fail(Error("crypto/aes: invalid key size " + std::to_string(key.size())));
  if (iv.size() != 16) return fail(Error("cipher.NewCTR: IV length must equal block size"));
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  Bytes out(data.size());
  int len = 0;
  // Empty input skips the update. Counter mode adds no padding, so 5 bytes in give 5 bytes out.
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_ctr(), nullptr, key.data(), iv.data()) != 1 ||
      (!data.empty() &&
       EVP_EncryptUpdate(ctx.get(), out.data(), &len, data.data(), static_cast<int>(data.size())) != 1))
    return fail(Error("AES-256-CTR failed"));
  return out;
}

}  // namespace parlo::util::ctrutil
