#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "parlo/binary/node.h"
#include "parlo/media.h"
#include "parlo/util/bytes.h"
#include "waE2E/WAWebProtobufsE2E.pb.h"

namespace meridian::sendmessage::interactive {

// What a builder hands to the send pipeline: the message, the name of the kind of content it
// holds, and the extra child nodes of the message stanza.
struct InteractiveContent {
  WAWebProtobufsE2E::Message Message;
  std::string MessageType;
  std::vector<parlo::binary::Node> AdditionalNodes;
};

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

// The image or video record of an uploaded header.
WAWebProtobufsE2E::ImageMessage headerImage(const UploadedMedia& media);
WAWebProtobufsE2E::VideoMessage headerVideo(const UploadedMedia& media);

// Wraps content the way business messages travel: the content inside a future-proof
// documentWithCaptionMessage, and a fresh 32-byte message secret beside it.
WAWebProtobufsE2E::Message wrapWithSecret(WAWebProtobufsE2E::Message content);

// The "bot" node that marks a business message to a person; group recipients (a number text
// holding "@g.us") do not get it.
void appendBotNode(std::string_view number, std::vector<parlo::binary::Node>& nodes);

}  // namespace meridian::sendmessage::interactive
