/*
 * Turns a carousel request into one interactive message whose cards are interactive messages
 * themselves. BuildCarouselMessage walks the cards in request order, BuildCarouselCard fills each
 * one and asks `media` for at most one header medium, and CarouselButtonOf encodes a button as a
 * name plus a JSON parameter string. CarouselRecipient stands apart: the builder neither calls it
 * nor reads Number, so building a message reports nothing about a bad recipient.
 */
#include "pkg/sendMessage/interactive/carousel.h"

#include <boost/json.hpp>

#include "parlo/util/strconv.h"
#include "pkg/utils/utils.h"

namespace meridian::sendmessage::interactive {

namespace json = boost::json;
using parlo::util::fail;
using parlo::util::Result;
using WAWebProtobufsE2E::InteractiveMessage;
using NativeFlowButton = InteractiveMessage::NativeFlowMessage::NativeFlowButton;

namespace {

// A card's preview image is at most this many pixels wide.
constexpr int kCardThumbnailWidth = 72;

}  // namespace

Result<parlo::types::JID> CarouselRecipient(const CarouselStruct& r) {
  auto [jid, ok] = utils::ParseJID(r.Number);
  if (ok) return jid;
  // An absent FormatJid counts as true, so only an explicit false reaches the fallback, which
  // keeps the raw text as the user part.
  if (r.FormatJid.value_or(true)) return fail(ErrInvalidPhoneNumber);
  return parlo::types::NewJID(r.Number, parlo::types::DefaultUserServer);
}

NativeFlowButton CarouselButtonOf(const CarouselButtonStruct& b) {
  // "REPLY" has no branch of its own below: an empty type ends in the last else, together with
  // unknown types such as "LINK".
  const std::string kind = b.Type.empty() ? "REPLY" : parlo::util::AsciiUpper(b.Type);
  NativeFlowButton out;
  json::object params;
  if (kind == "URL") {
    out.set_name("cta_url");
    params = {{"display_text", b.DisplayText}, {"url", b.Id}};
  } else if (kind == "CALL") {
    out.set_name("cta_call");
    params = {{"display_text", b.DisplayText}, {"phone_number", b.Id}};
  } else if (kind == "COPY") {
    out.set_name("cta_copy");
    params = {{"display_text", b.DisplayText}, {"copy_code", b.CopyCode}};
  } else {
    out.set_name("quick_reply");
    params = {{"display_text", b.DisplayText}, {"id", b.Id}};
  }
  // Serializing escapes the caller's text, so a label holding quotes still gives valid JSON. Keys
  // keep their insertion order, which the tests compare as text.
  out.set_buttonparamsjson(json::serialize(params));
  return out;
}

InteractiveMessage BuildCarouselCard(const CarouselCardStruct& card, HeaderMedia& media) {
  InteractiveMessage out;
  out.mutable_body()->set_text(card.Body.Text);
  auto* header = out.mutable_header();
  header->set_title(card.Header.Title);
  header->set_subtitle(card.Header.Subtitle);
  // Set before any fetch, so the field is present on a card without media; it turns true only once
  // an upload has come back.
  header->set_hasmediaattachment(false);
  // The image address decides the branch, not the outcome of its fetch: a card with both addresses
  // whose image fails gets no video instead.
  if (!card.Header.ImageUrl.empty()) {
    if (auto up = media.fetchAndUpload(card.Header.ImageUrl, parlo::MediaTypeImage, kCardThumbnailWidth)) {
      *header->mutable_imagemessage() = headerImage(*up);
      header->set_hasmediaattachment(true);
    }
  } else if (!card.Header.VideoUrl.empty()) {
    // A width of 0 asks for no preview.
    if (auto up = media.fetchAndUpload(card.Header.VideoUrl, parlo::MediaTypeVideo, 0)) {
      *header->mutable_videomessage() = headerVideo(*up);
      header->set_hasmediaattachment(true);
    }
  }
  if (!card.Footer.empty()) out.mutable_footer()->set_text(card.Footer);
  if (!card.Buttons.empty()) {
    // The mutable accessor creates the sub-message, so it is reached only when there is a button
    // to put in it.
    auto* flow = out.mutable_nativeflowmessage();
    for (const auto& b : card.Buttons) *flow->add_buttons() = CarouselButtonOf(b);
  }
  return out;
}

InteractiveContent BuildCarouselMessage(const CarouselStruct& r, HeaderMedia& media) {
  InteractiveContent result;
  InteractiveMessage* m = result.Message.mutable_interactivemessage();
  auto* carousel = m->mutable_carouselmessage();
  for (const auto& card : r.Cards) *carousel->add_cards() = BuildCarouselCard(card, media);
  carousel->set_messageversion(1);
  if (!r.Body.empty()) m->mutable_body()->set_text(r.Body);
  if (!r.Footer.empty()) m->mutable_footer()->set_text(r.Footer);
  // Taken outside the check on purpose: touching it creates the context, which is then present but
  // empty when nothing is quoted.
  auto* context = m->mutable_contextinfo();
  if (!r.Quoted.MessageID.empty()) {
    context->set_stanzaid(r.Quoted.MessageID);
    if (!r.Quoted.Participant.empty()) {
      // A participant that does not parse is dropped, while the stanza id set above stays.
      if (auto [participant, ok] = utils::ParseJID(r.Quoted.Participant); ok)
        context->set_participant(participant.String());
    }
  }
  // The call alone creates an empty device list record; no field in it is set.
  result.Message.mutable_messagecontextinfo()->mutable_devicelistmetadata();
  result.MessageType = "InteractiveMessage";
  return result;
}

}  // namespace meridian::sendmessage::interactive
