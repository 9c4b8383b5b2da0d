#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace parlo::util {

// Byte strings as the protocol code passes them around: owned (Bytes) or borrowed (ByteView).
using Bytes = std::vector<uint8_t>;
using ByteView = std::span<const uint8_t>;
using MutableByteView = std::span<uint8_t>;

inline ByteView asBytes(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }
inline Bytes toBytes(std::string_view s) { return Bytes(s.begin(), s.end()); }
inline Bytes toBytes(ByteView v) { return Bytes(v.begin(), v.end()); }

// The low `width` bytes of v, most significant first (the protocol's fixed-width integers).
Bytes bigEndian(uint64_t v, size_t width);

// The value of one hexadecimal digit of either case, or -1 for any other character.
int hexDigitValue(char c);
// Lower-case hexadecimal, two digits per byte.
std::string hexEncode(ByteView data);
// Empty result for text that is not an even number of hexadecimal digits.
bool hexDecode(std::string_view text, Bytes& out);

// Compares without an early exit, so the time taken says nothing about where two keys differ.
// Inputs of different length never match.
bool constantTimeEqual(ByteView a, ByteView b);
// The same for secrets held as text (keys, tokens).
inline bool constantTimeEqual(std::string_view a, std::string_view b) {
  return constantTimeEqual(asBytes(a), asBytes(b));
}

}  // namespace parlo::util
