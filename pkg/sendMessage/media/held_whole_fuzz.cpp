// Image headers are outside input: any bytes, with any size a header might claim, get an
// answer or none without reading past their end.
#include <cstdint>
#include <cstring>

#include "pkg/sendMessage/media/held_whole.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 4) return 0;
  uint16_t w = 0, h = 0;
  std::memcpy(&w, data, 2);
  std::memcpy(&h, data + 2, 2);
  (void)meridian::sendmessage::media::heldWhole(parlo::util::ByteView(data + 4, size - 4), w, h);
  return 0;
}
