#pragma once

#include <array>
#include <cstddef>

#include "parlo/util/bytes.h"

namespace parlo::util {

// Bytes from the operating system's CSPRNG; a broken random source ends the process, since no
// caller could carry on safely without one.
void fillRandom(uint8_t* data, std::size_t len);
Bytes randomBytes(std::size_t n);
template <std::size_t N>
std::array<uint8_t, N> randomArray() {
  std::array<uint8_t, N> a;
  fillRandom(a.data(), N);
  return a;
}

}  // namespace parlo::util
