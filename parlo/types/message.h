#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/describe/class.hpp>

#include "parlo/types/jid.h"
#include "parlo/types/time.h"

namespace WAWebProtobufsVnameCert {
class VerifiedNameCertificate;
class VerifiedNameCertificate_Details;
}  // namespace WAWebProtobufsVnameCert

namespace parlo::types {

// How a group or chat addresses its members; only "lid" changes what the library does.
using AddressingMode = std::string;
inline constexpr std::string_view AddressingModePN = "pn";
inline constexpr std::string_view AddressingModeLID = "lid";

struct BroadcastRecipient {
  JID LID;
  JID PN;
  bool operator==(const BroadcastRecipient&) const = default;
};
BOOST_DESCRIBE_STRUCT(BroadcastRecipient, (), (LID, PN))

// Routing of a message, receipt or typing notice.
struct MessageSource {
  JID Chat;
  JID Sender;
  bool IsFromMe = false;
  bool IsGroup = false;
  types::AddressingMode AddressingMode;
  JID SenderAlt;
  JID RecipientAlt;
  JID BroadcastListOwner;
  std::vector<BroadcastRecipient> BroadcastRecipients;

  // A message on a broadcast list that another account sent, or that names its list owner.
  bool IsIncomingBroadcast() const;
  // The chat, or "<sender> in <chat>" when the sender is another address.
  std::string SourceString() const;

  bool operator==(const MessageSource&) const = default;
};
BOOST_DESCRIBE_STRUCT(MessageSource, (),
                      (Chat, Sender, IsFromMe, IsGroup, AddressingMode, SenderAlt, RecipientAlt, BroadcastListOwner,
                       BroadcastRecipients))

// The "edit" attribute of a message.
using EditAttribute = std::string;
inline constexpr std::string_view EditAttributeEmpty = "";
inline constexpr std::string_view EditAttributeMessageEdit = "1";
inline constexpr std::string_view EditAttributePinInChat = "2";
inline constexpr std::string_view EditAttributeAdminEdit = "3";
inline constexpr std::string_view EditAttributeSenderRevoke = "7";
inline constexpr std::string_view EditAttributeAdminRevoke = "8";

using BotEditType = std::string;
inline constexpr std::string_view EditTypeInner = "inner";
inline constexpr std::string_view EditTypeLast = "last";

struct MsgBotInfo {
  BotEditType EditType;
  std::string EditTargetID;
  Time EditSenderTimestampMS;
  bool operator==(const MsgBotInfo&) const = default;
};
BOOST_DESCRIBE_STRUCT(MsgBotInfo, (), (EditType, EditTargetID, EditSenderTimestampMS))

struct MsgMetaInfo {
  std::string TargetID;
  JID TargetSender;
  JID TargetChat;
  std::optional<bool> DeprecatedLIDSession;
  std::string ThreadMessageID;
  JID ThreadMessageSenderJID;
  bool operator==(const MsgMetaInfo&) const = default;
};
BOOST_DESCRIBE_STRUCT(MsgMetaInfo, (),
                      (TargetID, TargetSender, TargetChat, DeprecatedLIDSession, ThreadMessageID,
                       ThreadMessageSenderJID))

// Present when the message came inside the wrapper another own device uses for what it sent.
struct DeviceSentMeta {
  std::string DestinationJID;
  std::string Phash;
  bool operator==(const DeviceSentMeta&) const = default;
};
BOOST_DESCRIBE_STRUCT(DeviceSentMeta, (), (DestinationJID, Phash))

// A business's verified name: the certificate as received and its decoded details, both
// immutable and shared between copies.
struct VerifiedName {
  std::shared_ptr<const WAWebProtobufsVnameCert::VerifiedNameCertificate> Certificate;
  std::shared_ptr<const WAWebProtobufsVnameCert::VerifiedNameCertificate_Details> Details;
};
BOOST_DESCRIBE_STRUCT(VerifiedName, (), (Certificate, Details))

// Metadata of one message. MessageSource's fields are its own (embedded).
struct MessageInfo : MessageSource {
  std::string ID;
  std::int64_t ServerID = 0;
  std::string Type;
  std::string PushName;
  Time Timestamp;
  std::string Category;
  bool Multicast = false;
  std::string MediaType;
  EditAttribute Edit;
  types::MsgBotInfo MsgBotInfo;
  types::MsgMetaInfo MsgMetaInfo;
  std::optional<types::VerifiedName> VerifiedName;
  std::optional<types::DeviceSentMeta> DeviceSentMeta;
};
BOOST_DESCRIBE_STRUCT(MessageInfo, (MessageSource),
                      (ID, ServerID, Type, PushName, Timestamp, Category, Multicast, MediaType, Edit, MsgBotInfo,
                       MsgMetaInfo, VerifiedName, DeviceSentMeta))

// The "type" attribute of a receipt.
using ReceiptType = std::string;
inline constexpr std::string_view ReceiptTypeDelivered = "";
inline constexpr std::string_view ReceiptTypeSender = "sender";
inline constexpr std::string_view ReceiptTypeRetry = "retry";
inline constexpr std::string_view ReceiptTypeRead = "read";
inline constexpr std::string_view ReceiptTypeReadSelf = "read-self";
inline constexpr std::string_view ReceiptTypePlayed = "played";
inline constexpr std::string_view ReceiptTypeServerError = "server-error";
inline constexpr std::string_view ReceiptTypeInactive = "inactive";
inline constexpr std::string_view ReceiptTypePeerMsg = "peer_msg";
inline constexpr std::string_view ReceiptTypeHistorySync = "hist_sync";
// The debug form: the constant's name, or types.ReceiptType("<value>").
std::string ReceiptTypeGoString(std::string_view type);

using Presence = std::string;
inline constexpr std::string_view PresenceAvailable = "available";
inline constexpr std::string_view PresenceUnavailable = "unavailable";

using ChatPresence = std::string;
inline constexpr std::string_view ChatPresenceComposing = "composing";
inline constexpr std::string_view ChatPresencePaused = "paused";

using ChatPresenceMedia = std::string;
inline constexpr std::string_view ChatPresenceMediaText = "";
inline constexpr std::string_view ChatPresenceMediaAudio = "audio";

// The common part of every call event.
struct BasicCallMeta {
  JID From;
  Time Timestamp;
  JID CallCreator;
  JID CallCreatorAlt;
  std::string CallID;
  JID GroupJID;
  bool operator==(const BasicCallMeta&) const = default;
};
BOOST_DESCRIBE_STRUCT(BasicCallMeta, (), (From, Timestamp, CallCreator, CallCreatorAlt, CallID, GroupJID))

struct CallRemoteMeta {
  std::string RemotePlatform;
  std::string RemoteVersion;
  bool operator==(const CallRemoteMeta&) const = default;
};
BOOST_DESCRIBE_STRUCT(CallRemoteMeta, (), (RemotePlatform, RemoteVersion))

// What the contact store knows of one user.
struct ContactInfo {
  bool Found = false;
  std::string FirstName;
  std::string FullName;
  std::string PushName;
  std::string BusinessName;
  std::string RedactedPhone;
  bool operator==(const ContactInfo&) const = default;
};
BOOST_DESCRIBE_STRUCT(ContactInfo, (), (Found, FirstName, FullName, PushName, BusinessName, RedactedPhone))

// What the chat-settings store knows of one chat.
struct LocalChatSettings {
  bool Found = false;
  Time MutedUntil;
  bool Pinned = false;
  bool Archived = false;
  bool operator==(const LocalChatSettings&) const = default;
};
BOOST_DESCRIBE_STRUCT(LocalChatSettings, (), (Found, MutedUntil, Pinned, Archived))

}  // namespace parlo::types
