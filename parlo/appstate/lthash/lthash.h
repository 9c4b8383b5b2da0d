#pragma once

// A summing hash over a set of byte strings: each item is expanded with HKDF and added lane
// by lane into a fixed-size state, so items can be added and taken away in any order.
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "parlo/util/bytes.h"

namespace parlo::appstate::lthash {

struct LTHash {
  std::string_view HKDFInfo;
  std::uint8_t HKDFSize = 0;

  // Subtracts every item of subtract, then adds every item of add. The state is read as
  // little-endian 16-bit lanes that wrap modulo 65536.
  void SubtractThenAddInPlace(std::span<std::uint8_t> base, const std::vector<util::ByteView>& subtract,
                              const std::vector<util::ByteView>& add) const;

 private:
  void multipleOp(std::span<std::uint8_t> base, const std::vector<util::ByteView>& input, bool subtract) const;
};

// The hash of an app-state collection: 128 bytes over the value MACs of its live records.
inline constexpr LTHash WAPatchIntegrity{"WhatsApp Patch Integrity", 128};

}  // namespace parlo::appstate::lthash
