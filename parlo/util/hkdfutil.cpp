#include "parlo/util/hkdfutil.h"

#include <algorithm>

#include "parlo/util/digest.h"

namespace parlo::util::hkdfutil {

Bytes SHA256(ByteView key, ByteView salt, ByteView info, uint8_t length) {
  Bytes out;
  out.reserve(length);
  if (length == 0) return out;
  // Extract: an absent salt is a block of zeros as long as the hash.
  const Digest32 zeros{};
  const Digest32 prk = HMACSHA256(salt.empty() ? ByteView(zeros) : salt, key);
  // Expand: T(i) = HMAC(PRK, T(i-1) | info | i).
  Bytes block;
  Digest32 t{};
  size_t tLen = 0;
  for (uint8_t i = 1; out.size() < length; ++i) {
    block.assign(t.begin(), t.begin() + static_cast<std::ptrdiff_t>(tLen));
    block.insert(block.end(), info.begin(), info.end());
    block.push_back(i);
    t = HMACSHA256(prk, block);
    tLen = t.size();
    const size_t take = std::min<size_t>(t.size(), length - out.size());
    out.insert(out.end(), t.begin(), t.begin() + static_cast<std::ptrdiff_t>(take));
  }
  return out;
}

}  // namespace parlo::util::hkdfutil
