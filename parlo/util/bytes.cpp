/*
 * Helpers for byte strings: fixed-width integers, hexadecimal text and a comparison for secrets.
 */
#include "parlo/util/bytes.h"

#include <openssl/crypto.h>

namespace parlo::util {

Bytes bigEndian(uint64_t v, size_t width) {
  Bytes out(width);
  // Fills from the back. Positions past the eighth byte get zero explicitly, because shifting a
  // 64-bit value by 64 or more is undefined.
  for (size_t i = 0; i < width; ++i) out[width - 1 - i] = static_cast<uint8_t>(i < 8 ? v >> (8 * i) : 0);
  return out;
}

std::string hexEncode(ByteView data) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(data.size() * 2);
  for (uint8_t b : data) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0x0f]);
  }
  return out;
}

int hexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool hexDecode(std::string_view text, Bytes& out) {
  out.clear();
  if (text.size() % 2 != 0) return false;
  out.reserve(text.size() / 2);
  for (size_t i = 0; i < text.size(); i += 2) {
    int hi = hexDigitValue(text[i]);
    int lo = hexDigitValue(text[i + 1]);
    if (hi < 0 || lo < 0) {
      // Clears the bytes decoded so far, so a failed call leaves no partial result.
      out.clear();
      return false;
    }
    out.push_back(static_cast<uint8_t>(hi << 4 | lo));
  }
  return true;
}

bool constantTimeEqual(ByteView a, ByteView b) {
  if (a.size() != b.size()) return false;
  // An empty view may hold a null pointer, so it is answered before the pointers are used.
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace parlo::util
