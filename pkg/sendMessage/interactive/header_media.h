#pragma once

// Header media on its own, apart from the message records of content.h, so that the send
// service and the routes that only pass a fetcher along do not parse the message schema.

#include <cstdint>
#include <optional>
#include <string>

#include "parlo/media_types.h"
#include "parlo/util/bytes.h"

namespace meridian::sendmessage::interactive {

// Header media fetched from an address and uploaded for the recipient.
struct UploadedMedia {
  parlo::UploadResponse Upload;
  // The number of bytes fetched.
  uint64_t FileLength = 0;
  // A JPEG preview of the fetched image, when one was asked for and the image decodes.
  std::optional<parlo::util::Bytes> JPEGThumbnail;
};

// Fetches and uploads header media. Media is decoration: a fetch or an upload that fails
// yields nothing and the message goes out without it, so the failure is not an error here.
class HeaderMedia {
 public:
  virtual ~HeaderMedia() = default;
  // Fetches url, uploads the bytes under `type` and, when thumbnailWidth is above 0, makes
  // a JPEG preview at most that wide.
  virtual std::optional<UploadedMedia> fetchAndUpload(const std::string& url, const parlo::MediaType& type,
                                                      int thumbnailWidth) = 0;
};

}  // namespace meridian::sendmessage::interactive
