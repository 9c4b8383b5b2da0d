#pragma once

// The client: one linked companion device talking to the service over one connection at a
// time. Every operation of the library is a method of it.
#include <any>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "parlo/binary/node.h"
#include "parlo/client_options.h"
#include "parlo/client_types.h"
#include "parlo/errors.h"
#include "parlo/fbmessage.h"
#include "parlo/http/http_client.h"
#include "parlo/media_types.h"
#include "parlo/send_types.h"
#include "parlo/socket/frame_socket.h"
#include "parlo/socket/noise_socket.h"
#include "parlo/socket/service_settings.h"
#include "parlo/socket/websocket.h"
#include "parlo/store/device.h"
#include "parlo/types/events/events.h"
#include "parlo/types/graphql.h"
#include "parlo/types/group.h"
#include "parlo/types/jid.h"
#include "parlo/types/message.h"
#include "parlo/types/newsletter.h"
#include "parlo/types/sticker_pack.h"
#include "parlo/types/user.h"
#include "parlo/util/channel.h"
#include "parlo/util/clock.h"
#include "parlo/util/context.h"
#include "parlo/util/keys.h"
#include "parlo/util/log/log.h"
#include "parlo/util/resettable_event.h"
#include "parlo/util/semaphore.h"
#include "parlo/util/serial_queue.h"

namespace WAWebProtobufsWa6 {
class ClientPayload;
}
namespace WAWebProtobufsWeb {
class WebMessageInfo;
}
namespace WAWebProtobufsHistorySync {
class Pushname;
class HistorySync;
class GlobalSettings;
}  // namespace WAWebProtobufsHistorySync
namespace WAWebProtobufsE2E {
class Message;
class PollVoteMessage;
class PollUpdateMessage;
class ReactionMessage;
class EncReactionMessage;
class PeerDataOperationRequestResponseMessage;
class AppStateSyncKeyShare;
class HistorySyncNotification;
}  // namespace WAWebProtobufsE2E
namespace WACommon {
class MessageKey;
}
namespace WAMsgApplication {
class MessageApplication;
class MessageApplication_Metadata;
}  // namespace WAMsgApplication
namespace WAMsgTransport {
class MessageTransport_Payload;
class MessageTransport_Protocol_Ancillary_SenderKeyDistributionMessage;
class MessageTransport_Protocol_Integral_DeviceSentMessage;
}  // namespace WAMsgTransport

namespace WAServerSync {
class ExternalBlobReference;
}
namespace parlo::appstate {
class Processor;
struct PatchInfo;
struct PatchList;
struct HashState;
struct Mutation;
}  // namespace parlo::appstate

namespace parlo {

using util::Context;
using util::ResettableEvent;
using util::Result;
using NodePtr = std::shared_ptr<binary::Node>;

// Pre-key supply.
inline constexpr int MinPreKeyCount = 5;
inline constexpr int WantedPreKeyCount = 50;
inline constexpr int FirstUploadPreKeyCount = 812;
inline constexpr util::Duration MinPreKeyUploadInterval = std::chrono::minutes(10);
// How long a request to the own phone for an undecryptable message waits for the message
// to be decrypted after all.
inline util::Duration RequestFromPhoneDelay = std::chrono::seconds(5);

class DangerousInternalClient;
class AccountCaches;
class Connection;
class Linking;
class MediaTransfers;
class Receiver;
class Sender;

class Client : public ClientOptions, public std::enable_shared_from_this<Client> {
 public:
  using Environment = ClientEnvironment;

  static std::shared_ptr<Client> NewClient(std::shared_ptr<store::Device> device, util::log::LoggerPtr log,
                                           Environment env = {});
  ~Client();
  // The internal operations, for tests and tools (parlo/internals.h); a new wrapper each call.
  DangerousInternalClient DangerousInternals();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  std::shared_ptr<store::Device> Store;
  util::log::LoggerPtr Log;

  // Reconnect state: attempts since the last login, and when that login was.
  std::atomic<int> AutoReconnectErrors{0};
  std::atomic<util::WallTime> LastSuccessfulConnect{};

  // Proxies: "", "http(s)://…" or "socks5://…", applied by the option rule.
  Result<void> SetProxyAddress(const std::string& address, std::vector<SetProxyOptions> opts = {});
  void SetMediaHTTPClient(socket::HTTPClient c);
  void SetWebsocketHTTPClient(socket::HTTPClient c);
  void SetPreLoginHTTPClient(socket::HTTPClient c);
  bool IsLoggedIn() const { return isLoggedIn_.load(); }
  bool IsConnected() const;

  uint32_t AddEventHandler(EventHandler handler);
  uint32_t AddEventHandlerWithSuccessStatus(EventHandlerWithSuccessStatus handler);
  bool RemoveEventHandler(uint32_t id);
  void RemoveEventHandlers();

  // Connection lifecycle.
  Result<void> Connect();
  Result<void> ConnectContext(const Context& ctx);
  void Disconnect();
  void ResetConnection();
  Result<void> Logout(const Context& ctx);
  bool WaitForConnection(util::Duration timeout);
  Result<void> SetPassive(const Context& ctx, bool passive);

  // Push settings. An error answer's node stays reachable as the IQError's RawNode.
  Result<NodePtr> GetServerPushNotificationConfig(const Context& ctx);
  Result<void> RegisterForPushNotifications(const Context& ctx, const PushConfig& config);

  // Stored web messages and LID mappings.
  Result<types::events::Message> ParseWebMessage(const types::JID& chat,
                                                 const std::shared_ptr<WAWebProtobufsWeb::WebMessageInfo>& msg);
  void StoreLIDPNMapping(const Context& ctx, const types::JID& first, const types::JID& second);

  // Registers for a phone number and returns the code to enter there, as "XXXX-XXXX".
  Result<std::string> PairPhone(const Context& ctx, const std::string& phone, bool showPushNotification,
                                PairClientType clientType, const std::string& clientDisplayName);
  Result<void> SendPasskeyResponse(const Context& ctx, const types::WebAuthnResponse& resp);
  Result<void> SendPasskeyConfirmation(const Context& ctx);
  // Call before connecting an unlinked device; read items until the channel closes.
  Result<QRChannel> GetQRChannel(const Context& ctx);

  // Own presence ("available" or "unavailable"), announced under the account's push name.
  Result<void> SendPresence(const Context& ctx, const types::Presence& state);
  // Asks for a contact's presence updates; they arrive later as Presence events.
  Result<void> SubscribePresence(const Context& ctx, const types::JID& jid);
  // Own typing state in a chat: "composing" (medium "audio" for recording) or "paused".
  Result<void> SendChatPresence(const Context& ctx, const types::JID& jid, const types::ChatPresence& state,
                                const types::ChatPresenceMedia& media);
  // Rejects an incoming call; nothing is awaited.
  Result<void> RejectCall(const Context& ctx, const types::JID& callFrom, const std::string& callID);

  // 0: not announced available; 1: announced available; 2: active receipts forced on.
  std::atomic<uint32_t> sendActiveReceipts{0};
  // Whether the device is linked to an account.
  bool paired() const { return paired_.load(); }

  // ---- Account queries: groups and their cache, user sync, device lists, names ----
  // Sending and reception reach the internal operations of this block too.

  // The group's current state from the service (never from the cache); replaces the group's
  // cache entry. ErrGroupNotFound and ErrNotInGroup name the two refusals of the service.
  Result<types::GroupInfo> GetGroupInfo(const Context& ctx, const types::JID& jid);
  // Which phone numbers have accounts, in the answer's order.
  Result<std::vector<types::IsOnWhatsAppResponse>> IsOnWhatsApp(const Context& ctx,
                                                                const std::vector<std::string>& phones);
  // About text, picture id, devices, verified name and LID of users; stores the LIDs and
  // business names learnt on the way.
  Result<std::map<types::JID, types::UserInfo>> GetUserInfo(const Context& ctx, const std::vector<types::JID>& jids);
  // The device addresses of users: cached lists first (and bots) in input order, then those
  // fetched through user sync in the answer's order, then Messenger users. Holds the device
  // cache lock for the whole call: never call it while holding that lock.
  Result<std::vector<types::JID>> GetUserDevices(const Context& ctx, const std::vector<types::JID>& jids);
  Result<std::vector<types::JID>> GetUserDevicesContext(const Context& ctx, const std::vector<types::JID>& jids);
  Result<types::BusinessProfile> GetBusinessProfile(const Context& ctx, const types::JID& jid);

  // ---- Group changes: each one request of the group namespace, errors of the exchange unchanged ----
  // The new group's state as the service answers it, with the errors of its attributes beside
  // it; the cache is not filled here.
  std::pair<std::optional<types::GroupInfo>, std::optional<Error>> CreateGroup(const Context& ctx, ReqCreateGroup req);
  Result<void> LinkGroup(const Context& ctx, const types::JID& parent, const types::JID& child);
  Result<void> UnlinkGroup(const Context& ctx, const types::JID& parent, const types::JID& child);
  Result<void> LeaveGroup(const Context& ctx, const types::JID& jid);
  // The outcome per member lies in its Error code (and AddRequest); the call succeeds anyway.
  Result<std::vector<types::GroupParticipant>> UpdateGroupParticipants(const Context& ctx, const types::JID& jid,
                                                                       const std::vector<types::JID>& participants,
                                                                       const ParticipantChange& action);
  // EmptyJID sets the account's own picture; no picture removes it ("remove" comes back).
  Result<std::string> SetGroupPhoto(const Context& ctx, const types::JID& jid,
                                    const std::optional<util::Bytes>& picture);
  Result<void> SetGroupName(const Context& ctx, const types::JID& jid, const std::string& name);
  // Empty ids: the previous one from the service, the new one generated; empty text deletes.
  Result<void> SetGroupTopic(const Context& ctx, const types::JID& jid, std::string previousID, std::string newID,
                             const std::string& topic);
  Result<void> SetGroupDescription(const Context& ctx, const types::JID& jid, const std::string& description);
  Result<void> SetGroupLocked(const Context& ctx, const types::JID& jid, bool locked);
  Result<void> SetGroupAnnounce(const Context& ctx, const types::JID& jid, bool announce);
  Result<void> SetGroupJoinApprovalMode(const Context& ctx, const types::JID& jid, bool mode);
  Result<void> SetGroupMemberAddMode(const Context& ctx, const types::JID& jid, const types::GroupMemberAddMode& mode);

  // ---- Ways into a group. The refusals come back named (ErrNotInGroup, ErrInviteLinkRevoked,
  // ...) and still match the answer's error; nothing here touches the group cache ----
  // The group's invite link; reset revokes the current one and returns its successor.
  Result<std::string> GetGroupInviteLink(const Context& ctx, const types::JID& jid, bool reset);
  // A direct invite from a message: the inviting admin, its code and its expiration (sent
  // unchanged). The group's info comes with the errors of its attributes beside it.
  std::pair<std::optional<types::GroupInfo>, std::optional<Error>> GetGroupInfoFromInvite(const Context& ctx,
                                                                                          const types::JID& jid,
                                                                                          const types::JID& inviter,
                                                                                          const std::string& code,
                                                                                          std::int64_t expiration);
  Result<void> JoinGroupWithInvite(const Context& ctx, const types::JID& jid, const types::JID& inviter,
                                   const std::string& code, std::int64_t expiration);
  // codeOrLink: an invite code or a whole invite link.
  std::pair<std::optional<types::GroupInfo>, std::optional<Error>> GetGroupInfoFromLink(const Context& ctx,
                                                                                        const std::string& codeOrLink);
  // The joined group, also when the join still waits for an admin's approval.
  Result<types::JID> JoinGroupWithLink(const Context& ctx, const std::string& codeOrLink);
  Result<std::vector<types::GroupParticipantRequest>> GetGroupRequestParticipants(const Context& ctx,
                                                                                  const types::JID& jid);
  // The outcome per requester lies in its Error code.
  Result<std::vector<types::GroupParticipant>> UpdateGroupRequestParticipants(
      const Context& ctx, const types::JID& jid, const std::vector<types::JID>& participants,
      const ParticipantRequestChange& action);

  // ---- Group listings ----
  // Every group of the account, in answer order; each replaces its cache entry, and what the
  // members revealed is stored with one bulk write per store (failures only logged).
  Result<std::vector<types::GroupInfo>> GetJoinedGroups(const Context& ctx);
  // On a group that fails to parse: the groups before it and the error.
  std::pair<std::vector<types::GroupLinkTarget>, std::optional<Error>> GetSubGroups(const Context& ctx,
                                                                                    const types::JID& community);
  // The members of all groups linked to the community.
  Result<std::vector<types::JID>> GetLinkedGroupsParticipants(const Context& ctx, const types::JID& community);

  // What a send to a group needs of it.
  struct groupMetaCache {
    types::AddressingMode AddressingMode;
    bool CommunityAnnouncementGroup = false;
    std::vector<types::JID> Members;
  };
  // One group notification ("w:gp2") as an event (JoinedGroup or events::GroupInfo), with the
  // addresses it revealed; the group cache is already current when it returns.
  struct GroupNotification {
    Event event;
    std::vector<store::LIDMapping> lidPairs;
    std::vector<store::RedactedPhoneEntry> redactedPhones;
  };
  // Extras of one user-sync query (at most one per call).
  struct UsyncQueryExtras {
    std::vector<types::BotListInfo> BotListInfo;
    bool IncludePrivacyToken = false;
  };
  // One user's cached device list and its hash.
  struct deviceCache {
    std::vector<types::JID> devices;
    std::string dhash;
  };
  // Privacy settings. Values and names pass unchanged: which value a category accepts is the
  // service's matter, and a refusal comes back as the request's error.
  // The cached settings unless ignoreCache, else one query whose answer replaces the cache.
  Result<types::PrivacySettings> TryFetchPrivacySettings(const Context& ctx, bool ignoreCache);
  // The cached or fetched settings; empty (and logged) on failure and for Messenger clients.
  types::PrivacySettings GetPrivacySettings(const Context& ctx);
  // Changes one category and returns the settings as now cached.
  Result<types::PrivacySettings> SetPrivacySetting(const Context& ctx, const types::PrivacySettingType& name,
                                                   const types::PrivacySetting& value);
  // The disappearing timer of new chats, sent in whole seconds.
  Result<void> SetDefaultDisappearingTimer(const Context& ctx, util::Duration timer);
  // Channels (newsletters) over the GraphQL interface. An answer may carry data and errors
  // together: the info and list operations return what decoded beside the error.
  struct MexAnswer {
    boost::json::value Data;  // null when the answer had none
    std::optional<Error> Err;
  };
  std::pair<std::optional<types::NewsletterMetadata>, std::optional<Error>> GetNewsletterInfo(const Context& ctx,
                                                                                              const types::JID& jid);
  // key: an invite code or a whole channel link.
  std::pair<std::optional<types::NewsletterMetadata>, std::optional<Error>> GetNewsletterInfoWithInvite(
      const Context& ctx, const std::string& key);
  std::pair<std::vector<types::NewsletterMetadata>, std::optional<Error>> GetSubscribedNewsletters(const Context& ctx);
  // None when the answer named no channel.
  Result<std::optional<types::NewsletterMetadata>> CreateNewsletter(const Context& ctx,
                                                                    const CreateNewsletterParams& params);
  Result<void> NewsletterToggleMute(const Context& ctx, const types::JID& jid, bool mute);
  Result<void> FollowNewsletter(const Context& ctx, const types::JID& jid);
  Result<void> UnfollowNewsletter(const Context& ctx, const types::JID& jid);
  Result<void> AcceptTOSNotice(const Context& ctx, const std::string& noticeID, const std::string& stage);

  // Channel messages, addressed by server message id. The live-update subscription lasts
  // the returned time (zero when the answer did not say).
  Result<util::Duration> NewsletterSubscribeLiveUpdates(const Context& ctx, const types::JID& jid);
  // Waits for the service's acknowledgement, or for the connection to end, or for ctx.
  Result<void> NewsletterMarkViewed(const Context& ctx, const types::JID& jid,
                                    const std::vector<std::int64_t>& serverIDs);
  // An empty reaction takes the account's reaction back.
  Result<void> NewsletterSendReaction(const Context& ctx, const types::JID& jid, std::int64_t serverID,
                                      const std::string& reaction, const std::string& messageID);
  Result<std::vector<types::NewsletterMessage>> GetNewsletterMessages(
      const Context& ctx, const types::JID& jid, const std::optional<GetNewsletterMessagesParams>& params);
  Result<std::vector<types::NewsletterMessage>> GetNewsletterMessageUpdates(
      const Context& ctx, const types::JID& jid, const std::optional<GetNewsletterUpdatesParams>& params);
  // The bots offered to the account, and the profiles of some of them (each asked under the
  // persona id of its last entry with the same user).
  Result<std::vector<types::BotListInfo>> GetBotListV2(const Context& ctx);
  Result<std::vector<types::BotProfileInfo>> GetBotProfiles(const Context& ctx,
                                                            const std::vector<types::BotListInfo>& botInfo);

  // Where a profile picture is: none without error when the held one is current; the record
  // with attribute errors beside it when the answer left some out.
  std::pair<std::optional<types::ProfilePictureInfo>, std::optional<Error>> GetProfilePictureInfo(
      const Context& ctx, const types::JID& jid, const std::optional<GetProfilePictureParams>& params);

  // Shared links, the about text and the block list. A resolver returns its record also when
  // the answer left required attributes out, with their errors beside it.
  std::pair<types::BusinessMessageLinkTarget, std::optional<Error>> ResolveBusinessMessageLink(const Context& ctx,
                                                                                               const std::string& code);
  std::pair<types::ContactQRLinkTarget, std::optional<Error>> ResolveContactQRLink(const Context& ctx,
                                                                                   const std::string& code);
  // The account's own contact link code (a new one with revoke).
  std::pair<std::string, std::optional<Error>> GetContactQRLink(const Context& ctx, bool revoke);
  Result<void> SetStatusMessage(const Context& ctx, const std::string& msg);
  Result<types::Blocklist> GetBlocklist(const Context& ctx);
  // The whole list as the service states it after the change; the action goes unchecked.
  Result<types::Blocklist> UpdateBlocklist(const Context& ctx, const types::JID& jid,
                                           const types::events::BlocklistChangeAction& action);

  // ---- end of account queries ----

  // ---- Message reception: public operations ------------------------------------------------
  // Read (or, with one extra type, played/other) receipts for messages of one chat; sender
  // names the author in groups.
  Result<void> MarkRead(const Context& ctx, const std::vector<std::string>& ids, types::Time timestamp,
                        const types::JID& chat, const types::JID& sender,
                        const std::vector<types::ReceiptType>& receiptTypeExtra = {});
  // Forces delivery receipts to count as active (true) or resets them to inactive (false).
  void SetForceActiveDeliveryReceipts(bool active);
  // At most n retry receipts are answered at once (the others wait); n <= 0 lifts the limit.
  void SetMaxParallelRetryReceiptHandling(int n);
  // The receipt that tells the server a protocol message from an own device was taken in.
  Result<void> SendProtocolMessageReceipt(const Context& ctx, const std::string& id, const types::ReceiptType& msgType);
  // Opening and building the modifications (votes, reactions, comments, edits) of a message
  // that carries a message secret.
  Result<std::shared_ptr<WAWebProtobufsE2E::PollVoteMessage>> DecryptPollVote(const Context& ctx,
                                                                              const types::events::Message& vote);
  Result<std::shared_ptr<WAWebProtobufsE2E::ReactionMessage>> DecryptReaction(const Context& ctx,
                                                                              const types::events::Message& reaction);
  Result<std::shared_ptr<WAWebProtobufsE2E::Message>> DecryptComment(const Context& ctx,
                                                                     const types::events::Message& comment);
  Result<std::shared_ptr<WAWebProtobufsE2E::Message>> DecryptSecretEncryptedMessage(const Context& ctx,
                                                                                    const types::events::Message& evt);
  Result<std::shared_ptr<WAWebProtobufsE2E::PollUpdateMessage>> EncryptPollVote(
      const Context& ctx, const types::MessageInfo& pollInfo, const WAWebProtobufsE2E::PollVoteMessage& vote);
  Result<std::shared_ptr<WAWebProtobufsE2E::EncReactionMessage>> EncryptReaction(
      const Context& ctx, const types::MessageInfo& rootMsgInfo, const WAWebProtobufsE2E::ReactionMessage& reaction);
  Result<std::shared_ptr<WAWebProtobufsE2E::Message>> EncryptComment(const Context& ctx,
                                                                     const types::MessageInfo& rootMsgInfo,
                                                                     const WAWebProtobufsE2E::Message& comment);
  Result<std::shared_ptr<WAWebProtobufsE2E::Message>> BuildPollVote(const Context& ctx,
                                                                    const types::MessageInfo& pollInfo,
                                                                    const std::vector<std::string>& optionNames);
  std::shared_ptr<WAWebProtobufsE2E::Message> BuildPollCreation(const std::string& name,
                                                                const std::vector<std::string>& optionNames,
                                                                int selectableOptionCount);

  // ---- end of message reception: public operations ------------------------------------------

  // ---- Message sending ---------------------------------------------------------------------
  // The response comes back on failure too, filled as far as the send got. The message is
  // changed in place (message secret) and must not be shared with a concurrent send.
  using SendOutcome = std::pair<SendResponse, std::optional<Error>>;
  SendOutcome SendMessage(const Context& ctx, types::JID to, WAWebProtobufsE2E::Message& message,
                          const std::vector<SendRequestExtra>& extra = {});
  // A protocol message to the account's own phone.
  SendOutcome SendPeerMessage(const Context& ctx, WAWebProtobufsE2E::Message& message);
  // A ConsumerApplication or Armadillo message in the version-3 format, to a user ("msgr" too)
  // or a group. metadata may be null; the new franking key is written into it.
  SendOutcome SendFBMessage(const Context& ctx, types::JID to, const armadillo::RealMessageApplicationSub& message,
                            WAMsgApplication::MessageApplication_Metadata* metadata,
                            const std::vector<SendRequestExtra>& extra = {});
  std::string GenerateMessageID() const;
  // Messages that refer to another message; an empty sender names an own message.
  std::shared_ptr<WACommon::MessageKey> BuildMessageKey(const types::JID& chat, const types::JID& sender,
                                                        const std::string& id) const;
  std::shared_ptr<WAWebProtobufsE2E::Message> BuildRevoke(const types::JID& chat, const types::JID& sender,
                                                          const std::string& id) const;
  std::shared_ptr<WAWebProtobufsE2E::Message> BuildReaction(const types::JID& chat, const types::JID& sender,
                                                            const std::string& id, const std::string& reaction) const;
  std::shared_ptr<WAWebProtobufsE2E::Message> BuildUnavailableMessageRequest(const types::JID& chat,
                                                                             const types::JID& sender,
                                                                             const std::string& id) const;
  std::shared_ptr<WAWebProtobufsE2E::Message> BuildHistorySyncRequest(const types::MessageInfo& lastKnown,
                                                                      int count) const;
  std::shared_ptr<WAWebProtobufsE2E::Message> BuildEdit(const types::JID& chat, const std::string& id,
                                                        const WAWebProtobufsE2E::Message& newContent) const;
  SendOutcome RevokeMessage(const Context& ctx, const types::JID& chat, const std::string& id);
  Result<void> SetDisappearingTimer(const Context& ctx, const types::JID& chat, util::Duration timer,
                                    types::Time settingTS);
  // The account's status privacy lists, the default one first.
  Result<std::vector<types::StatusPrivacy>> GetStatusPrivacy(const Context& ctx);

  // ---- end of message sending ------------------------------------------------------------------
  // ---- Media -----------------------------------------------------------------------------------
  // Downloads hand out only verified plaintext: any failed check (also a plaintext hash that
  // does not match) is an error without data, and a file download that fails leaves its
  // destination empty. Uploads encrypt under a fresh media key (newsletters: plain).
  Result<util::Bytes> Download(const Context& ctx, const DownloadableMessage& msg);
  Result<util::Bytes> Download(const Context& ctx, const google::protobuf::Message& msg);
  // The first of image, video, audio, document and sticker that the message holds.
  Result<util::Bytes> DownloadAny(const Context& ctx, const WAWebProtobufsE2E::Message* msg);
  Result<util::Bytes> DownloadThumbnail(const Context& ctx, const google::protobuf::Message& msg);
  // integral: the Integral of a version-3 media transport (nullptr: nothing to read).
  Result<util::Bytes> DownloadFB(const Context& ctx, const google::protobuf::Message* integral,
                                 const MediaType& mediaType);
  // Fetches a path as plain data, unchecked.
  Result<util::Bytes> DownloadMediaWithOnlyPath(const Context& ctx, const std::string& directPath);
  Result<util::Bytes> DownloadMediaWithPath(const Context& ctx, const std::string& directPath,
                                            const std::optional<util::Bytes>& encFileHash,
                                            const std::optional<util::Bytes>& fileHash,
                                            const std::optional<util::Bytes>& mediaKey, const MediaType& mediaType,
                                            std::string mmsType, bool allowNoHash);
  // The metadata of a sticker pack, read from the sticker-pack host.
  Result<types::StickerPack> FetchStickerPack(const Context& ctx, const std::string& packID);
  // The twins that write into file, holding one piece of the file in memory at a time.
  Result<void> DownloadToFile(const Context& ctx, const DownloadableMessage& msg, DownloadFile& file);
  Result<void> DownloadToFile(const Context& ctx, const google::protobuf::Message& msg, DownloadFile& file);
  Result<void> DownloadFBToFile(const Context& ctx, const google::protobuf::Message* integral,
                                const MediaType& mediaType, DownloadFile& file);
  Result<void> DownloadMediaWithOnlyPathToFile(const Context& ctx, const std::string& directPath, DownloadFile& file);
  Result<void> DownloadMediaWithPathToFile(const Context& ctx, const std::string& directPath,
                                           const std::optional<util::Bytes>& encFileHash,
                                           const std::optional<util::Bytes>& fileHash,
                                           const std::optional<util::Bytes>& mediaKey, const MediaType& mediaType,
                                           std::string mmsType, bool allowNoHash, DownloadFile& file);

  Result<UploadResponse> Upload(const Context& ctx, util::ByteView plaintext, const MediaType& mediaType);
  // Encrypts through a temporary file (tempFile, empty, or a new one removed afterwards).
  Result<UploadResponse> UploadReader(const Context& ctx, util::cbcutil::Reader& plaintext, DownloadFile* tempFile,
                                      const MediaType& mediaType);
  Result<UploadResponse> UploadNewsletter(const Context& ctx, util::ByteView data, const MediaType& mediaType);
  // data is read once for its hash, then from its start again for the upload.
  Result<UploadResponse> UploadNewsletterReader(const Context& ctx, DownloadFile& data, const MediaType& mediaType);
  Result<void> DeleteMedia(const Context& ctx, const MediaType& mediaType, const std::string& directPath,
                           util::ByteView encFileHash, const std::string& encHandle);
  // Asks for the media of a received message to be uploaded again; the answer arrives as a
  // MediaRetry event.
  Result<void> SendMediaRetryReceipt(const Context& ctx, const types::MessageInfo& message, util::ByteView mediaKey);
  // ---- end of media ----------------------------------------------------------------------------
  // ---- history sync ---------------------------------------------------------------------------
  // Fetches (or takes inline), inflates and decodes one chunk of history and stores its side
  // data: before returning with synchronousStorage, otherwise in the background.
  Result<std::shared_ptr<WAWebProtobufsHistorySync::HistorySync>> DownloadHistorySync(
      const Context& ctx, const WAWebProtobufsE2E::HistorySyncNotification& notif, bool synchronousStorage);
  // Reports a history blob back to the phone as one the server failed to serve.
  Result<void> SendHistorySyncServerErrorReceipt(const Context& ctx, const std::string& msgID, util::ByteView mediaKey);
  // ---- end of history sync --------------------------------------------------------------------
  // ---- app state ------------------------------------------------------------------------------
  // Syncs one collection and dispatches its events.
  Result<void> FetchAppState(const Context& ctx, const std::string& name, bool fullSync, bool onlyIfNotSynced);
  // Sends one change; a conflict is answered by a sync and one more attempt.
  Result<void> SendAppState(const Context& ctx, appstate::PatchInfo patch);
  // Sets the account's own push name: sent as its app-state setting (errors as SendAppState,
  // ErrFetchAfterSend included), taken by the device record at once, and reported by one
  // PushNameSetting event, also when the sync after the send was a full one.
  Result<void> SetPushName(const Context& ctx, const std::string& name);
  Result<void> MarkNotDirty(const Context& ctx, const std::string& cleanType, types::Time ts);
  // ---- end of app state -----------------------------------------------------------------------

 private:
  Client(std::shared_ptr<store::Device> device, util::log::LoggerPtr log, Environment env);

  // The HTTP settings each kind of connection uses, the clock every wait runs on and where
  // the service is.
  socket::HTTPClient mediaHTTP() const;
  socket::HTTPClient websocketHTTP() const;
  socket::HTTPClient preLoginHTTP() const;
  util::Clock& clock() const { return *env_.Clock; }
  const Environment& environment() const { return env_; }

  // Requests.
  Result<NodePtr> sendIQ(const Context& ctx, InfoQuery query);
  Result<void> sendNode(const Context& ctx, const binary::Node& node);
  Result<util::Bytes> sendNodeAndGetData(const Context& ctx, const binary::Node& node);
  // Queues the node's frame in its turn without waiting for the write; failed (which must
  // not send on the socket: it may run under the socket's write lock or on the I/O runtime)
  // is told when the node could not be queued or written.
  void queueNode(const Context& ctx, const binary::Node& node, std::function<void(const util::Error&)> failed);
  // An acknowledgement or receipt: queued (see queueNode), or with SynchronousAck written
  // before this returns.
  void sendReply(const Context& ctx, const binary::Node& node, std::function<void(const util::Error&)> failed);

  // Events. dispatchEvent is true when a handler refused the event (returned false).
  bool dispatchEvent(const Event& evt);
  std::string getUnifiedSessionID() const;
  void sendUnifiedSession();

  // Pre-keys.
  Result<int> getServerPreKeyCount(const Context& ctx);
  void uploadPreKeys(const Context& ctx, bool initialUpload);
  Result<std::map<types::JID, PreKeyResp>> fetchPreKeys(const Context& ctx, const std::vector<types::JID>& users);
  std::map<types::JID, std::optional<PreKeyBundle>> fetchPreKeysNoError(const Context& ctx,
                                                                        const std::vector<types::JID>& users);

  void dispatchEventAsync(Event evt);
  // Dispatches behind the events already started and waits until the handlers are done.
  void dispatchEventInOrder(Event evt);

  // Connection events.
  void handleConnectSuccess(const Context& ctx, const NodePtr& node);
  void handleConnectFailure(const Context& ctx, const NodePtr& node);
  void handleStreamError(const Context& ctx, const NodePtr& node);
  void handleIB(const Context& ctx, const NodePtr& node);
  void handleIQ(const Context& ctx, const NodePtr& node);
  void connectSuccessTask(const Context& ctx);

  // Device linking and the notifications it waits for (parlo/pairing.h); the notification
  // handlers forward to linking_.
  friend class Linking;
  friend class qrChannel;
  std::unique_ptr<Linking> linking_;
  void tryHandleCodePairNotification(const Context& ctx, const NodePtr& node);
  void handlePasskeyNotification(const Context& ctx, const NodePtr& node);
  void tryHandlePasskeyContinuationNotification(const Context& ctx, const NodePtr& node);
  void handleNotification(const Context& ctx, const NodePtr& node);
  // Notification handlers by type, and the other nodes that are not messages.
  void handlePictureNotification(const Context& ctx, const NodePtr& node);
  void handleStatusNotification(const Context& ctx, const NodePtr& node);
  void handleAccountSyncNotification(const Context& ctx, const NodePtr& node);
  void handleBlocklist(const Context& ctx, const binary::Node& node);
  void handleEncryptNotification(const Context& ctx, const NodePtr& node);
  void handleDeviceNotification(const Context& ctx, const NodePtr& node);
  void handleFBDeviceNotification(const Context& ctx, const NodePtr& node);
  void handleOwnDevicesNotification(const Context& ctx, const binary::Node& node, const types::JID& from);
  void handlePrivacyTokenNotification(const Context& ctx, const NodePtr& node);
  void handleNewsletterNotification(const Context& ctx, const NodePtr& node);
  void handleMexNotification(const Context& ctx, const NodePtr& node);
  void handlePresence(const Context& ctx, const NodePtr& node);
  void handleChatState(const Context& ctx, const NodePtr& node);
  void handleCallEvent(const Context& ctx, const NodePtr& node);
  // Acknowledgements: at once in the background, or (SynchronousAck) by the returned function
  // after handling, unless it is told a handler failed.
  std::function<void(bool cancelled)> maybeDeferredAck(const Context& ctx, const NodePtr& node);
  void sendAck(const Context& ctx, const binary::Node& node, int errorCode);

  // ---- Message reception ---------------------------------------------------------------------
  // Decryption, receipts and the retry protocol (parlo/reception.h).
  friend class Receiver;
  std::unique_ptr<Receiver> receiver_;
  // The handler queue's entries for message and receipt nodes; they forward to receiver_.
  void handleEncryptedMessage(const Context& ctx, const NodePtr& node);
  void handleReceipt(const Context& ctx, const NodePtr& node);
  // The address parser of incoming stanzas, with the own addresses of this client.
  Result<types::MessageSource> parseMessageSource(const binary::Node& node, bool requireParticipant) const;
  Result<types::MessageInfo> parseMessageInfo(const binary::Node& node) const;
  // Session-store steps that decryption and sending share.
  void migrateSessionStore(const Context& ctx, const types::JID& pn, const types::JID& lid);
  Result<void> clearUntrustedIdentity(const Context& ctx, const types::JID& target);
  // What is done with decrypted content: protocol messages, message secrets, app-state keys
  // and history sync.
  bool handleDecryptedMessage(const Context& ctx, const types::MessageInfo& info,
                              const std::shared_ptr<WAWebProtobufsE2E::Message>& msg, int64_t retryCount);
  bool processProtocolParts(const Context& ctx, const types::MessageInfo& info, const WAWebProtobufsE2E::Message& msg);
  void storeMessageSecret(const Context& ctx, const types::MessageInfo& info, const WAWebProtobufsE2E::Message& msg);
  void handleSenderKeyDistributionMessage(const Context& ctx, const types::JID& chat, const types::JID& from,
                                          const std::string& axolotlSKDM);
  bool handleProtocolMessage(const Context& ctx, const types::MessageInfo& info, const WAWebProtobufsE2E::Message& msg);
  bool handlePlaceholderResendResponse(const WAWebProtobufsE2E::PeerDataOperationRequestResponseMessage& msg);
  void handleAppStateSyncKeyShare(const Context& ctx, const WAWebProtobufsE2E::AppStateSyncKeyShare& keys);
  void storeLIDSyncMessage(const Context& ctx, const std::string& payload);
  bool handleAppStateRecovery(const Context& ctx,
                              const WAWebProtobufsE2E::PeerDataOperationRequestResponseMessage& resp);
  Result<void> fetchAppStateAfterKeyShare(const Context& ctx, const std::string& name, bool onlyIfNotSynced);
  // History sync: one worker per client takes the queued notifications in order.
  using HistorySyncQueue = util::Channel<std::shared_ptr<WAWebProtobufsE2E::HistorySyncNotification>>;
  void enqueueHistorySyncNotification(const Context& ctx, const WAWebProtobufsE2E::HistorySyncNotification& notif);
  void startHistorySyncWorker();
  static void handleHistorySyncNotificationLoop(const std::weak_ptr<Client>& weak, HistorySyncQueue queue);
  void storeHistorySync(const Context& ctx, const WAWebProtobufsHistorySync::HistorySync& record);
  void storeHistoricalMessageSecrets(const Context& ctx, const WAWebProtobufsHistorySync::HistorySync& record);
  void storeHistoricalPNLIDMappings(const Context& ctx, const WAWebProtobufsHistorySync::HistorySync& record);
  void storeGlobalSettings(const Context& ctx, const WAWebProtobufsHistorySync::GlobalSettings& settings);
  HistorySyncQueue historySyncNotifications_{32};
  std::atomic<bool> historySyncHandlerStarted_{false};
  bool handleDecryptedArmadillo(const Context& ctx, const types::MessageInfo& info, const util::Bytes& plaintext,
                                int64_t retryCount, bool& protobufFailed);
  // Message secrets.
  Result<util::Bytes> decryptMsgSecret(const Context& ctx, const types::events::Message& msg, std::string_view useCase,
                                       util::ByteView iv, util::ByteView payload,
                                       const WACommon::MessageKey& origMsgKey);
  Result<std::pair<util::Bytes, util::Bytes>> encryptMsgSecret(const Context& ctx, const types::JID& ownID,
                                                               const types::JID& chat, const types::JID& origSender,
                                                               const std::string& origMsgID, std::string_view useCase,
                                                               util::ByteView plaintext);
  Result<util::Bytes> decryptBotMessage(const Context& ctx, util::ByteView messageSecret, util::ByteView iv,
                                        util::ByteView payload, const std::string& messageID,
                                        const types::JID& targetSenderJID, const types::MessageInfo& info);
  // App state.
  Result<std::vector<Event>> fetchAppState(const Context& ctx, const std::string& name, bool fullSync,
                                           bool onlyIfNotSynced);
  // The same, leaving in events what was applied also when a later batch fails.
  Result<void> fetchAppState(const Context& ctx, const std::string& name, bool fullSync, bool onlyIfNotSynced,
                             std::vector<Event>& events);
  Result<appstate::PatchList> fetchAppStatePatches(const Context& ctx, const std::string& name, uint64_t fromVersion,
                                                   bool snapshot);
  Result<appstate::HashState> applyAppStatePatches(const Context& ctx, const std::string& name,
                                                   const appstate::HashState& state, const appstate::PatchList& patches,
                                                   bool fullSync, std::vector<Event>* events);
  // The same, leaving in reached the state after the last patch stored, also on a failure.
  Result<void> applyAppStatePatches(const Context& ctx, const std::string& name, const appstate::HashState& state,
                                    const appstate::PatchList& patches, bool fullSync, std::vector<Event>* events,
                                    appstate::HashState& reached);
  void requestMissingAppStateKeys(const Context& ctx, const appstate::PatchList& patches);
  // Recovery of a collection whose patches fail verification: the phone is asked for its
  // snapshot and, when none comes in time, the collection is synced again from version 0.
  void recoverAppState(const std::string& name);
  void appStateRecoveryTimedOut(const std::string& name, const std::string& requestID);
  void appStateRecovered(const std::string& name);
  void requestAppStateKeys(const Context& ctx, const std::vector<util::Bytes>& keyIDs);
  Result<void> sendAppStateKeyRequest(const Context& ctx, const WAWebProtobufsE2E::Message& msg);
  Result<void> collectEventsToDispatch(const Context& ctx, const std::string& name,
                                       const std::vector<appstate::Mutation>& mutations, bool fullSync,
                                       std::vector<Event>* events);
  std::optional<Event> dispatchAppState(const Context& ctx, const std::string& name, const appstate::Mutation& mutation,
                                        bool fullSync);
  // What became of an accepted change: the collection version it was sent against, and the
  // events of the sync after it, which the caller then dispatches.
  struct SentAppState {
    uint64_t baseVersion = 0;
    std::vector<Event> synced;
  };
  Result<void> sendAppState(const Context& ctx, appstate::PatchInfo patch, bool allowRetry,
                            SentAppState* sent = nullptr);
  void handleAppStateNotification(const Context& ctx, const NodePtr& node);
  // How blobs held outside an app-state answer are fetched.
  std::function<Result<util::Bytes>(const Context&, const WAServerSync::ExternalBlobReference&)> appStateDownload();
  void dispatchEventsInBackground(std::vector<Event> events);
  std::shared_ptr<appstate::Processor> appStateProc_;
  // One collection sync, recovery or send conflict at a time.
  std::mutex appStateSyncLock_;
  // App-state keys this device asked its phone for: lower-case hex key ID to request time.
  std::shared_mutex appStateKeyRequestsLock_;
  std::map<std::string, util::WallTime> appStateKeyRequests_;
  // Collections being recovered. State below is protected by appStateRecoveryLock_, which is
  // never held while sending or syncing.
  struct appStateRecovery {
    int attempts = 0;       // requests sent since the collection last synced
    std::string requestID;  // of the request that waits for its answer
    util::Timer fallback;   // the re-sync from version 0 when no answer comes
  };
  std::mutex appStateRecoveryLock_;
  std::map<std::string, appStateRecovery> appStateRecoveries_;
  // ---- end of message reception ---------------------------------------------------------------

  // ---- Message sending: the send lock, the recent sends and the private steps of a send ----
  friend class Sender;
  std::unique_ptr<Sender> sender_;
  // ---- end of message sending ------------------------------------------------------------------

  void updateServerTimeOffset(int64_t serverUnix);

  Environment env_;
  util::log::LoggerPtr recvLog_;
  util::log::LoggerPtr sendLog_;

  // The connection (parlo/connection.h) and its state read without a lock from any task.
  friend class Connection;
  std::unique_ptr<Connection> conn_;
  std::atomic<bool> isLoggedIn_{false};
  std::atomic<bool> paired_{false};

  // httpMu_ guards the three HTTP settings below; readers take copies.
  mutable std::mutex httpMu_;
  socket::HTTPClient mediaHTTP_;
  socket::HTTPClient websocketHTTP_;
  socket::HTTPClient preLoginHTTP_;

  // One upload at a time; guards the time of the last one.
  std::mutex uploadPreKeysLock_;
  std::optional<util::TimePoint> lastPreKeyUpload_;

  struct WrappedEventHandler {
    EventHandlerWithSuccessStatus fn;
    uint32_t id;
  };
  // eventHandlersLock_ guards eventHandlers_: shared while dispatching, exclusive to change them.
  mutable std::shared_mutex eventHandlersLock_;
  std::vector<WrappedEventHandler> eventHandlers_;
  // Connection events reach the handlers in the order they happened.
  std::unique_ptr<util::SerialQueue> eventQueue_;

  // Read and written without a lock.
  std::atomic<int64_t> serverTimeOffset_{0};

  // ---- Account queries: their private steps, caches and locks ----
  // The one path of every request in the group namespace.
  Result<NodePtr> sendGroupIQ(const Context& ctx, InfoQueryType type, const types::JID& jid, binary::Node content);
  // lockParticipantCache is false only for a caller that holds groupCacheLock_.
  Result<types::GroupInfo> getGroupInfo(const Context& ctx, const types::JID& jid, bool lockParticipantCache);
  // Every field the node carries; errors of the group's own attributes come back beside it.
  std::pair<types::GroupInfo, std::optional<Error>> parseGroupNode(const binary::Node& node) const;
  Result<GroupNotification> parseGroupNotification(const binary::Node& node);
  Result<GroupNotification> parseGroupCreate(const binary::Node& node, const binary::Node& create);
  Result<std::pair<types::events::GroupInfo, std::vector<store::LIDMapping>>> parseGroupChange(
      const binary::Node& node) const;
  // The answer's "list" element (sharing the answer's lifetime).
  Result<std::shared_ptr<const binary::Node>> usync(const Context& ctx, const std::vector<types::JID>& jids,
                                                    std::string_view mode, std::string_view context,
                                                    std::vector<binary::Node> query,
                                                    const std::vector<UsyncQueryExtras>& extra = {});
  // Call only with userDevicesCacheLock_ held.
  Result<std::vector<types::JID>> getFBIDDevices(const Context& ctx, const std::vector<types::JID>& jids);
  Result<std::shared_ptr<const binary::Node>> getFBIDDevicesInternal(const Context& ctx,
                                                                     const std::vector<types::JID>& jids);

  // The valid privacy token a contact issued to this account, or none.
  Result<std::optional<util::Bytes>> ensureTCToken(const Context& ctx, const types::JID& jid);
  types::JID resolveTCTokenStorageLID(const Context& ctx, const types::JID& jid);

  Result<types::BusinessProfile> parseBusinessProfile(const binary::Node& node) const;

  // Names seen on incoming messages and in history sync; failures are logged.
  void updatePushName(const Context& ctx, const types::JID& user, const types::JID& userAlt,
                      const std::optional<types::MessageInfo>& info, const std::string& name);
  void updateBusinessName(const Context& ctx, const types::JID& user, const types::JID& userAlt,
                          const std::optional<types::MessageInfo>& info, const std::string& name);
  void handleHistoricalPushNames(const Context& ctx, const std::vector<WAWebProtobufsHistorySync::Pushname>& names);
  // Applies the node's known categories to settings; the event flags the categories applied.
  types::events::PrivacySettings parsePrivacySettings(const binary::Node& privacyNode,
                                                      types::PrivacySettings& settings) const;
  void handlePrivacySettingsNotification(const Context& ctx, const binary::Node& privacyNode);
  MexAnswer sendMexIQ(const Context& ctx, std::string_view queryID, boost::json::value variables);
  std::pair<std::optional<types::NewsletterMetadata>, std::optional<Error>> getNewsletterInfo(const Context& ctx,
                                                                                              boost::json::object input,
                                                                                              bool fetchViewerMeta);
  // The "message" children of node, in order; content that does not decode is left out of
  // its record, which is kept.
  std::vector<types::NewsletterMessage> parseNewsletterMessages(const binary::Node& node) const;
  // Children without a JID "jid" are left out (and logged).
  types::Blocklist parseBlocklist(const binary::Node& node) const;
  // The group, device-list, privacy and privacy-token caches with their locks.
  friend class AccountCaches;
  std::unique_ptr<AccountCaches> caches_;
  // True when an event handler refused the change, so that it is not acknowledged.
  bool handleGroupNotification(const Context& ctx, const NodePtr& node);
  Result<std::pair<types::GroupInfo, std::pair<std::vector<store::LIDMapping>, std::vector<store::RedactedPhoneEntry>>>>
  fetchGroupInfo(const Context& ctx, const types::JID& jid, bool lockParticipantCache);
  void storeGroupMemberAddresses(const Context& ctx, const types::JID& jid, const std::vector<store::LIDMapping>& pairs,
                                 const std::vector<store::RedactedPhoneEntry>& phones);
  void storeNameChange(const Context& ctx, bool business, const types::JID& user, const types::JID& userAlt,
                       const std::optional<types::MessageInfo>& info, const std::string& name);
  // ---- end of account queries ----

  // ---- Media: the cached connection, the transfers' connections and their private steps ----
  void handleMediaRetryNotification(const Context& ctx, const NodePtr& node);
  friend class MediaTransfers;
  std::unique_ptr<MediaTransfers> media_;
  // ---- end of media ----

  friend class DangerousInternalClient;
  Result<NodePtr> linkQuery(const Context& ctx, InfoQueryType type, binary::Node qr, const ErrorCode* notFound);
  bool shouldIncludeReportingToken(const WAWebProtobufsE2E::Message& message) const;
  // The record built so far comes back in out also when an attribute fails.
  static Result<types::MsgBotInfo> parseMsgBotInfo(const binary::Node& child, types::MsgBotInfo& out);
  static Result<types::MsgMetaInfo> parseMsgMetaInfo(const binary::Node& child, types::MsgMetaInfo& out);
  // Splits the contact records off for the one bulk write of a full sync.
  static std::pair<std::vector<const appstate::Mutation*>, std::vector<store::ContactEntry>> filterContacts(
      const std::vector<appstate::Mutation>& mutations);
};

// Pre-key node codecs.
binary::Node preKeyToNode(const util::keys::PreKey& key);
std::vector<binary::Node> preKeysToNodes(const std::vector<util::keys::PreKey>& keys);
Result<PreKeyBundle> nodeToPreKeyBundle(std::uint32_t deviceID, const binary::Node& node);
Result<util::keys::PreKey> nodeToPreKey(const binary::Node& node);

// ---- Account queries: plain parsers and helpers ----
// A participant node read through the caller's attribute reader.
types::GroupParticipant parseParticipant(binary::AttrUtility& ag, const binary::Node& node);
std::pair<types::GroupLinkTarget, std::optional<Error>> parseGroupLinkTargetNode(const binary::Node& node);
std::pair<std::vector<types::JID>, std::vector<store::LIDMapping>> parseParticipantList(const binary::Node& node);
// The devices of one user's "devices" element in a user-sync answer.
std::vector<types::JID> parseDeviceList(const types::JID& user, const binary::Node& node);
Client::deviceCache parseFBDeviceList(const types::JID& user, const binary::Node& node);
// "2:" and the unpadded Base64 of the first 6 bytes of the SHA-256 of the sorted device texts.
std::string participantListHashV2(const std::vector<types::JID>& devices);
// The GraphQL query id to send: the web id, or for a native client the id it knows.
std::string convertQueryID(const Client& client, std::string_view queryID);
// The code of a pasted link: after the first matching prefix, cut before a "?" that does
// not start the rest; text that matches no prefix unchanged.
std::string stripURLPrefix(std::string_view link, std::initializer_list<std::string_view> prefixes);
Result<std::optional<types::VerifiedName>> parseVerifiedName(const binary::Node& business);
Result<std::optional<types::VerifiedName>> parseVerifiedNameContent(const binary::Node& verifiedName);
// ---- end of account queries ----

}  // namespace parlo
