/*
 * Builds text and link messages and sends them through the same retry helper. Each method copies
 * the caller's delivery options into params, then hands sendWithRetry two callbacks: one makes the
 * message, the other passes it to SendMessage with those options. Both kinds travel as an extended
 * text message. SendLink also looks for a URL in the text and fills in preview fields before
 * sending.
 */
#include "pkg/sendMessage/link_preview.h"
#include "pkg/sendMessage/service.h"
#include "waE2E/WAWebProtobufsE2E.pb.h"

namespace meridian::sendmessage {

using parlo::util::Result;
using WAWebProtobufsE2E::Message;

Result<MessageSendStruct> sendService::SendText(const TextStruct& data, const instance::Instance& inst) {
  constexpr int maxRetries = 3;
  SendDataStruct params;
  params.Id = data.Id;
  params.Number = data.Number;
  params.Quoted = data.Quoted;
  params.Delay = data.Delay;
  params.MentionAll = data.MentionAll;
  params.MentionedJID = data.MentionedJID;
  params.FormatJid = data.FormatJid;
  params.Caller = data.Caller;
  params.ForwardingScore = data.ForwardingScore;
  // The callbacks capture data, params and inst by reference, so they are valid only while this
  // call lasts.
  return sendWithRetry(
      inst, maxRetries, "SendText", "failed to send text after " + std::to_string(maxRetries) + " attempts",
      [&](InstanceClient&) -> Result<std::shared_ptr<Message>> {
        auto m = std::make_shared<Message>();
        m->mutable_extendedtextmessage()->set_text(data.Text);
        return m;
      },
      [&](const std::shared_ptr<InstanceClient>& client, std::shared_ptr<Message> m) {
        // The message pointer is moved on here, so this callback no longer holds it once
        // SendMessage is called.
        return SendMessage(inst, client, std::move(m), "ExtendedTextMessage", params);
      });
}

Result<MessageSendStruct> sendService::SendLink(const LinkStruct& data, const instance::Instance& inst) {
  constexpr int maxRetries = 3;
  SendDataStruct params;
  params.Id = data.Id;
  params.Number = data.Number;
  params.Quoted = data.Quoted;
  params.Delay = data.Delay;
  params.MentionAll = data.MentionAll;
  params.MentionedJID = data.MentionedJID;
  params.FormatJid = data.FormatJid;
  params.Caller = data.Caller;
  return sendWithRetry(
      inst, maxRetries, "SendLink", "failed to send link after " + std::to_string(maxRetries) + " attempts",
      [&](InstanceClient&) -> Result<std::shared_ptr<Message>> {
        // A preview that cannot be had leaves the message without it: the text still goes.
        LinkMetadata meta{data.Title, data.Description, data.ImgUrl};
        const std::string url = findURL(data.Text);
        // With no URL in the text nothing is fetched, and the caller's own title, description and
        // image URL stand.
        if (!url.empty()) {
          auto fetched = fetchLinkMetadata(url, linkPreview());
          if (fetched) {
            // Fetched metadata replaces all of the caller's values at once, even where a fetched
            // field is empty.
            meta = std::move(*fetched);
          } else {
            log(inst.Id).LogWarn("[{}] SendLink sends no preview: {}", inst.Id, fetched.error().message());
            // Only the image is dropped after a failed fetch, which keeps the block below from
            // requesting the caller's image; the caller's title and description are still sent.
            meta.image.clear();
          }
        }
        auto m = std::make_shared<Message>();
        auto* ext = m->mutable_extendedtextmessage();
        ext->set_text(data.Text);
        ext->set_title(meta.title);
        ext->set_description(meta.description);
        ext->set_matchedtext(url);
        if (!meta.image.empty()) {
          // A failed image fetch is only logged, so the message goes out without a thumbnail.
          if (auto image = fetchPreviewImage(meta.image, linkPreview()); image) {
            ext->set_jpegthumbnail(std::string(image->begin(), image->end()));
          } else {
            log(inst.Id).LogWarn("[{}] SendLink sends no preview image: {}", inst.Id, image.error().message());
          }
        }
        ext->set_previewtype(WAWebProtobufsE2E::ExtendedTextMessage::VIDEO);
        return m;
      },
      [&](const std::shared_ptr<InstanceClient>& client, std::shared_ptr<Message> m) {
        return SendMessage(inst, client, std::move(m), "ExtendedTextMessage", params);
      });
}

}  // namespace meridian::sendmessage
