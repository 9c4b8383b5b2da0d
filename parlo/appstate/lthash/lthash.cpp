/*
 * Moves a hash from one set of items to the next in place, taking the old items out before adding
 * the new ones through one shared lane loop.
 */
#include "parlo/appstate/lthash/lthash.h"

#include "parlo/util/hkdfutil.h"

namespace parlo::appstate::lthash {

void LTHash::SubtractThenAddInPlace(std::span<std::uint8_t> base, const std::vector<util::ByteView>& subtract,
                                    const std::vector<util::ByteView>& add) const {
  multipleOp(base, subtract, true);
  multipleOp(base, add, false);
}

void LTHash::multipleOp(std::span<std::uint8_t> base, const std::vector<util::ByteView>& input, bool subtract) const {
  for (const auto& item : input) {
    const auto expanded = util::hkdfutil::SHA256(item, {}, util::asBytes(HKDFInfo), HKDFSize);
    // Stops at the shorter of the two buffers.
    for (std::size_t i = 0; i + 1 < base.size() && i + 1 < expanded.size(); i += 2) {
      const auto x = static_cast<std::uint16_t>(base[i] | (base[i + 1] << 8));
      const auto y = static_cast<std::uint16_t>(expanded[i] | (expanded[i + 1] << 8));
      // The cast wraps: 3 - 5 becomes 65534, and adding 5 again gives 3.
      const auto r = static_cast<std::uint16_t>(subtract ? x - y : x + y);
      base[i] = static_cast<std::uint8_t>(r & 0xFF);
      base[i + 1] = static_cast<std::uint8_t>(r >> 8);
    }
  }
}

}  // namespace parlo::appstate::lthash
