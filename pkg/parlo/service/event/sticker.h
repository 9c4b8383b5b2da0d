#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace meridian::parlo_service {

// A WebP sticker as PNG bytes; none when it does not decode, with the reason.
struct StickerPNG {
  std::optional<std::string> png;
  std::string decodeError, encodeError;
};
// Stickers are 512 x 512; the bound leaves room for any real one while a few bytes that
// declare 16383 x 16383 pixels are refused before a gigabyte is decoded.
inline constexpr uint64_t StickerMaxPixels = uint64_t(4096) * 4096;
// Any sticker past maxPixels is refused from its header, as one that does not decode.
StickerPNG stickerToPNG(std::string_view webp, uint64_t maxPixels = StickerMaxPixels);

}  // namespace meridian::parlo_service
