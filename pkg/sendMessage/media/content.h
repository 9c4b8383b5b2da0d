#pragma once

// The content of the simpler sends (sticker, location, contact card, poll) and of status
// posts, and the checks of a status medium.
#include <memory>
#include <string>
#include <string_view>

#include "parlo/media_types.h"
#include "parlo/util/bytes.h"
#include "parlo/util/error.h"
#include "pkg/sendMessage/media/preparation.h"

namespace WAWebProtobufsE2E {
class Message;
}

namespace meridian::sendmessage::media {

// A sticker given as anything but an http(s) address.
inline const parlo::util::ErrorCode ErrInvalidStickerURL{"invalid sticker URL"};

// Whether the sticker text names an image address (longer than 3 characters, starting
// "http" exactly).
parlo::util::Result<void> checkStickerUrl(std::string_view sticker);

// The sticker content of uploaded WebP bytes.
std::shared_ptr<WAWebProtobufsE2E::Message> buildStickerMessage(parlo::util::ByteView webp,
                                                                const parlo::UploadResponse& upload);

std::shared_ptr<WAWebProtobufsE2E::Message> buildLocationMessage(double latitude, double longitude,
                                                                 const std::string& name, const std::string& address);

// The vCard 3.0 text of a contact card. The values are escaped as vCard text ("\\", ",", ";"
// and line breaks), so no value can add lines or fields to the card.
std::string buildVCard(std::string_view fullName, std::string_view organization, std::string_view phone);
std::shared_ptr<WAWebProtobufsE2E::Message> buildContactMessage(const std::string& fullName, const std::string& vcard);

std::shared_ptr<WAWebProtobufsE2E::Message> buildStatusTextMessage(const std::string& text);

struct StatusMedia {
  parlo::MediaType uploadType;
  std::string mimetype;
  std::string pipelineType;  // "ImageMessage" or "VideoMessage"
};

// The checks of a status medium: "image" of JPEG, PNG or WebP (WebP announced as JPEG),
// "video" of MP4.
parlo::util::Result<StatusMedia> checkStatusMedia(std::string_view type, parlo::util::ByteView data);
std::shared_ptr<WAWebProtobufsE2E::Message> buildStatusMediaMessage(const StatusMedia& media,
                                                                    parlo::util::ByteView data,
                                                                    const std::string& caption,
                                                                    const parlo::UploadResponse& upload,
                                                                    const PreparationLimits& limits = {});

}  // namespace meridian::sendmessage::media
