/*
 * Names the kind of a message by testing its fields in a fixed order and returning at the first
 * one present. The order is therefore part of the result: a message with both text and an image is
 * "text". Media names carry the mimetype, and protocol messages are split further by their numeric
 * type. A message in which none of the tested fields is set is "unknown", whereas a null pointer
 * is "ignore".
 */
#include "parlo/protoutil/enums.h"
#include "pkg/utils/utils.h"
#include "waE2E/WAWebProtobufsE2E.pb.h"

namespace meridian::utils {

std::string GetMessageType(const WAWebProtobufsE2E::Message* message) {
  if (message == nullptr) return "ignore";
  const auto& m = *message;
  if (m.has_conversation() || m.has_extendedtextmessage()) return "text";
  // An unset mimetype reads as an empty string, so the result is then "image " with the trailing
  // space. The same holds for the other media kinds below, so compare by prefix.
  if (m.has_imagemessage()) return "image " + m.imagemessage().mimetype();
  if (m.has_stickermessage()) return "sticker " + m.stickermessage().mimetype();
  if (m.has_videomessage()) return "video " + m.videomessage().mimetype();
  if (m.has_ptvmessage()) return "round video " + m.ptvmessage().mimetype();
  if (m.has_audiomessage()) return "audio " + m.audiomessage().mimetype();
  if (m.has_documentmessage()) return "document " + m.documentmessage().mimetype();
  if (m.has_contactmessage()) return "contact";
  if (m.has_contactsarraymessage()) return "contact array";
  if (m.has_locationmessage()) return "location";
  if (m.has_livelocationmessage()) return "live location start";
  if (m.has_groupinvitemessage()) return "group invite";
  if (m.has_groupmentionedmessage()) return "group mention";
  if (m.has_scheduledcallcreationmessage()) return "scheduled call create";
  if (m.has_scheduledcalleditmessage()) return "scheduled call edit";
  // A reaction whose text is empty or unset counts as the removal of an earlier one.
  if (m.has_reactionmessage()) return m.reactionmessage().text().empty() ? "reaction remove" : "reaction";
  if (m.has_encreactionmessage()) return "encrypted reaction";
  if (m.has_pollcreationmessage() || m.has_pollcreationmessagev2() || m.has_pollcreationmessagev3()) {
    return "poll create";
  }
  if (m.has_pollupdatemessage()) return "poll update";
  if (m.has_protocolmessage()) {
    const auto& pm = m.protocolmessage();
    // Read through the kept-number helper: a type this schema does not declare still names
    // itself by its number.
    const int32_t type = parlo::protoutil::enumNumber(pm, 2);
    // Every branch returns, so a protocol message never reaches the tests below, even when another
    // field such as a buttons message is also set.
    switch (type) {
      case 0:
        // An unset type also reads as 0, so the key is what tells a real revoke from an empty
        // protocol message.
        return pm.has_key() ? "revoke" : "ignore";
      case 3:
        return "disappearing timer change";
      case 14:
        return "edit";
      case 5:
      case 6:
      case 9:
        return "ignore";
      default:
        // The number stays in the name, so type 7 gives "unknown_protocol_7".
        return "unknown_protocol_" + std::to_string(type);
    }
  }
  if (m.has_buttonsmessage()) return "buttons";
  if (m.has_buttonsresponsemessage()) return "buttons response";
  if (m.has_templatemessage()) return "template";
  if (m.has_highlystructuredmessage()) return "highly structured template";
  if (m.has_templatebuttonreplymessage()) return "template button reply";
  if (m.has_interactivemessage()) return "interactive";
  if (m.has_interactiveresponsemessage()) return "interactive response";
  if (m.has_listmessage()) return "list";
  if (m.has_productmessage()) return "product";
  if (m.has_listresponsemessage()) return "list response";
  if (m.has_ordermessage()) return "order";
  if (m.has_invoicemessage()) return "invoice";
  if (m.has_botinvokemessage()) return "bot invoke";
  if (m.has_eventmessage()) return "event";
  if (m.has_eventcoverimage()) return "event cover image";
  if (m.has_enceventresponsemessage()) return "ignore";
  if (m.has_commentmessage()) return "comment";
  if (m.has_enccommentmessage()) return "encrypted comment";
  if (m.has_newsletteradmininvitemessage()) return "newsletter admin invite";
  if (m.has_secretencryptedmessage()) return "secret encrypted";
  if (m.has_pollresultsnapshotmessage()) return "poll result snapshot";
  if (m.has_messagehistorybundle()) return "message history bundle";
  if (m.has_requestphonenumbermessage()) return "request phone number";
  if (m.has_keepinchatmessage()) return "keep in chat";
  if (m.has_statusmentionmessage()) return "status mention";
  if (m.has_stickerpackmessage()) return "sticker pack";
  if (m.has_albummessage()) return "album";
  if (m.has_sendpaymentmessage() || m.has_requestpaymentmessage() || m.has_declinepaymentrequestmessage() ||
      m.has_cancelpaymentrequestmessage() || m.has_paymentinvitemessage()) {
    return "payment";
  }
  if (m.has_call()) return "call";
  if (m.has_chat()) return "chat";
  if (m.has_placeholdermessage()) return "placeholder";
  // Tested last, so a message that carries one of these next to any field above is named after
  // that other field.
  if (m.has_senderkeydistributionmessage() || m.has_stickersyncrmrmessage()) return "ignore";
  return "unknown";
}

}  // namespace meridian::utils
