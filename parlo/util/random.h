#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <type_traits>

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

// A value of the integer type T with every bit random.
template <class T>
T randomValue() {
  static_assert(std::is_integral_v<T>);
  T v;
  fillRandom(reinterpret_cast<uint8_t*>(&v), sizeof v);
  return v;
}
// A number in [lo, hi], every one equally likely. lo must not exceed hi.
int64_t randomInt(int64_t lo, int64_t hi);

}  // namespace parlo::util
