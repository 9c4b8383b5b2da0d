/*
 * Turns button, list and carousel requests into messages and hands them to the send service's
 * SendMessage. Each send first gets a connected client, then has its message built, and a failure
 * there ends the send before SendMessage runs. For buttons and carousels, the builder is given a
 * LiveHeaderMedia, which downloads a header's media and uploads it with the same client that later
 * sends the message. Button and list sends pass the builder's extra nodes along with the common
 * request fields, while a carousel passes a smaller set of fields.
 */
#include "pkg/sendMessage/service_interactive.h"

#include "pkg/sendMessage/interactive/buttons.h"
#include "pkg/sendMessage/interactive/carousel.h"
#include "pkg/sendMessage/interactive/list.h"
#include "pkg/sendMessage/link_preview.h"
#include "pkg/sendMessage/media/preparation.h"

namespace meridian::sendmessage {

// An empty buffer from makeJPEGThumbnail becomes nullopt, so a caller can tell "no preview" from a
// preview without looking at its size.
Thumbnailer jpegThumbnailer() {
  return [](parlo::util::ByteView image, int width) -> std::optional<parlo::util::Bytes> {
    auto jpeg = media::makeJPEGThumbnail(image, width);
    if (jpeg.empty()) return std::nullopt;
    return jpeg;
  };
}

using parlo::util::fail;
using parlo::util::Result;

// A failed download and a failed upload look the same to the caller: both give nullopt, and the
// upload's error is dropped. The builder decides what a message without its media looks like.
std::optional<interactive::UploadedMedia> LiveHeaderMedia::fetchAndUpload(const std::string& url,
                                                                          const parlo::MediaType& type,
                                                                          int thumbnailWidth) {
  auto bytes = fetchPreviewImage(url, options_.fetch);
  if (!bytes) return std::nullopt;
  auto up = client_.Upload(parlo::util::Context(), *bytes, type);
  if (!up) return std::nullopt;
  interactive::UploadedMedia out;
  out.Upload = std::move(*up);
  // This is the length of the downloaded bytes, not a figure taken from the upload response.
  out.FileLength = bytes->size();
  // A width of 0 or less asks for no preview. The thumbnailer is tested as well because calling an
  // empty std::function throws std::bad_function_call.
  if (thumbnailWidth > 0 && options_.thumbnail) out.JPEGThumbnail = options_.thumbnail(*bytes, thumbnailWidth);
  return out;
}

namespace {

// The nodes come by value so that callers can move them in; the other fields are copied, since the
// request is const and stays with the caller.
SendDataStruct sendData(const std::string& number, int32_t delay, bool mentionAll,
                        const std::vector<std::string>& mentioned, std::optional<bool> formatJid,
                        const QuotedStruct& quoted, std::vector<parlo::binary::Node> nodes,
                        const parlo::util::Context& caller) {
  SendDataStruct d;
  d.Caller = caller;
  d.Number = number;
  d.Delay = delay;
  d.MentionAll = mentionAll;
  d.MentionedJID = mentioned;
  d.FormatJid = formatJid;
  d.Quoted = quoted;
  d.AdditionalNodes = std::move(nodes);
  return d;
}

}  // namespace

Result<MessageSendStruct> SendButton(sendService& s, const interactive::ButtonStruct& data,
                                     const instance::Instance& inst, const InteractiveOptions& options) {
  auto client = s.ensureClientConnected(inst.Id);
  if (!client) return fail(client.error());
  // LiveHeaderMedia keeps references to the client and the options, so it must not outlive either;
  // here it lives just for this call.
  LiveHeaderMedia media(**client, options);
  auto built = interactive::BuildButtonMessage(data, media, s.clock().wallNow());
  if (!built) return fail(built.error());
  // The order in which these arguments are evaluated doesn't matter, because each std::move
  // empties a different member of the built result.
  auto sent = s.SendMessage(inst, *client, std::make_shared<WAWebProtobufsE2E::Message>(std::move(built->Message)),
                            built->MessageType,
                            sendData(data.Number, data.Delay, data.MentionAll, data.MentionedJID, data.FormatJid,
                                     data.Quoted, std::move(built->AdditionalNodes), data.Caller));
  // Just the failure of the send itself is logged here; connection and build errors are returned
  // without a log line.
  if (!sent) s.log(inst.Id).LogError("[{}] Error sending button message: {}", inst.Id, sent.error().message());
  return sent;
}

Result<MessageSendStruct> SendList(sendService& s, const interactive::ListStruct& data,
                                   const instance::Instance& inst) {
  auto client = s.ensureClientConnected(inst.Id);
  if (!client) return fail(client.error());
  // The list builder returns a plain value rather than a Result, so there is no build error to
  // check before sending.
  auto built = interactive::BuildListMessage(data);
  auto sent = s.SendMessage(inst, *client, std::make_shared<WAWebProtobufsE2E::Message>(std::move(built.Message)),
                            built.MessageType,
                            sendData(data.Number, data.Delay, data.MentionAll, data.MentionedJID, data.FormatJid,
                                     data.Quoted, std::move(built.AdditionalNodes), data.Caller));
  if (!sent) {
    s.log(inst.Id).LogError("[{}] Error sending list: {}", inst.Id, sent.error().message());
    return sent;
  }
  s.log(inst.Id).LogInfo("[{}] List sent to {}", inst.Id, data.Number);
  return sent;
}

Result<MessageSendStruct> SendCarousel(sendService& s, const interactive::CarouselStruct& data,
                                       const instance::Instance& inst, const InteractiveOptions& options) {
  auto client = s.ensureClientConnected(inst.Id);
  if (!client) return fail(client.error());
  // Resolving the recipient before the build stops a bad number before any card's media is
  // downloaded. The resolved address serves this check and the log line below; SendMessage is
  // still given data.Number as written.
  auto recipient = interactive::CarouselRecipient(data);
  if (!recipient) {
    s.log(inst.Id).LogError("[{}] Error validating message fields", inst.Id);
    return fail(recipient.error());
  }
  s.log(inst.Id).LogInfo("[{}] Building carousel for {} with {} cards", inst.Id, recipient->String(),
                         data.Cards.size());
  LiveHeaderMedia media(**client, options);
  auto built = interactive::BuildCarouselMessage(data, media);
  // The quote already sits in the message; the pipeline gets the number, the delay, whether
  // the number is taken as written and the caller.
  SendDataStruct params;
  params.Number = data.Number;
  params.Delay = data.Delay;
  params.FormatJid = data.FormatJid;
  params.Caller = data.Caller;
  auto sent = s.SendMessage(inst, *client, std::make_shared<WAWebProtobufsE2E::Message>(std::move(built.Message)),
                            built.MessageType, params);
  if (!sent) {
    s.log(inst.Id).LogError("[{}] Error sending carousel: {}", inst.Id, sent.error().message());
    return sent;
  }
  s.log(inst.Id).LogInfo("[{}] Carousel sent to {} with {} cards", inst.Id, data.Number, data.Cards.size());
  return sent;
}

}  // namespace meridian::sendmessage
