#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "pkg/sendMessage/media/preparation.h"

namespace meridian::parlo_service {

// A WebP sticker as PNG bytes; none when it does not decode, with the reason.
struct StickerPNG {
  std::optional<std::string> png;
  std::string decodeError, encodeError;
};
// Stickers are 512 x 512; the bound leaves room for any real one while a few bytes that
// declare 16383 x 16383 pixels are refused before a gigabyte is decoded.
inline constexpr uint64_t StickerMaxPixels = uint64_t(4096) * 4096;
// The bound of a received sticker: any contact can send one, and its decode and encode cost
// what its header declares, on the instance's own task. Twice a real sticker's sides.
inline constexpr uint64_t ReceivedStickerMaxPixels = uint64_t(1024) * 1024;
struct StickerLimits {
  // Any sticker past maxPixels is refused from its header, as one that does not decode.
  uint64_t maxPixels = StickerMaxPixels;
  // Where the decode and the encode wait their turn among the process's conversions, and for
  // how long at most; a sticker that gets no slot in time is not converted.
  sendmessage::media::ConversionSlots* slots = &sendmessage::media::ConversionSlots::shared();
  std::chrono::milliseconds slotWait{std::chrono::seconds(30)};
};
StickerPNG stickerToPNG(std::string_view webp, const StickerLimits& limits = {});

}  // namespace meridian::parlo_service
