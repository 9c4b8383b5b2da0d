#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include "parlo/util/error.h"

namespace parlo::binary::token {

// Version of the dictionaries below; both ends of a connection must hold the same one.
inline constexpr int DictVersion = 3;

// Tag bytes of the binary node format.
inline constexpr std::uint8_t ListEmpty = 0;
inline constexpr std::uint8_t Dictionary0 = 236;
inline constexpr std::uint8_t Dictionary1 = 237;
inline constexpr std::uint8_t Dictionary2 = 238;
inline constexpr std::uint8_t Dictionary3 = 239;
inline constexpr std::uint8_t InteropJID = 245;
inline constexpr std::uint8_t FBJID = 246;
inline constexpr std::uint8_t ADJID = 247;
inline constexpr std::uint8_t List8 = 248;
inline constexpr std::uint8_t List16 = 249;
inline constexpr std::uint8_t JIDPair = 250;
inline constexpr std::uint8_t Hex8 = 251;
inline constexpr std::uint8_t Binary8 = 252;
inline constexpr std::uint8_t Binary20 = 253;
inline constexpr std::uint8_t Binary32 = 254;
inline constexpr std::uint8_t Nibble8 = 255;

// Longest text that is packed two characters to a byte.
inline constexpr std::size_t PackedMax = 127;

// Entry 0 is the empty text, which is never sent: the byte 0 means ListEmpty.
extern const std::array<std::string_view, 236> SingleByteTokens;
extern const std::array<std::array<std::string_view, 256>, 4> DoubleByteTokens;

struct DoubleByteToken {
  std::uint8_t dictionary = 0;
  std::uint8_t index = 0;
};

// Single-byte index of text, or nothing (also for the empty text).
std::optional<std::uint8_t> IndexOfSingleToken(std::string_view text);
// Dictionary and index of a double-byte token.
std::optional<DoubleByteToken> IndexOfDoubleByteToken(std::string_view text);

// What the encoder needs in one probe: the token of text of either kind.
struct TokenRef {
  bool doubleByte = false;
  std::uint8_t dictionary = 0;
  std::uint8_t index = 0;
};
std::optional<TokenRef> Lookup(std::string_view text);

// Entry index of dictionary, failing for a dictionary outside 0-3 or an index outside 0-255.
util::Result<std::string_view> GetDoubleToken(int dictionary, int index);

}  // namespace parlo::binary::token
