#pragma once

#include <string>
#include <string_view>

#include "parlo/util/error.h"

namespace meridian::parlo_service {

// Side of the rendered QR symbol in pixels.
inline constexpr int QRImageSize = 256;

// The code as a QR symbol (error correction M) in a 256×256 PNG, as a data URL:
// "data:image/png;base64," + the standard Base64 of the PNG.
parlo::util::Result<std::string> qrCodeDataURL(std::string_view code);

// The PNG alone.
parlo::util::Result<std::string> qrCodePNG(std::string_view code);

// An 8-bit PNG of rows of pixels, one byte per pixel (grey) or four (RGBA).
parlo::util::Result<std::string> encodePNG(const unsigned char* pixels, int width, int height, bool rgba);

}  // namespace meridian::parlo_service
