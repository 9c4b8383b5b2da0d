/*
 * Builds the WhatsApp message for a button request. The combination rules run first, and what they
 * let through falls into one of three shapes: quick replies, a pix payment, or a native flow for
 * the rest. The chosen shape fills its protobuf content, which is wrapped with a message secret
 * and paired with a business node naming the flow. Time and header media are passed in; the pix
 * reference and the message secret are random, so equal requests give different messages.
 */
#include "pkg/sendMessage/interactive/buttons.h"

#include <chrono>

#include <boost/json.hpp>

#include "pkg/utils/utils.h"

namespace meridian::sendmessage::interactive {

namespace json = boost::json;
using parlo::util::fail;
using parlo::util::Result;
using WAWebProtobufsE2E::ButtonsMessage;
using WAWebProtobufsE2E::InteractiveMessage;
using NativeFlowButton = InteractiveMessage::NativeFlowMessage::NativeFlowButton;

namespace {

// Members are inserted in ascending key order; the serializer keeps that order and writes
// no spaces.
std::string compact(const json::object& o) { return json::serialize(o); }

// Matches lower-case names exactly and passes any other text through unchanged: "random" gives
// "EVP", "CPF" stays "CPF", and "Email" stays "Email".
std::string pixKeyType(const std::string& keyType) {
  if (keyType == "cpf") return "CPF";
  if (keyType == "cnpj") return "CNPJ";
  if (keyType == "email") return "EMAIL";
  if (keyType == "phone") return "PHONE";
  if (keyType == "random") return "EVP";
  return keyType;
}

// Used for the item, the subtotal and the total alike, so the payload carries no price. The keys
// are in ascending order, as the serialized form requires.
json::object zeroAmount() { return json::object{{"offset", 100}, {"value", 0}}; }

// The outcome of the button mix; it decides the content, the MessageType and the flow name of the
// business node.
enum class Shape { QuickReply, Payment, NativeFlow };

// Nests biz, interactive and native_flow; the flow name on the innermost node is the one part that
// differs between shapes. The version is the string "1", not a number.
parlo::binary::Node bizNode(const char* flowName) {
  using parlo::binary::Node;
  Node flow{"native_flow", {{"name", std::string(flowName)}}, {}};
  Node interactiveNode{
      "interactive", {{"type", std::string("native_flow")}, {"v", std::string("1")}}, std::vector<Node>{flow}};
  return Node{"biz", {}, std::vector<Node>{interactiveNode}};
}

// The title is not read here, so a quick-reply message shows just the description, the footer and
// the buttons.
WAWebProtobufsE2E::Message quickReplyContent(const ButtonStruct& r, HeaderMedia& media) {
  WAWebProtobufsE2E::Message content;
  ButtonsMessage* m = content.mutable_buttonsmessage();
  m->set_contenttext(r.Description);
  m->set_footertext(r.Footer);
  // Set before any media is fetched, so a failed upload leaves a valid message without a header.
  m->set_headertype(ButtonsMessage::EMPTY);
  for (const Button& b : r.Buttons) {
    ButtonsMessage::Button* out = m->add_buttons();
    out->set_buttonid(b.Id);
    out->mutable_buttontext()->set_displaytext(b.DisplayText);
    out->set_type(ButtonsMessage::Button::RESPONSE);
  }
  // The image wins over the video; a failed image does not fall back to the video.
  if (!r.ImageUrl.empty()) {
    if (auto up = media.fetchAndUpload(r.ImageUrl, parlo::MediaTypeImage, 0)) {
      *m->mutable_imagemessage() = headerImage(*up);
      // The header type has to change together with the media field, and so does so only after a
      // successful upload.
      m->set_headertype(ButtonsMessage::IMAGE);
    }
  } else if (!r.VideoUrl.empty()) {
    if (auto up = media.fetchAndUpload(r.VideoUrl, parlo::MediaTypeVideo, 0)) {
      *m->mutable_videomessage() = headerVideo(*up);
      m->set_headertype(ButtonsMessage::VIDEO);
    }
  }
  return content;
}

// Title and description share one body text, the title between asterisks, which WhatsApp shows as
// bold. "Loja" and "Veja" give "*Loja*\n\nVeja\n"; with an empty description the text is just
// "*Loja*". Header URLs in the request are not used.
WAWebProtobufsE2E::Message nativeFlowContent(const ButtonStruct& r, std::vector<NativeFlowButton> buttons,
                                             parlo::util::WallTime now) {
  WAWebProtobufsE2E::Message content;
  InteractiveMessage* m = content.mutable_interactivemessage();
  std::string body = "*" + r.Title + "*";
  if (!r.Description.empty()) body += "\n\n" + r.Description + "\n";
  m->mutable_body()->set_text(body);
  m->mutable_footer()->set_text(r.Footer);
  auto* flow = m->mutable_nativeflowmessage();
  for (auto& b : buttons) *flow->add_buttons() = std::move(b);
  // The cast drops the fraction: 1797415200123456789 ns becomes 1797415200123 ms.
  const int64_t millis = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  flow->set_messageparamsjson(compact(json::object{{"from", "api"}, {"templateId", millis}}));
  flow->set_messageversion(1);
  return content;
}

// Carries the title as plain text, without asterisks, and neither description nor footer. An empty
// title leaves the body unset instead of setting an empty one.
WAWebProtobufsE2E::Message paymentContent(const ButtonStruct& r, std::vector<NativeFlowButton> buttons) {
  WAWebProtobufsE2E::Message content;
  InteractiveMessage* m = content.mutable_interactivemessage();
  if (!r.Title.empty()) m->mutable_body()->set_text(r.Title);
  auto* flow = m->mutable_nativeflowmessage();
  for (auto& b : buttons) *flow->add_buttons() = std::move(b);
  flow->set_messageversion(1);
  flow->set_messageparamsjson(compact(json::object{{"native_flow_name", "order_details"}, {"version", 1}}));
  return content;
}

}  // namespace

// One pass gathers the facts and the checks follow in a fixed order, which decides the error when
// several rules are broken. Four replies and a link give the count error, not the mixing error. A
// pix button does not count as another type, so a reply with a pix reaches the last rule. An empty
// list passes.
Result<void> CheckButtonCombination(const std::vector<Button>& buttons) {
  bool hasReply = false, hasPix = false, hasOtherTypes = false;
  size_t replyCount = 0;
  for (const Button& b : buttons) {
    if (b.Type == "reply") {
      hasReply = true;
      ++replyCount;
    } else if (b.Type == "pix") {
      hasPix = true;
    } else {
      hasOtherTypes = true;
    }
  }
  if (hasReply && replyCount > 3) return fail(ErrTooManyReplyButtons);
  if (hasReply && hasOtherTypes) return fail(ErrReplyMixedWithOthers);
  if (hasPix && buttons.size() > 1) return fail(ErrPixNotAlone);
  return parlo::util::ok();
}

// Display text and id of the button are not part of the payload. A new reference is drawn on each
// call, so two calls for the same button never compare equal as a rule of use: build the string
// once and keep it.
std::string PixPaymentParamsJSON(const Button& b) {
  json::object pixKey{{"key", b.Key}, {"key_type", pixKeyType(b.KeyType)}, {"merchant_name", b.Name}};
  json::object settings{{"pix_static_code", std::move(pixKey)}, {"type", "pix_static_code"}};
  json::object item{{"amount", zeroAmount()}, {"name", ""}, {"quantity", 0}, {"sale_amount", zeroAmount()}};
  // Keys must be added in ascending order by hand, here and below, because boost::json::object
  // keeps insertion order and does not sort.
  json::object order{{"items", json::array{std::move(item)}},
                     {"order_type", "ORDER"},
                     {"status", "pending"},
                     {"subtotal", zeroAmount()}};
  return compact(json::object{{"currency", b.Currency},
                              {"order", std::move(order)},
                              {"payment_settings", json::array{std::move(settings)}},
                              {"reference_id", utils::GenerateRandomString(11)},
                              {"share_payment_status", false},
                              {"total_amount", zeroAmount()},
                              {"type", "physical-goods"}});
}

// Types are compared exactly, so "URL" matches no branch and returns the empty button. That is not
// an error here; the button still takes its place in the message.
NativeFlowButton NativeFlowButtonOf(const Button& b, parlo::util::WallTime now) {
  NativeFlowButton out;
  if (b.Type == "reply") {
    out.set_name("quick_reply");
    out.set_buttonparamsjson(compact(json::object{{"display_text", b.DisplayText}, {"id", b.Id}}));
  } else if (b.Type == "url") {
    out.set_name("cta_url");
    out.set_buttonparamsjson(
        compact(json::object{{"display_text", b.DisplayText}, {"merchant_url", b.URL}, {"url", b.URL}}));
  } else if (b.Type == "call") {
    out.set_name("cta_call");
    out.set_buttonparamsjson(compact(json::object{{"display_text", b.DisplayText}, {"phone_number", b.PhoneNumber}}));
  } else if (b.Type == "copy") {
    std::string id = b.Id;
    if (id.empty()) {
      const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
      // The stamp goes into the id alone. With neither id nor code the button gets an id such as
      // "copy_1797415200123456789" and an empty copy code.
      id = "copy_" + std::to_string(nanos);
    }
    // An empty copy code falls back to the request's id as given, before the stamp above.
    const std::string& code = b.CopyCode.empty() ? b.Id : b.CopyCode;
    out.set_name("cta_copy");
    out.set_buttonparamsjson(compact(json::object{{"copy_code", code}, {"display_text", b.DisplayText}, {"id", id}}));
  } else if (b.Type == "pix") {
    out.set_name("payment_info");
    out.set_buttonparamsjson(PixPaymentParamsJSON(b));
  }
  return out;
}

Result<InteractiveContent> BuildButtonMessage(const ButtonStruct& r, HeaderMedia& media, parlo::util::WallTime now) {
  // Checked before anything is built, so a refused request fetches no media. The choice of shape
  // below relies on it: a pix button that gets this far is the only button.
  if (auto ok = CheckButtonCombination(r.Buttons); !ok) return fail(ok.error());
  bool hasReply = false, hasPix = false, hasOtherTypes = false;
  for (const Button& b : r.Buttons) {
    hasReply |= b.Type == "reply";
    hasPix |= b.Type == "pix";
    // The same grouping as in the combination check: an unknown type such as "Reply" counts as
    // another type.
    hasOtherTypes |= b.Type != "reply" && b.Type != "pix";
  }
  std::vector<NativeFlowButton> flowButtons;
  flowButtons.reserve(r.Buttons.size());
  for (const Button& b : r.Buttons) flowButtons.push_back(NativeFlowButtonOf(b, now));

  // Two replies give QuickReply, a single pix gives Payment, and links, calls, copies, unknown
  // types or an empty list give NativeFlow.
  const Shape shape = (hasReply && !hasOtherTypes && !hasPix) ? Shape::QuickReply
                      : hasPix                                ? Shape::Payment
                                                              : Shape::NativeFlow;
  InteractiveContent out;
  switch (shape) {
    case Shape::QuickReply:
      // The one shape that may fetch media. A failed fetch costs the header but not the message.
      out.Message = wrapWithSecret(quickReplyContent(r, media));
      out.MessageType = "ButtonsMessage";
      out.AdditionalNodes.push_back(bizNode("quick_reply"));
      break;
    case Shape::Payment:
      // Moving the buttons out is fine because just one case runs and nothing reads them
      // afterwards.
      out.Message = wrapWithSecret(paymentContent(r, std::move(flowButtons)));
      out.MessageType = "InteractiveMessage";
      out.AdditionalNodes.push_back(bizNode("payment_info"));
      break;
    case Shape::NativeFlow:
      out.Message = wrapWithSecret(nativeFlowContent(r, std::move(flowButtons), now));
      out.MessageType = "InteractiveMessage";
      out.AdditionalNodes.push_back(bizNode("mixed"));
      break;
  }
  // Comes after the business node, so that node stays first. Whether a bot node is added depends
  // on the recipient: the tests expect one for a single user and none for a group.
  appendBotNode(r.Number, out.AdditionalNodes);
  return out;
}

}  // namespace meridian::sendmessage::interactive
