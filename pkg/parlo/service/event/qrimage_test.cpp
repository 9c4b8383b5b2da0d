/*
 * Checks the QR rendering by reading it back: the data URL is decoded to a PNG, the PNG to grey
 * pixels, and a barcode reader must find the original text in them. This tests what a scanner sees
 * rather than exact bytes, so a change of scale or compression passes as long as the symbol stays
 * readable.
 */
#include "pkg/parlo/service/event/qrimage.h"

#include <gtest/gtest.h>
#include <png.h>
#include <zbar.h>

#include <vector>

#include "parlo/util/base64.h"

namespace meridian::parlo_service {
namespace {

struct Gray {
  png_uint_32 width = 0, height = 0;
  std::vector<unsigned char> pixels;
};

// The format is set between the two libpng calls because PNG_IMAGE_SIZE depends on it: grey is one
// byte per pixel, 65536 for 256 x 256. EXPECT is used since ASSERT cannot return from a function
// with a result.
Gray decodePng(const std::string& png) {
  png_image img{};
  img.version = PNG_IMAGE_VERSION;
  EXPECT_NE(png_image_begin_read_from_memory(&img, png.data(), png.size()), 0);
  img.format = PNG_FORMAT_GRAY;
  Gray g{img.width, img.height, std::vector<unsigned char>(PNG_IMAGE_SIZE(img))};
  EXPECT_NE(png_image_finish_read(&img, nullptr, g.pixels.data(), 0, nullptr), 0);
  return g;
}

std::vector<std::string> scan(const Gray& g) {
  zbar::ImageScanner scanner;
  // Turns every symbology off first, so that only QR symbols can be found.
  scanner.set_config(zbar::ZBAR_NONE, zbar::ZBAR_CFG_ENABLE, 0);
  scanner.set_config(zbar::ZBAR_QRCODE, zbar::ZBAR_CFG_ENABLE, 1);
  zbar::Image image(g.width, g.height, "Y800", g.pixels.data(), g.pixels.size());
  scanner.scan(image);
  std::vector<std::string> found;
  for (auto s = image.symbol_begin(); s != image.symbol_end(); ++s) found.push_back(s->get_data());
  // The image borrows the pixels of g, so they are detached before it is destroyed.
  image.set_data(nullptr, 0);
  return found;
}

// A phone must be able to read back exactly the text the device offered, at every size the
// linking payload comes in.
TEST(QRImage, RendersReadableSymbolOfFixedSize) {
  const std::string codes[] = {
      "2@short,key,key,adv,X",
      "2@" + std::string(80, 'A') + "," + std::string(44, 'B') + "=," + std::string(44, 'C') + "=," +
          std::string(44, 'D') + "=,X",
  };
  for (const auto& code : codes) {
    auto url = qrCodeDataURL(code);
    ASSERT_TRUE(url) << url.error().message();
    const std::string prefix = "data:image/png;base64,";
    ASSERT_EQ(url->rfind(prefix, 0), 0u);
    auto png = parlo::util::Base64Decode(url->substr(prefix.size()));
    ASSERT_TRUE(png);
    auto gray = decodePng(std::string(png->begin(), png->end()));
    EXPECT_EQ(gray.width, 256u);
    EXPECT_EQ(gray.height, 256u);
    EXPECT_EQ(scan(gray), std::vector<std::string>{code});
  }
}

// Even the largest QR version holds only 2331 bytes at level M, so the encoder itself refuses
// 3000.
TEST(QRImage, TextTooLongForTheImageFails) { EXPECT_FALSE(qrCodePNG(std::string(3000, 'x'))); }

}  // namespace
}  // namespace meridian::parlo_service
