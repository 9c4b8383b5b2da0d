#include "pkg/parlo/service/event/sticker.h"

#include <gtest/gtest.h>
#include <webp/encode.h>

#include <string>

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
    auto got = stickerToPNG(c.webp, c.maxPixels);
    EXPECT_FALSE(got.png) << c.why;
    EXPECT_EQ(got.decodeError, c.error) << c.why;
  }
  const uint8_t rgba[64 * 64 * 4] = {};
  uint8_t* webp = nullptr;
  const size_t n = WebPEncodeLosslessRGBA(rgba, 64, 64, 64 * 4, &webp);
  ASSERT_GT(n, 0u);
  const std::string real(reinterpret_cast<const char*>(webp), n);
  WebPFree(webp);
  EXPECT_TRUE(stickerToPNG(real, 64 * 64).png) << "a sticker of exactly the bound converts";
  EXPECT_EQ(stickerToPNG(real, 64 * 64 - 1).decodeError, "webp: 64x64 pixels exceed the limit of 4095");
}

}  // namespace
}  // namespace meridian::parlo_service
