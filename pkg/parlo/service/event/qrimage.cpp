/*
 * Renders text as a QR picture and packs pixel rows into PNG bytes kept in a string. The data URL
 * wraps the PNG, and the PNG comes from a square grey buffer drawn here and handed to encodePNG,
 * which the sticker conversion also uses for RGBA rows. Encoder and PNG failures come back as an
 * error Result, not as a partial picture.
 */
#include "pkg/parlo/service/event/qrimage.h"

#include <png.h>
#include <qrencode.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include "parlo/util/base64.h"

namespace meridian::parlo_service {

using parlo::util::Error;
using parlo::util::fail;
using parlo::util::Result;

namespace {

// Scanners need a light border of four modules around the symbol.
constexpr int QuietZone = 4;

// Frees both libpng structs on every return from encodePNG; while png is still null the destroy
// call does nothing.
struct PngWriter {
  png_structp png = nullptr;
  png_infop info = nullptr;
  ~PngWriter() { png_destroy_write_struct(&png, &info); }
};

// libpng hands over its output in pieces, so each call appends to the string registered with
// png_set_write_fn.
void appendPng(png_structp png, png_bytep data, png_size_t len) {
  auto* out = static_cast<std::string*>(png_get_io_ptr(png));
  out->append(reinterpret_cast<const char*>(data), len);
}

// The bytes are already in memory. Without a flush function libpng would use its default, which
// treats the io pointer as a FILE.
void flushPng(png_structp) {}

}  // namespace

Result<std::string> qrCodePNG(std::string_view code) {
  std::string text(code);
  std::unique_ptr<QRcode, void (*)(QRcode*)> qr(QRcode_encodeString8bit(text.c_str(), 0, QR_ECLEVEL_M), QRcode_free);
  if (!qr) return fail(Error(std::string("failed to encode QR code: ") + std::strerror(errno)));
  const int modules = qr->width + 2 * QuietZone;
  if (modules > QRImageSize) return fail(Error("QR code does not fit the image"));
  // Whole pixels per module keep every module the same size; what is left over widens the border.
  const int scale = QRImageSize / modules;
  // A 25-module symbol needs 33 modules with its border: scale is 256 / 33 = 7, the symbol 175
  // pixels wide and the offset 40.
  const int offset = (QRImageSize - scale * qr->width) / 2;

  std::vector<png_byte> pixels(static_cast<size_t>(QRImageSize) * QRImageSize, 0xff);
  for (int y = 0; y < qr->width; ++y) {
    for (int x = 0; x < qr->width; ++x) {
      // Only the lowest bit says dark or light; the others describe the module's role.
      if ((qr->data[y * qr->width + x] & 1) == 0) continue;
      for (int dy = 0; dy < scale; ++dy) {
        auto* row = &pixels[static_cast<size_t>(offset + y * scale + dy) * QRImageSize + offset + x * scale];
        std::memset(row, 0, static_cast<size_t>(scale));
      }
    }
  }

  return encodePNG(pixels.data(), QRImageSize, QRImageSize, false);
}

Result<std::string> encodePNG(const unsigned char* pixels, int width, int height, bool rgba) {
  std::string out;
  PngWriter w;
  w.png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  if (w.png == nullptr) return fail(Error("failed to create PNG writer"));
  w.info = png_create_info_struct(w.png);
  if (w.info == nullptr) return fail(Error("failed to create PNG writer"));
  // libpng reports errors by jumping back here, so this must precede the write calls below.
  if (setjmp(png_jmpbuf(w.png))) return fail(Error("failed to write PNG"));
  png_set_write_fn(w.png, &out, appendPng, flushPng);
  png_set_IHDR(w.png, w.info, static_cast<png_uint_32>(width), static_cast<png_uint_32>(height), 8,
               rgba ? PNG_COLOR_TYPE_RGBA : PNG_COLOR_TYPE_GRAY, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  png_write_info(w.png, w.info);
  // Rows are tightly packed: 512 RGBA pixels take 2048 bytes.
  const size_t stride = static_cast<size_t>(width) * (rgba ? 4 : 1);
  for (int y = 0; y < height; ++y)
    png_write_row(w.png, const_cast<png_bytep>(pixels + static_cast<size_t>(y) * stride));
  png_write_end(w.png, nullptr);
  return out;
}

Result<std::string> qrCodeDataURL(std::string_view code) {
  auto png = qrCodePNG(code);
  if (!png) return fail(png.error());
  return "data:image/png;base64," +
         parlo::util::Base64Encode({reinterpret_cast<const std::uint8_t*>(png->data()), png->size()});
}

}  // namespace meridian::parlo_service
