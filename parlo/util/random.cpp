#include "parlo/util/random.h"

#include <openssl/rand.h>

#include <climits>
#include <cstdio>
#include <cstdlib>

namespace parlo::util {

void fillRandom(uint8_t* data, std::size_t len) {
  while (len > 0) {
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

}  // namespace parlo::util
