#pragma once

// What a send takes and gives back beside the message itself: the optional parameters, the
// result with its step timings, the kept copy of a sent message and the message-id formats.
// The sending itself is Client's; its state and private steps are Sender's (send.h).
#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "parlo/binary/node.h"
#include "parlo/types/jid.h"
#include "parlo/types/message.h"
#include "parlo/util/bytes.h"
#include "parlo/util/clock.h"
#include "parlo/util/error.h"

namespace WAWebProtobufsE2E {
class Message;
}
namespace WAMsgApplication {
class MessageApplication;
}

namespace parlo {

// The acknowledgement wait of a send that names no time-out.
inline constexpr util::Duration DefaultSendTimeout = std::chrono::seconds(75);
// A send whose message reached no recipient device.
inline const util::ErrorCode ErrNoDevicesReached{"message reached no device"};
// How many sent messages stay at hand for answering retry receipts.
inline constexpr std::size_t RecentMessagesSize = 256;

// Optional parameters of one send.
struct SendRequestExtra {
  std::string ID;
  types::JID InlineBotJID;
  bool Peer = false;
  // 0: 75 seconds; negative: no limit.
  util::Duration Timeout{0};
  std::string MediaHandle;
  std::optional<types::MsgMetaInfo> Meta;
  std::optional<std::vector<binary::Node>> AdditionalNodes;
};

// How long each step of one send took; zero for a step that did not run.
struct MessageDebugTimings {
  util::Duration LIDFetch{0};
  util::Duration Queue{0};
  util::Duration Marshal{0};
  util::Duration GetParticipants{0};
  util::Duration GetDevices{0};
  util::Duration GroupEncrypt{0};
  util::Duration PeerEncrypt{0};
  util::Duration Send{0};
  util::Duration Resp{0};
  util::Duration Retry{0};
  // "key=duration" pairs in the fixed key order, the optional ones only when non-zero.
  std::string LogText() const;
};

// The result of a send, filled as far as the send got.
struct SendResponse {
  types::Time Timestamp;
  std::string ID;
  std::int64_t ServerID = 0;
  MessageDebugTimings DebugTimings;
  types::JID Sender;
};

// One kept sent message: a message of the end-to-end schema, or a version-3 application
// record.
struct RecentMessage {
  std::shared_ptr<const WAWebProtobufsE2E::Message> wa;
  std::shared_ptr<const WAMsgApplication::MessageApplication> fb;
  bool IsEmpty() const { return wa == nullptr && fb == nullptr; }
};
// A retry-store row back as a kept message: "wa" or "fb" by its format.
util::Result<RecentMessage> parseRecentMessage(const std::string& format, util::ByteView data);

// One device's Signal ciphertext and its message type.
struct SealedMessage {
  util::Bytes ciphertext;
  int type = 0;
};
// The "enc" node of a ciphertext: "v", "type" ("pkmsg" for a pre-key message, else "msg"), then
// the extra attributes, which replace those of the same name.
binary::Node sealedEncNode(SealedMessage sealed, int version, const binary::AttrMap* extraAttrs);

// Message ids: "3EB0" and 18 upper-case hex digits of SHA-256 over the time in Unix seconds
// (8 bytes big-endian), the own user with "@c.us" when there is one, and 16 random bytes.
std::string makeMessageID(std::int64_t unixSeconds, const std::optional<types::JID>& own,
                          const std::array<std::uint8_t, 16>& random);
// The consumer-application form: milliseconds shifted left by 22, or-ed with the low 22 bits
// of the random number.
std::int64_t makeFacebookMessageID(std::int64_t unixMillis, std::uint32_t random);
std::int64_t GenerateFacebookMessageID();

// The content of a reporting token: the listed fields of the serialised message, re-encoded
// where only part of a field takes part, in field-number order.
util::Bytes getReportingToken(util::ByteView serialisedMessage);

// Whether a recipient gets cs tokens and privacy-token issues in chat actions.
bool shouldSendCsToken(const types::JID& jid);
bool shouldSendTCTokenInChatAction(const types::JID& jid);
// Whether the own token is due again: never issued, or issued in an earlier 7-day bucket.
bool shouldSendNewTCToken(types::Time senderTS, types::Time now);
// The oldest timestamp a live privacy token may carry at `now`.
types::Time currentTCTokenCutoffTimestamp(types::Time now);

// Devices a group send leaves out.
inline bool isHostedDevice(const types::JID& jid) {
  return jid.Server == types::HostedServer || jid.Server == types::HostedLIDServer;
}

// The node attributes derived from a message.
std::string getTypeFromMessage(const WAWebProtobufsE2E::Message& msg);
std::string getMediaTypeFromMessage(const WAWebProtobufsE2E::Message& msg);
std::string getButtonTypeFromMessage(const WAWebProtobufsE2E::Message& msg);
binary::AttrMap getButtonAttributes(const WAWebProtobufsE2E::Message& msg);
types::EditAttribute getEditAttribute(const WAWebProtobufsE2E::Message& msg);

// The plaintext and (for direct chats) the own-device copy of a message; a newsletter
// revoke passes no message.
struct MarshalledMessage {
  util::Bytes plaintext;
  util::Bytes dsmPlaintext;
};
util::Result<MarshalledMessage> marshalMessage(const types::JID& to, const WAWebProtobufsE2E::Message* msg);

}  // namespace parlo
