#include "pkg/parlo/service/event/sticker.h"

#include <gtest/gtest.h>
#include <webp/encode.h>

#include <string>
#include <vector>

namespace meridian::parlo_service {
namespace {

TEST(Sticker, StickerToPNG) {
  const uint8_t rgba[4 * 4 * 4] = {0xff, 0, 0, 0xff};
  uint8_t* webp = nullptr;
  const size_t n = WebPEncodeLosslessRGBA(rgba, 4, 4, 16, &webp);
  ASSERT_GT(n, 0u);
  auto png = stickerToPNG(std::string_view(reinterpret_cast<const char*>(webp), n));
  WebPFree(webp);
  ASSERT_TRUE(png.png);
  EXPECT_EQ(png.png->substr(1, 3), "PNG");
  auto broken = stickerToPNG("not a webp");
  EXPECT_FALSE(broken.png);
  EXPECT_FALSE(broken.decodeError.empty());
}

// A lossless WebP whose header declares the size given and whose pixel data is one byte:
// what a contact can send in a few dozen bytes.
std::string declaredWebP(uint32_t width, uint32_t height) {
  const uint32_t bits = (width - 1) | ((height - 1) << 14);
  std::string chunk = {'\x2f', char(bits), char(bits >> 8), char(bits >> 16), char(bits >> 24), '\0'};
  auto le32 = [](uint32_t v) { return std::string{char(v), char(v >> 8), char(v >> 16), char(v >> 24)}; };
  std::string body = "WEBPVP8L" + le32(uint32_t(chunk.size())) + chunk;
  return "RIFF" + le32(uint32_t(body.size())) + body;
}

TEST(Sticker, StickerToPNGRefusesPastItsPixelBoundFromTheHeader) {
  struct Case {
    const char* why;
    std::string webp;
    uint64_t maxPixels;
    std::string error;
  };
  const Case cases[] = {
      {"the largest size WebP can declare", declaredWebP(16383, 16383), StickerMaxPixels,
       "webp: 16383x16383 pixels exceed the limit of 16777216"},
      {"one pixel past a bound of its own", declaredWebP(64, 65), 64 * 64,
       "webp: 64x65 pixels exceed the limit of 4096"},
      {"within the bound, yet no real pixel data", declaredWebP(64, 64), 64 * 64, "webp: invalid format"},
  };
  for (const auto& c : cases) {
    auto got = stickerToPNG(c.webp, {c.maxPixels});
    EXPECT_FALSE(got.png) << c.why;
    EXPECT_EQ(got.decodeError, c.error) << c.why;
  }
  const uint8_t rgba[64 * 64 * 4] = {};
  uint8_t* webp = nullptr;
  const size_t n = WebPEncodeLosslessRGBA(rgba, 64, 64, 64 * 4, &webp);
  ASSERT_GT(n, 0u);
  const std::string real(reinterpret_cast<const char*>(webp), n);
  WebPFree(webp);
  EXPECT_TRUE(stickerToPNG(real, {64 * 64}).png) << "a sticker of exactly the bound converts";
  EXPECT_EQ(stickerToPNG(real, {64 * 64 - 1}).decodeError, "webp: 64x64 pixels exceed the limit of 4095");
}

std::string blankWebP(int width, int height) {
  std::vector<uint8_t> rgba(size_t(width) * size_t(height) * 4);
  uint8_t* webp = nullptr;
  const size_t n = WebPEncodeLosslessRGBA(rgba.data(), width, height, width * 4, &webp);
  std::string out(reinterpret_cast<const char*>(webp), n);
  WebPFree(webp);
  return out;
}

// A received sticker converts up to twice a real one's sides; past that it stays WebP.
TEST(Sticker, AReceivedStickerIsBoundToTwiceARealOnesSides) {
  StickerLimits received;
  received.maxPixels = ReceivedStickerMaxPixels;
  EXPECT_TRUE(stickerToPNG(blankWebP(512, 512), received).png);
  EXPECT_TRUE(stickerToPNG(blankWebP(1024, 1024), received).png);
  auto past = stickerToPNG(blankWebP(1025, 1024), received);
  EXPECT_FALSE(past.png);
  EXPECT_EQ(past.decodeError, "webp: 1025x1024 pixels exceed the limit of 1048576");
  EXPECT_EQ(stickerToPNG(declaredWebP(4096, 4096), received).decodeError,
            "webp: 4096x4096 pixels exceed the limit of 1048576");
}

// The decode and the encode run in a conversion slot: with none free in time the sticker is
// not converted, and a conversion gives its slot back.
TEST(Sticker, AStickerConvertsOnlyInAConversionSlot) {
  sendmessage::media::ConversionSlots one(1);
  StickerLimits limits;
  limits.slots = &one;
  limits.slotWait = std::chrono::milliseconds(20);
  const std::string webp = blankWebP(64, 64);
  {
    auto held = one.take(std::chrono::steady_clock::now());
    ASSERT_TRUE(held);
    auto waited = stickerToPNG(webp, limits);
    EXPECT_FALSE(waited.png);
    EXPECT_EQ(waited.decodeError, "webp: no conversion slot came free in time");
    // A sticker refused from its header takes no slot and says why.
    EXPECT_EQ(stickerToPNG(declaredWebP(64, 65), {64 * 64, &one, limits.slotWait}).decodeError,
              "webp: 64x65 pixels exceed the limit of 4096");
  }
  EXPECT_TRUE(stickerToPNG(webp, limits).png);
  EXPECT_TRUE(stickerToPNG(webp, limits).png);
  EXPECT_TRUE(one.take(std::chrono::steady_clock::now()));
}

}  // namespace
}  // namespace meridian::parlo_service
