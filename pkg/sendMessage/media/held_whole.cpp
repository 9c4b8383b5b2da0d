#include "pkg/sendMessage/media/held_whole.h"

#include <algorithm>
#include <string_view>

namespace meridian::sendmessage::media {

namespace {

uint32_t be16(parlo::util::ByteView b, size_t at) { return uint32_t(b[at]) << 8 | b[at + 1]; }
uint32_t le32(parlo::util::ByteView b, size_t at) {
  return uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 | uint32_t(b[at + 3]) << 24;
}
bool startsWith(parlo::util::ByteView b, size_t at, std::string_view s) {
  if (b.size() < at + s.size()) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    if (b[at + i] != uint8_t(s[i])) return false;
  }
  return true;
}

// Interlaced, every pixel is kept at its depth (a palette expands to RGBA).
std::optional<HeldWhole> png(parlo::util::ByteView b, uint64_t pixels) {
  if (b.size() < 29 || !startsWith(b, 12, "IHDR")) return std::nullopt;
  const uint8_t depth = b[24], colour = b[25], interlace = b[28];
  if (interlace == 0) return HeldWhole{};
  uint64_t channels = 4;
  if (colour == 0) channels = 1;
  if (colour == 2) channels = 3;
  if (colour == 4) channels = 2;
  const uint64_t bytes = pixels * channels * (depth == 16 ? 2 : 1);
  return HeldWhole{bytes, bytes};
}

// Progressive: every component's blocks of 64 coefficients of two bytes each, at the
// component's sampling, held until the last scan.
std::optional<HeldWhole> jpeg(parlo::util::ByteView b, uint64_t width, uint64_t height) {
  size_t at = 2;
  while (at + 4 <= b.size()) {
    if (b[at] != 0xff) return std::nullopt;
    const uint8_t marker = b[at + 1];
    if (marker == 0xff) {  // fill byte
      ++at;
      continue;
    }
    if (marker == 0xd8 || (marker >= 0xd0 && marker <= 0xd7) || marker == 0x01) {
      at += 2;
      continue;
    }
    const uint32_t length = be16(b, at + 2);
    if (length < 2) return std::nullopt;
    const bool frame = marker >= 0xc0 && marker <= 0xcf && marker != 0xc4 && marker != 0xc8 && marker != 0xcc;
    if (frame) {
      const bool progressive = marker == 0xc2 || marker == 0xc6 || marker == 0xca || marker == 0xce;
      if (!progressive) return HeldWhole{};
      const size_t p = at + 4;
      if (p + 6 > b.size()) return std::nullopt;
      const uint32_t count = b[p + 5];
      if (count == 0 || p + 6 + 3 * size_t(count) > b.size()) return std::nullopt;
      uint32_t hMax = 1, vMax = 1;
      for (uint32_t c = 0; c < count; ++c) {
        const uint8_t s = b[p + 6 + 3 * c + 1];
        hMax = std::max<uint32_t>(hMax, s >> 4);
        vMax = std::max<uint32_t>(vMax, s & 15);
      }
      uint64_t bytes = 0;
      for (uint32_t c = 0; c < count; ++c) {
        const uint8_t s = b[p + 6 + 3 * c + 1];
        const uint64_t h = std::max<uint32_t>(1, s >> 4), v = std::max<uint32_t>(1, s & 15);
        // Whole MCUs: each component's blocks cover the image rounded up to them.
        const uint64_t mcusAcross = (width + 8 * hMax - 1) / (8 * hMax);
        const uint64_t mcusDown = (height + 8 * vMax - 1) / (8 * vMax);
        bytes += mcusAcross * h * mcusDown * v * 64 * 2;
      }
      return HeldWhole{bytes, bytes};
    }
    if (marker == 0xda) return std::nullopt;  // a scan before any frame header
    at += 2 + length;
  }
  return std::nullopt;
}

// The first transform of a lossless bitstream, when it is a small palette, packs several
// pixels into each stored one; any other leaves every pixel its four bytes.
uint64_t losslessPixels(parlo::util::ByteView vp8l, uint64_t width, uint64_t height) {
  // Signature, then 14 + 14 + 1 + 3 bits of size, alpha and version; the bits run from the
  // lowest of each byte.
  if (vp8l.size() < 7 || vp8l[0] != 0x2f) return width * height;
  uint64_t bits = 0;
  for (size_t i = 0; i < 8 && 1 + i < vp8l.size(); ++i) bits |= uint64_t(vp8l[1 + i]) << (8 * i);
  bits >>= 32;
  const bool transform = bits & 1;
  const uint64_t type = (bits >> 1) & 3;
  if (!transform || type != 3) return width * height;
  const uint64_t colours = ((bits >> 3) & 0xff) + 1;
  const int shift = colours <= 2 ? 3 : colours <= 4 ? 2 : colours <= 16 ? 1 : 0;
  return ((width + (uint64_t(1) << shift) - 1) >> shift) * height;
}

std::optional<HeldWhole> webp(parlo::util::ByteView b, uint64_t width, uint64_t height) {
  if (b.size() < 20 || !startsWith(b, 0, "RIFF") || !startsWith(b, 8, "WEBP")) return std::nullopt;
  const uint64_t frame = width * height * 4;  // the decoded frame libvips keeps at full size
  uint64_t alpha = 0;
  for (size_t at = 12; at + 8 <= b.size();) {
    const uint32_t size = le32(b, at + 4);
    const parlo::util::ByteView body = b.subspan(at + 8, std::min<size_t>(size, b.size() - at - 8));
    if (startsWith(b, at, "VP8L")) {
      const uint64_t held = losslessPixels(body, width, height) * 4;
      return HeldWhole{held + frame, held};
    }
    if (startsWith(b, at, "VP8 ")) return HeldWhole{alpha + frame, alpha};
    if (startsWith(b, at, "ANIM")) return HeldWhole{2 * frame, 2 * frame};
    // A compressed alpha plane is a lossless image of its own; a raw one a byte a pixel.
    if (startsWith(b, at, "ALPH")) alpha = !body.empty() && (body[0] & 3) != 0 ? frame : width * height;
    at += 8 + size + (size & 1);
  }
  return std::nullopt;
}

}  // namespace

std::optional<HeldWhole> heldWhole(parlo::util::ByteView image, uint64_t width, uint64_t height) {
  if (startsWith(image, 0, "\x89PNG\r\n\x1a\n")) return png(image, width * height);
  if (image.size() >= 3 && image[0] == 0xff && image[1] == 0xd8 && image[2] == 0xff) return jpeg(image, width, height);
  return webp(image, width, height);
}

}  // namespace meridian::sendmessage::media
