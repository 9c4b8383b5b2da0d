#pragma once

// What the image decoders hold whole while they decode an image, told from its header alone:
// the memory a decode costs whatever the size it is decoded to. Pure functions on the bytes;
// any thread.
#include <cstdint>
#include <optional>

#include "parlo/util/bytes.h"

namespace meridian::sendmessage::media {

struct HeldWhole {
  // Decoded at its own size, as a preview samples it: what the decoder keeps, and the decoded
  // frame where the image library keeps that whole (WebP).
  uint64_t atFullSize = 0;
  // Decoded with the decoder's own scaling (shrink-on-load) to a size much smaller than the
  // image: what the decoder still keeps.
  uint64_t shrunk = 0;
};

// For a JPEG, PNG or WebP image of width x height pixels (as its header gives them). A
// baseline JPEG and a PNG without interlacing are read a line at a time and hold nothing
// whole; a progressive JPEG holds the coefficients of every block, scaled or not; an
// interlaced PNG every pixel at its own depth; a lossless WebP every pixel as four bytes,
// packed where its palette is small, and the alpha of a lossy one four bytes a pixel when
// compressed, one when raw. Upper bounds: the decoders may
// touch less. Nothing when the bytes are none of the three or their header cannot be read.
std::optional<HeldWhole> heldWhole(parlo::util::ByteView image, uint64_t width, uint64_t height);

}  // namespace meridian::sendmessage::media
