/*
 * Draws secure random bytes from OpenSSL and builds uniform integers in a range from them.
 */
#include "parlo/util/random.h"

#include <openssl/rand.h>

#include <climits>
#include <cstdio>
#include <cstdlib>

namespace parlo::util {

void fillRandom(uint8_t* data, std::size_t len) {
  while (len > 0) {
    // RAND_bytes takes its length as an int, so larger requests go in pieces.
    int chunk = len > INT_MAX ? INT_MAX : static_cast<int>(len);
    if (RAND_bytes(data, chunk) != 1) {
      std::fprintf(stderr, "fatal: secure random source failed\n");
      std::abort();
    }
    data += chunk;
    len -= static_cast<std::size_t>(chunk);
  }
}

Bytes randomBytes(std::size_t n) {
  Bytes b(n);
  fillRandom(b.data(), n);
  return b;
}

int64_t randomInt(int64_t lo, int64_t hi) {
  // Unsigned subtraction avoids signed overflow: -2 to 2 gives 4.
  const uint64_t span = static_cast<uint64_t>(hi) - static_cast<uint64_t>(lo);
  // Here span + 1 would wrap to 0 and the remainder below would divide by zero.
  if (span == UINT64_MAX) return static_cast<int64_t>(randomValue<uint64_t>());
  const uint64_t n = span + 1;
  // Values past the last whole multiple of n are drawn again, so no result is favoured.
  const uint64_t limit = UINT64_MAX - UINT64_MAX % n;
  uint64_t r;
  do {
    r = randomValue<uint64_t>();
  } while (r >= limit);
  // The unsigned sum wraps back correctly: -2 plus 3 gives 1.
  return static_cast<int64_t>(static_cast<uint64_t>(lo) + r % n);
}

}  // namespace parlo::util
