#pragma once

// What the client's operations take and give back beside the catalogue types: events and their
// handlers, the request form, the parameters of group, channel and picture queries, pre-key
// bundles, the environment a client is made in and the items of the QR channel. The operations
// themselves are Client's (client.h).
#include <any>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "parlo/binary/node.h"
#include "parlo/socket/service_settings.h"
#include "parlo/types/events/connection.h"
#include "parlo/types/group.h"
#include "parlo/types/jid.h"
#include "parlo/util/channel.h"
#include "parlo/util/clock.h"
#include "parlo/util/context.h"
#include "parlo/util/error.h"
#include "parlo/util/keys.h"

namespace parlo {

using util::Context;
using util::Result;
using NodePtr = std::shared_ptr<binary::Node>;

// An event of any catalogue type.
using Event = std::any;
using EventHandler = std::function<void(const Event&)>;
using EventHandlerWithSuccessStatus = std::function<bool(const Event&)>;

struct MessengerConfig {
  std::string UserAgent;
  std::string BaseURL;
  std::string WebsocketURL;
};

struct SetProxyOptions {
  bool NoWebsocket = false;
  bool OnlyLogin = false;
  bool NoMedia = false;
};

enum class InfoQueryType { Get, Set };

// One request.
struct InfoQuery {
  std::string Namespace;
  InfoQueryType Type = InfoQueryType::Get;
  types::JID To;
  types::JID Target;
  std::string ID;
  std::string SMaxID;
  binary::NodeContent Content;
  util::Duration Timeout{0};
  bool NoRetry = false;
};

// A request to the server itself (ServerJID) with one child node.
InfoQuery serverQuery(std::string xmlns, InfoQueryType type, binary::Node content);

// A new group or community, with the settings it starts with.
struct ReqCreateGroup {
  std::string Name;
  std::vector<types::JID> Participants;
  // Generated when empty.
  std::string CreateKey;
  types::GroupEphemeral GroupEphemeral;
  types::GroupAnnounce GroupAnnounce;
  types::GroupLocked GroupLocked;
  types::GroupMembershipApprovalMode GroupMembershipApprovalMode;
  types::GroupParent GroupParent;
  types::GroupLinkedParent GroupLinkedParent;
};

// The membership change a request makes; the text is the tag the service reads.
using ParticipantChange = std::string;
inline constexpr std::string_view ParticipantChangeAdd = "add";
inline constexpr std::string_view ParticipantChangeRemove = "remove";
inline constexpr std::string_view ParticipantChangePromote = "promote";
inline constexpr std::string_view ParticipantChangeDemote = "demote";
// What an admin does with pending requests to join.
using ParticipantRequestChange = std::string;
inline constexpr std::string_view ParticipantChangeApprove = "approve";
inline constexpr std::string_view ParticipantChangeReject = "reject";

// A new channel: the name is always sent, the description and picture only when given.
struct CreateNewsletterParams {
  std::string Name;
  std::string Description;
  util::Bytes Picture;
};
// A page of channel messages: how many, and before which server message id (0: not sent).
struct GetNewsletterMessagesParams {
  std::int64_t Count = 0;
  std::int64_t Before = 0;
};
// Changes of channel messages: how many, since when and after which server message id (0
// and the zero time: not sent).
struct GetNewsletterUpdatesParams {
  std::int64_t Count = 0;
  types::Time Since;
  std::int64_t After = 0;
};

// One profile-picture request: the preview or the full picture, the id the caller holds
// (empty: none), and for communities the group namespace; the rest pass to the service.
struct GetProfilePictureParams {
  bool Preview = false;
  std::string ExistingID;
  bool IsCommunity = false;
  types::JID CommonGID;
  std::string InviteCode;
  std::string PersonaID;
};

// A push configuration the caller defines.
class PushConfig {
 public:
  virtual ~PushConfig() = default;
  virtual binary::AttrMap GetPushConfigAttrs() const = 0;
};

// One device's answer to a pre-key fetch.
struct PreKeyBundle {
  std::uint32_t RegistrationID = 0;
  std::uint32_t DeviceID = 0;
  std::optional<std::uint32_t> PreKeyID;
  std::optional<util::keys::Key32> PreKeyPublic;
  std::uint32_t SignedPreKeyID = 0;
  util::keys::Key32 SignedPreKeyPublic{};
  util::keys::Signature64 SignedPreKeySignature{};
  util::keys::Key32 IdentityKey{};
};
struct PreKeyResp {
  std::optional<PreKeyBundle> bundle;
  std::optional<util::Error> err;
};

// Where the service is and how its certificates are rooted, and the clock every wait runs
// on; the defaults are the real service and the real clock.
struct ClientEnvironment {
  socket::ServiceSettings Service;
  util::Clock* Clock = &util::Clock::real();
};

// Device linking: the one-character kind of companion shown in the QR payload and sent with a
// phone-number registration ("1" is Chrome).
using PairClientType = std::string;

// One item of the QR channel: a code to show, a passkey step, or how linking ended.
struct QRChannelItem {
  std::string Event;
  std::optional<util::Error> Error;
  std::string Code;
  util::Duration Timeout{0};
  std::optional<types::events::PairPasskeyRequest> PasskeyRequest;
  std::optional<types::events::PairPasskeyConfirmation> PasskeyConfirmation;
};
using QRChannel = std::shared_ptr<util::Channel<QRChannelItem>>;
extern const QRChannelItem QRChannelSuccess;
extern const QRChannelItem QRChannelTimeout;
extern const QRChannelItem QRChannelErrUnexpectedEvent;
extern const QRChannelItem QRChannelClientOutdated;
extern const QRChannelItem QRChannelScannedWithoutMultidevice;

}  // namespace parlo
