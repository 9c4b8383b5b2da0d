// The "message" node of a send: the plaintexts, the attributes a message implies, and the
// children in the order the service expects them.
#include <fmt/format.h>

#include "parlo/client.h"
#include "parlo/internal/send.h"
#include "parlo/send_types.h"
#include "parlo/util/strconv.h"
#include "waAdv/WAAdv.pb.h"
#include "waE2E/WAWebProtobufsE2E.pb.h"

namespace parlo {

namespace E2E = WAWebProtobufsE2E;
using binary::Node;
using types::JID;

namespace {

// The message a wrapper holds, for the type and media-type tests; none for no wrapper.
const E2E::Message* unwrapForType(const E2E::Message& m) {
  // One call peels one wrapper, and callers recurse until null comes back, so an ephemeral message
  // holding a view-once image resolves to the image. The pointer reaches into m and lives no
  // longer than m. A wrapper that is set but holds no message gives protobuf's empty default
  // instance, not null.
  if (m.has_viewoncemessage()) return &m.viewoncemessage().message();
  if (m.has_viewoncemessagev2()) return &m.viewoncemessagev2().message();
  if (m.has_viewoncemessagev2extension()) return &m.viewoncemessagev2extension().message();
  if (m.has_lottiestickermessage()) return &m.lottiestickermessage().message();
  if (m.has_ephemeralmessage()) return &m.ephemeralmessage().message();
  if (m.has_documentwithcaptionmessage()) return &m.documentwithcaptionmessage().message();
  return nullptr;
}

// Peels fewer wrappers than unwrapForType: a list inside a documentwithcaptionmessage, for
// example, is not found here, so it gets no button type and no button attributes.
const E2E::Message* unwrapForButtons(const E2E::Message& m) {
  if (m.has_viewoncemessage()) return &m.viewoncemessage().message();
  if (m.has_viewoncemessagev2()) return &m.viewoncemessagev2().message();
  if (m.has_ephemeralmessage()) return &m.ephemeralmessage().message();
  return nullptr;
}

// A failed serialisation becomes an error prefixed with what, so callers never see partial bytes.
Result<util::Bytes> serialise(const E2E::Message& m, std::string_view what) {
  std::string out;
  if (!m.SerializeToString(&out)) return util::fail(Error::wrap(what, Error("invalid protobuf")));
  return util::toBytes(out);
}

// Base-128, lowest seven bits first; the high bit says more bytes follow, and the cast drops the
// bits above the low eight. 300 is written as 0xAC, then 2 is left and written as 0x02. Zero still
// takes one byte.
void putVarint(util::Bytes& out, std::uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<std::uint8_t>(v | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<std::uint8_t>(v));
}

// Has to agree with putVarint byte for byte, because deviceSentMessage writes a length computed
// from it before the content exists. 127 gives 1, 128 and 300 give 2.
size_t varintSize(std::uint64_t v) {
  size_t n = 1;
  for (; v >= 0x80; v >>= 7) ++n;
  return n;
}

// A length-delimited field: its key, the length, then the bytes.
void putField(util::Bytes& out, std::uint32_t number, util::ByteView value) {
  // The low three bits of a key are the wire type, 2 for length-delimited. Field 1 gives 10, a
  // single byte; field 31 gives 250, which takes two bytes.
  putVarint(out, std::uint64_t{number} << 3 | 2);
  putVarint(out, value.size());
  out.insert(out.end(), value.begin(), value.end());
}

// The message for the own other devices, the same bytes a Message with deviceSentMessage
// {destinationJID, message} and the message's context info would serialise to, but written
// around the message already serialised instead of copying and serialising it again.
util::Bytes deviceSentMessage(const std::string& destination, const util::Bytes& message, bool hasContext,
                              const std::string& context) {
  constexpr std::uint32_t kDeviceSentMessage = 31, kMessageContextInfo = 35;
  constexpr std::uint32_t kDestinationJID = 1, kMessage = 2;
  // The length precedes the fields, so it must be exact or a parser would misread what follows.
  // Each literal 1 is the one-byte key of field 1 or 2. A 20-byte destination and a 300-byte
  // message give 1 + 1 + 20 + 1 + 2 + 300 = 325.
  const size_t inner =
      1 + varintSize(destination.size()) + destination.size() + 1 + varintSize(message.size()) + message.size();
  util::Bytes out;
  // The 16 covers the two-byte outer key and a length varint of up to ten bytes; the 8 does the
  // same for the context's key and length. This is only a reservation, so an estimate that is too
  // low costs a reallocation, not correctness.
  out.reserve(inner + 16 + (hasContext ? context.size() + 8 : 0));
  putVarint(out, std::uint64_t{kDeviceSentMessage} << 3 | 2);
  putVarint(out, inner);
  putField(out, kDestinationJID, util::asBytes(destination));
  putField(out, kMessage, message);
  // Presence is passed apart from the bytes: a context that is set but empty still writes its key
  // and a zero length, as protobuf does for a set submessage.
  if (hasContext) putField(out, kMessageContextInfo, util::asBytes(context));
  return out;
}

}  // namespace

// Reactions and polls are tested before media. Whatever getMediaTypeFromMessage names counts as
// media, so a contact or a list is "media" too, and what is left, such as a revoke, falls through
// to "text".
std::string getTypeFromMessage(const E2E::Message& msg) {
  if (const auto* inner = unwrapForType(msg)) return getTypeFromMessage(*inner);
  if (msg.has_reactionmessage() || msg.has_encreactionmessage()) return "reaction";
  if (msg.has_pollcreationmessage() || msg.has_pollupdatemessage()) return "poll";
  if (!getMediaTypeFromMessage(msg).empty()) return "media";
  return "text";
}

std::string getMediaTypeFromMessage(const E2E::Message& msg) {
  if (const auto* inner = unwrapForType(msg)) return getMediaTypeFromMessage(*inner);
  // Tests that the title is present, not that it has text. An extended text without one gets no
  // media type and so ends up as type "text".
  if (msg.has_extendedtextmessage() && msg.extendedtextmessage().has_title()) return "url";
  if (msg.has_imagemessage()) return "image";
  if (msg.has_stickermessage()) return "sticker";
  if (msg.has_documentmessage()) return "document";
  if (msg.has_audiomessage()) return msg.audiomessage().ptt() ? "ptt" : "audio";
  if (msg.has_videomessage()) return msg.videomessage().gifplayback() ? "gif" : "video";
  if (msg.has_contactmessage()) return "vcard";
  if (msg.has_contactsarraymessage()) return "contact_array";
  if (msg.has_listmessage()) return "list";
  if (msg.has_listresponsemessage()) return "list_response";
  if (msg.has_buttonsresponsemessage()) return "buttons_response";
  if (msg.has_ordermessage()) return "order";
  if (msg.has_productmessage()) return "product";
  if (msg.has_interactiveresponsemessage()) return "native_flow_response";
  return "";
}

std::string getButtonTypeFromMessage(const E2E::Message& msg) {
  if (const auto* inner = unwrapForButtons(msg)) return getButtonTypeFromMessage(*inner);
  if (msg.has_buttonsmessage()) return "buttons";
  if (msg.has_buttonsresponsemessage()) return "buttons_response";
  if (msg.has_listmessage()) return "list";
  if (msg.has_listresponsemessage()) return "list_response";
  if (msg.has_interactiveresponsemessage()) return "interactive_response";
  return "";
}

// Only a list yields attributes; other button types get an empty map. A template message is ruled
// out first, even if a list is set beside it. A list type outside the known enum values gives an
// empty "type" string.
binary::AttrMap getButtonAttributes(const E2E::Message& msg) {
  if (const auto* inner = unwrapForButtons(msg)) return getButtonAttributes(*inner);
  if (msg.has_templatemessage() || !msg.has_listmessage()) return {};
  const auto type = msg.listmessage().listtype();
  std::string name = E2E::ListMessage_ListType_IsValid(type) ? E2E::ListMessage_ListType_Name(type) : std::string();
  return {{"v", std::string("2")}, {"type", util::AsciiLower(name)}};
}

// An empty result means the node gets no "edit" attribute. The edited-message wrapper is followed
// recursively; the view-once and ephemeral wrappers are not looked into here.
types::EditAttribute getEditAttribute(const E2E::Message& msg) {
  if (msg.has_editedmessage() && msg.editedmessage().has_message())
    return getEditAttribute(msg.editedmessage().message());
  if (msg.has_protocolmessage() && msg.protocolmessage().has_key()) {
    const auto& pm = msg.protocolmessage();
    if (pm.type() == E2E::ProtocolMessage_Type_REVOKE) {
      return std::string(pm.key().fromme() ? types::EditAttributeSenderRevoke : types::EditAttributeAdminRevoke);
    }
    if (pm.type() == E2E::ProtocolMessage_Type_MESSAGE_EDIT && pm.has_editedmessage())
      return std::string(types::EditAttributeMessageEdit);
    // A protocol message with a key is decided within this block, so the reaction, keep and pin
    // tests below do not run for it.
    return "";
  }
  // Removing a reaction is sent as a reaction with empty text, and is marked like a sender's
  // revoke. One with an emoji passes on and gets no edit value.
  if (msg.has_reactionmessage() && msg.reactionmessage().text().empty())
    return std::string(types::EditAttributeSenderRevoke);
  if (msg.has_keepinchatmessage() && msg.keepinchatmessage().has_key() && msg.keepinchatmessage().key().fromme() &&
      msg.keepinchatmessage().keeptype() == E2E::UNDO_KEEP_FOR_ALL) {
    return std::string(types::EditAttributeSenderRevoke);
  }
  if (msg.has_pininchatmessage()) return std::string(types::EditAttributePinInChat);
  return "";
}

// Produces the plaintext and, outside groups and newsletters, a second one for the sender's own
// other devices. A null message is accepted only for a newsletter, where both stay empty;
// elsewhere it is an error.
Result<MarshalledMessage> marshalMessage(const JID& to, const E2E::Message* msg) {
  MarshalledMessage out;
  if (msg == nullptr) {
    if (to.Server == types::NewsletterServer) return out;
    return util::fail(Error("failed to marshal message: no message"));
  }
  auto plain = serialise(*msg, "failed to marshal message");
  if (!plain) return util::fail(plain.error());
  out.plaintext = std::move(*plain);
  if (to.Server != types::GroupServer && to.Server != types::NewsletterServer) {
    std::string context;
    // The context info is serialised on its own because deviceSentMessage repeats it beside the
    // wrapped message, which already holds it inside.
    if (msg->has_messagecontextinfo() && !msg->messagecontextinfo().SerializeToString(&context))
      return util::fail(Error::wrap("failed to marshal message (for own devices)", Error("invalid protobuf")));
    out.dsmPlaintext = deviceSentMessage(to.String(), out.plaintext, msg->has_messagecontextinfo(), context);
  }
  return out;
}

// Throws instead of returning a failed Result when the store has no account or it does not
// serialise, so callers need a linked device before they ask for this node.
Node Sender::makeDeviceIdentityNode() const {
  auto account = core_.store()->Account();
  std::string out;
  if (!account || !account->SerializeToString(&out))
    throw std::logic_error("failed to marshal device identity: invalid protobuf");
  return Node{"device-identity", {}, util::toBytes(out)};
}

std::vector<Node> Sender::getMessageContent(Node baseNode, const E2E::Message& msg, const binary::AttrMap& msgAttrs,
                                            bool includeIdentity, const nodeExtraParams& extra) const {
  std::vector<Node> content;
  content.push_back(std::move(baseNode));
  if (includeIdentity) content.push_back(makeDeviceIdentityNode());
  const auto* type = msgAttrs.Find("type");
  // An attribute can hold other types than a string, so the type is checked before std::get, which
  // would throw on a mismatch.
  if (type != nullptr && std::get_if<std::string>(type) != nullptr && std::get<std::string>(*type) == "poll") {
    content.push_back(Node{"meta", {{"polltype", std::string(msg.has_pollupdatemessage() ? "vote" : "creation")}}, {}});
  }
  if (extra.botNode) content.push_back(*extra.botNode);
  if (extra.metaNode) content.push_back(*extra.metaNode);
  if (extra.additionalNodes) {
    for (const auto& n : *extra.additionalNodes) content.push_back(n);
  }
  if (auto button = getButtonTypeFromMessage(msg); !button.empty()) {
    // The button type becomes the tag of the single child of "biz"; its attributes are empty
    // unless the message is a list.
    content.push_back(Node{"biz", {}, std::vector<Node>{Node{button, getButtonAttributes(msg), {}}}});
  }
  return content;
}

// Looks up the participants' devices, encrypts for them and wraps the envelopes in a "message"
// node. The device list is returned with the node, so the caller sees the set left after the
// filter below.
Result<std::pair<Node, std::vector<JID>>> Sender::prepareMessageNode(
    const Context& ctx, const JID& to, const std::string& id, const E2E::Message& message,
    const std::vector<JID>& participants, const util::Bytes& plaintext, const util::Bytes& dsmPlaintext,
    MessageDebugTimings& timings, const nodeExtraParams& extra) {
  auto start = core_.clock().now();
  auto devices = core_.getUserDevices(ctx, participants);
  // Taken before the error check, so a failed lookup is timed as well.
  timings.GetDevices = core_.clock().now() - start;
  if (!devices) return util::fail(Error::wrap("failed to get device list", devices.error()));
  std::vector<JID> allDevices = std::move(*devices);
  if (to.Server == types::GroupServer) std::erase_if(allDevices, isHostedDevice);

  const std::string msgType = getTypeFromMessage(message);
  binary::AttrMap encAttrs;
  // marshalMessage leaves dsmPlaintext empty for groups and newsletters, so with its output the
  // media type is set on these envelopes only for other chats.
  if (auto media = getMediaTypeFromMessage(message); !media.empty() && !dsmPlaintext.empty())
    encAttrs.Set("mediatype", media);
  binary::AttrMap attrs{{"id", id}, {"type", msgType}, {"to", to}};
  if (!extra.addressingMode.empty()) attrs.Set("addressing_mode", extra.addressingMode);
  if (auto edit = getEditAttribute(message); !edit.empty()) {
    attrs.Set("edit", edit);
    encAttrs.Set("decrypt-fail", std::string("hide"));
  }
  // Covers what the edit branch misses: a reaction with text and a poll vote have no edit value
  // but still ask for a hidden decryption failure.
  if (msgType == "reaction" || message.has_pollupdatemessage()) encAttrs.Set("decrypt-fail", std::string("hide"));

  start = core_.clock().now();
  auto encrypted = encryptMessageForDevices(ctx, allDevices, id, plaintext, dsmPlaintext, encAttrs);
  timings.PeerEncrypt = core_.clock().now() - start;
  if (!encrypted) return util::fail(encrypted.error());
  auto& [nodes, includeIdentity] = *encrypted;
  Node participantsNode{"participants", {}, std::move(nodes)};
  // The attributes are copied, not moved: braces evaluate left to right, and getMessageContent
  // still reads "type" from them afterwards.
  Node node{"message", attrs, getMessageContent(std::move(participantsNode), message, attrs, includeIdentity, extra)};
  return std::make_pair(std::move(node), std::move(allDevices));
}

// Builds a node with one envelope directly in it and no participants list, always of type "text".
Result<Node> Sender::preparePeerMessageNode(const Context& ctx, const JID& to, const std::string& id,
                                            const E2E::Message& message, MessageDebugTimings& timings) {
  binary::AttrMap attrs{{"id", id}, {"type", std::string("text")}, {"category", std::string("peer")}, {"to", to}};
  // Unset submessages read as default instances, so these chained getters need no presence checks.
  // A message matching neither case gets no push priority.
  if (message.protocolmessage().type() == E2E::ProtocolMessage_Type_APP_STATE_SYNC_KEY_REQUEST) {
    attrs.Set("push_priority", std::string("high"));
  } else if (message.protocolmessage().peerdataoperationrequestmessage().peerdataoperationrequesttype() ==
             E2E::HISTORY_SYNC_ON_DEMAND) {
    attrs.Set("push_priority", std::string("high_force"));
    attrs.Set("privacy_sensitive", std::string("1"));
  }
  auto start = core_.clock().now();
  auto plaintext = serialise(message, "failed to marshal message");
  timings.Marshal = core_.clock().now() - start;
  if (!plaintext) return util::fail(plaintext.error());
  // Only the encryption address may change to the LID; the node's "to" keeps the address the
  // caller gave. A failed lookup ends the send, while an empty answer does not.
  JID encryptionIdentity = to;
  if (to.Server == types::DefaultUserServer) {
    auto lid = core_.store()->LIDs()->GetLIDForPN(ctx, to);
    if (!lid) return util::fail(Error::wrap(fmt::format("failed to get LID for PN {}", to.String()), lid.error()));
    // Without a known LID the session stays under the phone-number address.
    if (!lid->IsEmpty()) encryptionIdentity = *lid;
  }
  start = core_.clock().now();
  auto enc = encryptMessageForDevice(ctx, *plaintext, encryptionIdentity, nullptr, nullptr, nullptr);
  timings.PeerEncrypt = core_.clock().now() - start;
  if (!enc) {
    return util::fail(
        Error(fmt::format("failed to encrypt peer message for {}: {}", to.String(), enc.error().message())));
  }
  std::vector<Node> content{Node{"meta", {{"appdata", std::string("default")}}, {}}, std::move(enc->first)};
  // The identity follows the envelope only when encryption asked for it, and is left out under a
  // MessengerConfig.
  if (enc->second && !core_.options().MessengerConfig) content.push_back(makeDeviceIdentityNode());
  return Node{"message", std::move(attrs), std::move(content)};
}

}  // namespace parlo
