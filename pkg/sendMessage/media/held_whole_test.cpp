/*
 * Checks the estimates of heldWhole against images that libvips encodes on the spot, so the
 * headers read are those a real encoder writes. The saved helper makes the picture, view lends its
 * bytes, and the expected sizes are worked out by hand for 100 x 50 pixels. A second test gives it
 * foreign or shortened bytes and expects no answer.
 */
#include "pkg/sendMessage/media/held_whole.h"

#include <gtest/gtest.h>

#include <string>
#include <vips/vips8>

#include "testing/media/media_test_support.h"

namespace meridian::sendmessage::media {
namespace {

// Noise of the given bands (many colours, so no palette), or one colour when flat.
std::string saved(int w, int h, int bands, bool flat, const char* format) {
  EXPECT_EQ(VIPS_INIT("media-test"), 0);
  vips::VImage img = flat ? vips::VImage::black(w, h) + 90
                          : vips::VImage::gaussnoise(w, h, vips::VImage::option()->set("sigma", 60.0));
  std::vector<vips::VImage> all = {img};
  // Further bands are noise of their own, so the samples of a pixel differ; when flat, the same
  // band is repeated and a single colour remains.
  for (int i = 1; i < bands; ++i) all.push_back(flat ? img : vips::VImage::gaussnoise(w, h));
  img = vips::VImage::bandjoin(all);
  img = img.cast(VIPS_FORMAT_UCHAR)
            .copy(vips::VImage::option()->set("interpretation",
                                              bands >= 3 ? VIPS_INTERPRETATION_sRGB : VIPS_INTERPRETATION_B_W));
  // "16" is no file suffix but a mark of this helper: the samples are widened to 16 bits, and the
  // mark is then replaced by the interlaced PNG suffix. The factor 257 maps 255 to 65535, the top
  // of the range.
  if (std::string(format).find("16") != std::string::npos) {
    img = (img.cast(VIPS_FORMAT_USHORT) * 257)
              .cast(VIPS_FORMAT_USHORT)
              .copy(vips::VImage::option()->set("interpretation", VIPS_INTERPRETATION_RGB16));
    format = ".png[interlace]";
  }
  return testing::encodedImage(img, format);
}

// Borrows the string's bytes, so the string has to outlive the view.
parlo::util::ByteView view(const std::string& s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

TEST(HeldWhole, EachFormatHoldsWhatItsDecoderKeeps) {
  struct Case {
    const char* why;
    std::string image;
    uint64_t full, shrunk;
  };
  // 5000 pixels. The grey JPEG has blocks of 8 x 8 pixels, 13 across and 7 down once rounded up.
  const uint64_t px = 100 * 50;
  const Case cases[] = {
      {"a baseline JPEG is read a line at a time", saved(100, 50, 3, false, ".jpg"), 0, 0},
      // 4:2:0 at the default quality: MCUs of 16 x 16 pixels, 7 across and 4 down, each with
      // four luma blocks and one of each chroma, 128 bytes a block.
      {"a progressive JPEG keeps every block's coefficients", saved(100, 50, 3, false, ".jpg[interlace]"),
       7 * 4 * 6 * 128, 7 * 4 * 6 * 128},
      {"a grey progressive JPEG has one component", saved(100, 50, 1, false, ".jpg[interlace]"), 13 * 7 * 128,
       13 * 7 * 128},
      {"a PNG without interlacing is read a line at a time", saved(100, 50, 3, false, ".png"), 0, 0},
      {"an interlaced PNG keeps every pixel", saved(100, 50, 3, false, ".png[interlace]"), px * 3, px * 3},
      {"an interlaced 16-bit PNG keeps two bytes a sample", saved(100, 50, 3, false, "16"), px * 6, px * 6},
      {"a lossless WebP keeps every pixel, and libvips the frame", saved(100, 50, 3, false, ".webp[lossless]"),
       px * 4 + px * 4, px * 4},
      // One colour is a palette of one: eight pixels to each one kept (13 across).
      {"a lossless WebP of one colour packs its pixels", saved(100, 50, 3, true, ".webp[lossless]"),
       13 * 50 * 4 + px * 4, 13 * 50 * 4},
      {"a lossy WebP without alpha is decoded a few lines at a time", saved(100, 50, 3, false, ".webp"), px * 4, 0},
  };
  for (const auto& c : cases) {
    ASSERT_FALSE(c.image.empty()) << c.why;
    auto held = heldWhole(view(c.image), 100, 50);
    ASSERT_TRUE(held) << c.why;
    EXPECT_EQ(held->atFullSize, c.full) << c.why;
    EXPECT_EQ(held->shrunk, c.shrunk) << c.why;
  }
}

TEST(HeldWhole, BytesThatAreNoImageOrCutShortHaveNoAnswer) {
  const std::string png = saved(10, 10, 3, false, ".png[interlace]");
  const std::string jpg = saved(10, 10, 3, false, ".jpg[interlace]");
  const std::string webp = saved(10, 10, 3, false, ".webp[lossless]");
  // The empty string and the GIF reach the WebP reader, which wants at least 20 bytes; the PNG is
  // cut below the 29 its own reader needs.
  for (const std::string& bytes : {std::string(), std::string("GIF89a"), png.substr(0, 20), jpg.substr(0, 4),
                                   std::string(jpg.substr(0, 2)) + "\xff\xda\x00\x02", webp.substr(0, 16)}) {
    EXPECT_FALSE(heldWhole(view(bytes), 10, 10)) << bytes.size() << " bytes";
  }
}

}  // namespace
}  // namespace meridian::sendmessage::media
