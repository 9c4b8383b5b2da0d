/*
 * Turns the plain values of a send into protobuf messages, and refuses sticker texts and status
 * media that do not qualify. The builders report no errors, so the checks belong before them:
 * checkStatusMedia yields the StatusMedia from which buildStatusMediaMessage takes its type and
 * its branch. In the same way the text from buildVCard is meant for buildContactMessage.
 * Addresses, keys and hashes come from an upload already made, while the length is counted from
 * the bytes handed in. No state is kept between calls.
 */
#include "pkg/sendMessage/media/content.h"

#include "pkg/sendMessage/media/media_kinds.h"
#include "pkg/sendMessage/media/sniff/sniff.h"
#include "waE2E/WAWebProtobufsE2E.pb.h"

namespace meridian::sendmessage::media {

using parlo::util::Bytes;
using parlo::util::ByteView;
using parlo::util::Error;
using parlo::util::fail;
using parlo::util::Result;

namespace {

// Works byte by byte, which leaves UTF-8 text intact because the escaped characters are all ASCII.
std::string escapeVCardText(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (size_t i = 0; i < value.size(); ++i) {
    const char c = value[i];
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case ',':
        out += "\\,";
        break;
      case ';':
        out += "\\;";
        break;
      case '\r':
        // Steps over the line feed of a CRLF pair, so one line break gives one escape and not two.
        if (i + 1 < value.size() && value[i + 1] == '\n') ++i;
        out += "\\n";
        break;
      case '\n':
        out += "\\n";
        break;
      default:
        out += c;
    }
  }
  return out;
}

}  // namespace

Result<void> checkStickerUrl(std::string_view sticker) {
  if (sticker.size() <= 3 || sticker.substr(0, 4) != "http") return fail(ErrInvalidStickerURL);
  return {};
}

std::shared_ptr<WAWebProtobufsE2E::Message> buildStickerMessage(ByteView webp, const parlo::UploadResponse& upload) {
  auto msg = std::make_shared<WAWebProtobufsE2E::Message>();
  auto* m = msg->mutable_stickermessage();
  m->set_url(upload.URL);
  m->set_directpath(upload.DirectPath);
  // Setting a field marks it present even when the value is empty, so an empty key or encrypted
  // hash is skipped to keep the field out of the message.
  if (!upload.MediaKey.empty()) m->set_mediakey(bytesText(upload.MediaKey));
  if (!upload.FileEncSHA256.empty()) m->set_fileencsha256(bytesText(upload.FileEncSHA256));
  m->set_filesha256(bytesText(upload.FileSHA256));
  m->set_mimetype(detectContentType(webp));
  m->set_filelength(webp.size());
  return msg;
}

std::shared_ptr<WAWebProtobufsE2E::Message> buildLocationMessage(double latitude, double longitude,
                                                                 const std::string& name, const std::string& address) {
  auto msg = std::make_shared<WAWebProtobufsE2E::Message>();
  auto* m = msg->mutable_locationmessage();
  m->set_degreeslatitude(latitude);
  m->set_degreeslongitude(longitude);
  m->set_name(name);
  m->set_address(address);
  return msg;
}

std::string buildVCard(std::string_view fullName, std::string_view organization, std::string_view phone) {
  const std::string tel = escapeVCardText(phone);
  // The semicolon after the organization belongs to the card and not to the value, so it is added
  // after escaping; an empty organization gives "ORG:;".
  return "\nBEGIN:VCARD\nVERSION:3.0\nFN:" + escapeVCardText(fullName) + "\nORG:" + escapeVCardText(organization) +
         ";\nTEL;type=CELL;type=VOICE;waid=" + tel + ":" + tel + "\nEND:VCARD";
}

std::shared_ptr<WAWebProtobufsE2E::Message> buildContactMessage(const std::string& fullName, const std::string& vcard) {
  auto msg = std::make_shared<WAWebProtobufsE2E::Message>();
  auto* m = msg->mutable_contactmessage();
  m->set_displayname(fullName);
  m->set_vcard(vcard);
  return msg;
}

std::shared_ptr<WAWebProtobufsE2E::Message> buildStatusTextMessage(const std::string& text) {
  auto msg = std::make_shared<WAWebProtobufsE2E::Message>();
  msg->mutable_extendedtextmessage()->set_text(text);
  return msg;
}

// The bytes decide the format, not a name or a type the caller claims. The type is compared by
// case, so "Image" ends at ErrInvalidMediaType whatever the bytes are.
Result<StatusMedia> checkStatusMedia(std::string_view type, ByteView data) {
  const std::string detected = detectContentType(data);
  if (type == "image") {
    if (detected != "image/jpeg" && detected != "image/png" && detected != "image/webp") {
      return fail(Error(ErrInvalidFileFormat, "invalid file format: '" + detected +
                                                  "'. Only 'image/jpeg', 'image/png' and 'image/webp' are accepted"));
    }
    return StatusMedia{parlo::MediaTypeImage, detected == "image/webp" ? "image/jpeg" : detected, "ImageMessage"};
  }
  if (type == "video") {
    if (detected != "video/mp4") {
      return fail(Error(ErrInvalidFileFormat, "invalid file format: '" + detected + "'. Only 'video/mp4' is accepted"));
    }
    return StatusMedia{parlo::MediaTypeVideo, detected, "VideoMessage"};
  }
  return fail(ErrInvalidMediaType);
}

std::shared_ptr<WAWebProtobufsE2E::Message> buildStatusMediaMessage(const StatusMedia& media, ByteView data,
                                                                    const std::string& caption,
                                                                    const parlo::UploadResponse& upload,
                                                                    const PreparationLimits& limits) {
  auto msg = std::make_shared<WAWebProtobufsE2E::Message>();
  // Generic because the image and video contents are separate generated classes with setters of
  // the same names. The caption is set even when empty, which keeps the field present.
  auto fill = [&](auto* m) {
    m->set_caption(caption);
    m->set_url(upload.URL);
    m->set_directpath(upload.DirectPath);
    m->set_mediakey(bytesText(upload.MediaKey));
    m->set_mimetype(media.mimetype);
    m->set_fileencsha256(bytesText(upload.FileEncSHA256));
    m->set_filesha256(bytesText(upload.FileSHA256));
    m->set_filelength(data.size());
  };
  if (media.pipelineType == "ImageMessage") {
    auto* m = msg->mutable_imagemessage();
    fill(m);
    // An empty result means there is no preview; the message then goes without the field instead
    // of failing.
    Bytes thumb = makeJPEGThumbnail(data, ImageThumbnailWidth, limits);
    if (!thumb.empty()) m->set_jpegthumbnail(bytesText(thumb));
  } else {
    fill(msg->mutable_videomessage());
  }
  return msg;
}

}  // namespace meridian::sendmessage::media
