#pragma once

#include <cstddef>
#include <string_view>

namespace parlo::util {

// Equality of secrets (keys, tokens) in time that depends only on the lengths, never on
// where the texts first differ.
inline bool constantTimeEquals(std::string_view a, std::string_view b) {
  volatile unsigned char diff = a.size() == b.size() ? 0 : 1;
  size_t n = a.size() < b.size() ? a.size() : b.size();
  for (size_t i = 0; i < n; ++i) diff = diff | static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

}  // namespace parlo::util
