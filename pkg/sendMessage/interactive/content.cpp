/*
 * Supplies the pieces the message builders share. Uploaded media is copied into image or video
 * records for card headers, while list messages use the wrapper with its secret and the node for
 * non-group recipients.
 */
#include "pkg/sendMessage/interactive/content.h"

#include "parlo/types/jid.h"
#include "parlo/util/random.h"

namespace meridian::sendmessage::interactive {

namespace {

// A template because the image and video records are separate generated types that merely share
// these setter names.
template <class M>
void fillUpload(M& m, const UploadedMedia& media) {
  const auto& u = media.Upload;
  m.set_url(u.URL);
  m.set_directpath(u.DirectPath);
  m.set_mediakey(u.MediaKey.data(), u.MediaKey.size());
  m.set_fileencsha256(u.FileEncSHA256.data(), u.FileEncSHA256.size());
  m.set_filesha256(u.FileSHA256.data(), u.FileSHA256.size());
  m.set_filelength(media.FileLength);
}

}  // namespace

WAWebProtobufsE2E::ImageMessage headerImage(const UploadedMedia& media) {
  WAWebProtobufsE2E::ImageMessage m;
  fillUpload(m, media);
  m.set_mimetype("image/jpeg");
  // A missing preview and an empty one both leave the field unset.
  if (media.JPEGThumbnail && !media.JPEGThumbnail->empty())
    m.set_jpegthumbnail(media.JPEGThumbnail->data(), media.JPEGThumbnail->size());
  return m;
}

WAWebProtobufsE2E::VideoMessage headerVideo(const UploadedMedia& media) {
  WAWebProtobufsE2E::VideoMessage m;
  fillUpload(m, media);
  m.set_mimetype("video/mp4");
  return m;
}

WAWebProtobufsE2E::Message wrapWithSecret(WAWebProtobufsE2E::Message content) {
  WAWebProtobufsE2E::Message outer;
  *outer.mutable_documentwithcaptionmessage()->mutable_message() = std::move(content);
  // Drawn anew on each call, so two builds of the same request differ. The secret sits on the
  // outer message, not inside the wrapped content.
  const auto secret = parlo::util::randomArray<32>();
  outer.mutable_messagecontextinfo()->set_messagesecret(secret.data(), secret.size());
  return outer;
}

void appendBotNode(std::string_view number, std::vector<parlo::binary::Node>& nodes) {
  const std::string groupSuffix = "@" + std::string(parlo::types::GroupServer);
  // The suffix may stand anywhere in the text. A bare number holds no "@" and so gets the node.
  if (number.find(groupSuffix) != std::string_view::npos) return;
  nodes.push_back(parlo::binary::Node{"bot", {{"biz_bot", std::string("1")}}, {}});
}

}  // namespace meridian::sendmessage::interactive
