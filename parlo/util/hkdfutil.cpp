#include "parlo/util/hkdfutil.h"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>

namespace parlo::util::hkdfutil {

namespace {

using Digest = std::array<uint8_t, 32>;

Digest hmacSHA256(ByteView key, ByteView data) {
  Digest out;
  size_t len = 0;
  static const uint8_t kEmpty = 0;
  char digest[] = "SHA256";
  if (EVP_Q_mac(nullptr, "HMAC", nullptr, digest, nullptr, key.data(), key.size(), data.empty() ? &kEmpty : data.data(),
                data.size(), out.data(), out.size(), &len) == nullptr ||
      len != out.size()) {
    std::fprintf(stderr, "fatal: failed to expand key\n");
    std::abort();
  }
  return out;
}

}  // namespace

Bytes SHA256(ByteView key, ByteView salt, ByteView info, uint8_t length) {
  Bytes out;
  out.reserve(length);
  if (length == 0) return out;
  // Extract: an absent salt is a block of zeros as long as the hash.
  const Digest zeros{};
  const Digest prk = hmacSHA256(salt.empty() ? ByteView(zeros) : salt, key);
  // Expand: T(i) = HMAC(PRK, T(i-1) | info | i).
  Bytes block;
  Digest t{};
  size_t tLen = 0;
  for (uint8_t i = 1; out.size() < length; ++i) {
    block.assign(t.begin(), t.begin() + static_cast<std::ptrdiff_t>(tLen));
    block.insert(block.end(), info.begin(), info.end());
    block.push_back(i);
    t = hmacSHA256(prk, block);
    tLen = t.size();
    const size_t take = std::min<size_t>(t.size(), length - out.size());
    out.insert(out.end(), t.begin(), t.begin() + static_cast<std::ptrdiff_t>(take));
  }
  return out;
}

}  // namespace parlo::util::hkdfutil
