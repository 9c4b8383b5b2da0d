#include "pkg/parlo/service/event/sticker.h"

#include <webp/decode.h>

#include <memory>

#include "pkg/parlo/service/event/qrimage.h"

namespace meridian::parlo_service {

StickerPNG stickerToPNG(std::string_view webp, const StickerLimits& limits) {
  const uint64_t maxPixels = limits.maxPixels;
  StickerPNG out;
  int width = 0, height = 0;
  const auto* bytes = reinterpret_cast<const uint8_t*>(webp.data());
  // Any contact can send one, and its decode runs on the instance's dispatch task: the size
  // is read from the header before a single pixel is.
  if (WebPGetInfo(bytes, webp.size(), &width, &height) == 0) {
    out.decodeError = "webp: invalid format";
    return out;
  }
  if (uint64_t(width) * uint64_t(height) > maxPixels) {
    out.decodeError = "webp: " + std::to_string(width) + "x" + std::to_string(height) + " pixels exceed the limit of " +
                      std::to_string(maxPixels);
    return out;
  }
  auto slot = limits.slots->take(std::chrono::steady_clock::now() + limits.slotWait);
  if (!slot) {
    out.decodeError = "webp: " + parlo::util::Error(sendmessage::media::ErrNoConversionSlot).message();
    return out;
  }
  std::unique_ptr<uint8_t, void (*)(void*)> rgba(WebPDecodeRGBA(bytes, webp.size(), &width, &height), WebPFree);
  if (!rgba) {
    out.decodeError = "webp: invalid format";
    return out;
  }
  auto png = encodePNG(rgba.get(), width, height, true);
  if (!png) {
    out.encodeError = png.error().message();
    return out;
  }
  out.png = std::move(*png);
  return out;
}

}  // namespace meridian::parlo_service
