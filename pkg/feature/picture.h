#pragma once

#include <chrono>
#include <cstddef>
#include <string>

#include "parlo/util/bytes.h"
#include "parlo/util/error.h"

namespace meridian::feature {

// How a picture named by a caller's URL is downloaded: only http and https, bounded in time
// and size, and only a 2xx answer is taken as the picture.
struct PictureDownload {
  std::chrono::milliseconds connectTimeout{10000};
  std::chrono::milliseconds totalTimeout{60000};
  size_t maxBytes = size_t(16) << 20;
};

// The picture's bytes as the server sent them. A transfer that fails answers "failed to fetch
// image from URL: ..." (an error page too, naming its status), a body past the cap "failed to
// read image data: ...".
parlo::util::Result<parlo::util::Bytes> downloadPicture(const PictureDownload& limits, const std::string& url);

}  // namespace meridian::feature
