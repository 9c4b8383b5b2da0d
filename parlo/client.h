#pragma once

// The client: one linked companion device talking to the service over one connection at a
// time. Every operation of the library is a method of it.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "parlo/binary/node.h"
#include "parlo/client_fwd.h"
#include "parlo/client_options.h"
#include "parlo/client_types.h"
#include "parlo/errors.h"
#include "parlo/http/http_client.h"
#include "parlo/media_types.h"
#include "parlo/send_types.h"
#include "parlo/socket/websocket.h"
#include "parlo/store/device.h"
#include "parlo/types/events/presence.h"
#include "parlo/types/graphql.h"
#include "parlo/types/group.h"
#include "parlo/types/jid.h"
#include "parlo/types/message.h"
#include "parlo/types/newsletter.h"
#include "parlo/types/sticker_pack.h"
#include "parlo/types/user.h"
#include "parlo/util/clock.h"
#include "parlo/util/context.h"
#include "parlo/util/log/log.h"
#include "parlo/util/mutex.h"

namespace parlo {

using util::Context;
using util::Result;
using NodePtr = std::shared_ptr<binary::Node>;

class DangerousInternalClient;
class ClientCore;
struct ClientParts;
class AccountCaches;
class AccountQueries;
class AppStateSync;
class Connection;
class HistoryWorker;
class Linking;
class MediaTransfers;
class Notifications;
class PreKeys;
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
  // ConnectContext without a waiting thread: done gets what ConnectContext would return, on a
  // task of the pool. A Disconnect while it is under way ends it with ErrConnectInterrupted; a
  // second connect meanwhile starts once it ended.
  void ConnectContextAsync(const Context& ctx, std::function<void(Result<void>)> done);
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
  // The group's current state from the service (never from the cache).
  Result<types::GroupInfo> GetGroupInfo(const Context& ctx, const types::JID& jid);
  // Which phone numbers have accounts, in the answer's order.
  Result<std::vector<types::IsOnWhatsAppResponse>> IsOnWhatsApp(const Context& ctx,
                                                                const std::vector<std::string>& phones);
  // About text, picture id, devices, verified name and LID of users.
  Result<std::map<types::JID, types::UserInfo>> GetUserInfo(const Context& ctx, const std::vector<types::JID>& jids);
  // The device addresses of users; never call it while holding the device cache lock.
  Result<std::vector<types::JID>> GetUserDevices(const Context& ctx, const std::vector<types::JID>& jids);
  Result<std::vector<types::JID>> GetUserDevicesContext(const Context& ctx, const std::vector<types::JID>& jids);
  Result<types::BusinessProfile> GetBusinessProfile(const Context& ctx, const types::JID& jid);

  // ---- Group changes: each one request of the group namespace, errors of the exchange unchanged ----
  // The new group's state as answered, with its attributes' errors; the cache is not filled.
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

  // ---- Ways into a group: named refusals, the group cache untouched (group_invites.cpp) ----
  // The group's invite link; reset revokes the current one and returns its successor.
  Result<std::string> GetGroupInviteLink(const Context& ctx, const types::JID& jid, bool reset);
  // A direct invite from a message; the group's info comes with its attributes' errors.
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
  // Every group of the account, in answer order; each replaces its cache entry.
  Result<std::vector<types::GroupInfo>> GetJoinedGroups(const Context& ctx);
  // On a group that fails to parse: the groups before it and the error.
  std::pair<std::vector<types::GroupLinkTarget>, std::optional<Error>> GetSubGroups(const Context& ctx,
                                                                                    const types::JID& community);
  // The members of all groups linked to the community.
  Result<std::vector<types::JID>> GetLinkedGroupsParticipants(const Context& ctx, const types::JID& community);

  // Privacy settings, values and names unchecked. The cached ones unless ignoreCache.
  Result<types::PrivacySettings> TryFetchPrivacySettings(const Context& ctx, bool ignoreCache);
  // The cached or fetched settings; empty (and logged) on failure and for Messenger clients.
  types::PrivacySettings GetPrivacySettings(const Context& ctx);
  // Changes one category and returns the settings as now cached.
  Result<types::PrivacySettings> SetPrivacySetting(const Context& ctx, const types::PrivacySettingType& name,
                                                   const types::PrivacySetting& value);
  // The disappearing timer of new chats, sent in whole seconds.
  Result<void> SetDefaultDisappearingTimer(const Context& ctx, util::Duration timer);
  // Channels over the GraphQL interface; info and lists return what decoded beside errors.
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

  // Channel messages, by server message id. The subscription lasts the returned time.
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
  // The bots offered to the account, and the profiles of some of them.
  Result<std::vector<types::BotListInfo>> GetBotListV2(const Context& ctx);
  Result<std::vector<types::BotProfileInfo>> GetBotProfiles(const Context& ctx,
                                                            const std::vector<types::BotListInfo>& botInfo);

  // Where a profile picture is: none without error when the held one is current.
  std::pair<std::optional<types::ProfilePictureInfo>, std::optional<Error>> GetProfilePictureInfo(
      const Context& ctx, const types::JID& jid, const std::optional<GetProfilePictureParams>& params);

  // Shared links, the about text and the block list (links.cpp).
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

  // ---- Message reception: public operations ----
  // Read (or played/other) receipts for messages of one chat; sender: the author in groups.
  Result<void> MarkRead(const Context& ctx, const std::vector<std::string>& ids, types::Time timestamp,
                        const types::JID& chat, const types::JID& sender,
                        const std::vector<types::ReceiptType>& receiptTypeExtra = {});
  // Forces delivery receipts to count as active (true) or resets them to inactive (false).
  void SetForceActiveDeliveryReceipts(bool active);
  // At most n retry receipts are answered at once (the others wait); n <= 0 lifts the limit.
  void SetMaxParallelRetryReceiptHandling(int n);
  // The receipt that tells the server a protocol message from an own device was taken in.
  Result<void> SendProtocolMessageReceipt(const Context& ctx, const std::string& id, const types::ReceiptType& msgType);
  // The modifications (votes, reactions, comments, edits) of a message with a secret.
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

  // ---- Message sending: the response comes back filled as far as the send got ----
  using SendOutcome = std::pair<SendResponse, std::optional<Error>>;
  SendOutcome SendMessage(const Context& ctx, types::JID to, WAWebProtobufsE2E::Message& message,
                          const std::vector<SendRequestExtra>& extra = {});
  // A protocol message to the account's own phone.
  SendOutcome SendPeerMessage(const Context& ctx, WAWebProtobufsE2E::Message& message);
  // A version-3 message to a user or group; metadata (may be null) gets the franking key.
  SendOutcome SendFBMessage(const Context& ctx, types::JID to, const armadillo::RealMessageApplicationSub& message,
                            WAMsgApplication::MessageApplication_Metadata* metadata,
                            const std::vector<SendRequestExtra>& extra = {});
  std::string GenerateMessageID() const;
  // Whether one of the recent sends the client keeps for retries has the id, in any chat.
  bool SentRecently(const std::string& id) const;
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

  // ---- Media: downloads hand out only verified plaintext (media_download.cpp) ----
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
  // Asks for a received message's media anew; the answer arrives as a MediaRetry event.
  Result<void> SendMediaRetryReceipt(const Context& ctx, const types::MessageInfo& message, util::ByteView mediaKey);
  // ---- History sync and app state ----
  // One chunk of history, decoded; its side data stored (before returning if synchronous).
  Result<std::shared_ptr<WAWebProtobufsHistorySync::HistorySync>> DownloadHistorySync(
      const Context& ctx, const WAWebProtobufsE2E::HistorySyncNotification& notif, bool synchronousStorage);
  // Reports a history blob back to the phone as one the server failed to serve.
  Result<void> SendHistorySyncServerErrorReceipt(const Context& ctx, const std::string& msgID, util::ByteView mediaKey);
  // Syncs one collection and dispatches its events.
  Result<void> FetchAppState(const Context& ctx, const std::string& name, bool fullSync, bool onlyIfNotSynced);
  // Sends one change; a conflict is answered by a sync and one more attempt.
  Result<void> SendAppState(const Context& ctx, appstate::PatchInfo patch);
  // Sets the account's own push name as its app-state setting (errors as SendAppState).
  Result<void> SetPushName(const Context& ctx, const std::string& name);
  Result<void> MarkNotDirty(const Context& ctx, const std::string& cleanType, types::Time ts);

 private:
  Client(std::shared_ptr<store::Device> device, util::log::LoggerPtr log, Environment env);

  // The HTTP settings of each kind of connection, the clock of every wait, the service's place.
  socket::HTTPClient mediaHTTP() const;
  socket::HTTPClient websocketHTTP() const;
  socket::HTTPClient preLoginHTTP() const;
  util::Clock& clock() const { return *env_.Clock; }
  const Environment& environment() const { return env_; }

  // Requests.
  Result<NodePtr> sendIQ(const Context& ctx, InfoQuery query);
  Result<void> sendNode(const Context& ctx, const binary::Node& node);
  Result<util::Bytes> sendNodeAndGetData(const Context& ctx, const binary::Node& node);
  // As sendNodeAndGetData without waiting for the write, for a node whose answer is awaited
  // anyway: failed (under the same limits as queueNode's) is told when the write fails.
  Result<util::Bytes> queueNodeAndGetData(const Context& ctx, const binary::Node& node,
                                          std::function<void(const util::Error&)> failed);
  // Both: written and waited for without failed, queued with it.
  Result<util::Bytes> writeNode(const Context& ctx, const binary::Node& node,
                                std::function<void(const util::Error&)>* failed);
  // Queues the node's frame in its turn without waiting for the write; failed (which must
  // not send on the socket: it may run under the socket's write lock or on the I/O runtime)
  // is told when the node could not be queued or written.
  void queueNode(const Context& ctx, const binary::Node& node, std::function<void(const util::Error&)> failed);
  // An acknowledgement or receipt: queued (see queueNode), or with SynchronousAck written
  // before this returns.
  void sendReply(const Context& ctx, const binary::Node& node, std::function<void(const util::Error&)> failed);
  // Acknowledgements: at once in the background, or (SynchronousAck) by the returned function
  // after handling, unless it is told a handler failed.
  std::function<void(bool cancelled)> maybeDeferredAck(const Context& ctx, const NodePtr& node);
  void sendAck(const Context& ctx, const binary::Node& node, int errorCode);

  // Events. dispatchEvent is true when a handler refused the event (returned false).
  bool dispatchEvent(const Event& evt);
  void dispatchEventAsync(Event evt);
  // Dispatches behind the events already started and waits until the handlers are done.
  void dispatchEventInOrder(Event evt);
  std::string getUnifiedSessionID() const;
  void sendUnifiedSession();
  void updateServerTimeOffset(int64_t serverUnix);
  bool shouldIncludeReportingToken(const WAWebProtobufsE2E::Message& message) const;

  // The handlers of the tags that are the client's own; the parts register theirs (messages
  // and receipts, notifications) themselves.
  void handleConnectSuccess(const Context& ctx, const NodePtr& node);
  void handleConnectFailure(const Context& ctx, const NodePtr& node);
  void handleStreamError(const Context& ctx, const NodePtr& node);
  void handleIB(const Context& ctx, const NodePtr& node);
  void handleIQ(const Context& ctx, const NodePtr& node);
  void connectSuccessTask(const Context& ctx);
  void handlePresence(const Context& ctx, const NodePtr& node);
  void handleChatState(const Context& ctx, const NodePtr& node);
  void handleCallEvent(const Context& ctx, const NodePtr& node);

  // The parts, each with its state, locks and private steps, declared under parlo/internal/
  // (not the library's headers): pre-keys (prekeys.h), device linking (pairing.h),
  // notifications by type (notifications.h), reception with what decrypted content carries
  // (reception.h), the history-sync worker (history_worker.h), app state (appstate_sync.h),
  // sending (send.h), the connection (connection.h), the account queries' private steps and
  // caches (account_queries.h, account_caches.h) and media transfers (media.h). Built in the
  // constructor against the core and the siblings each uses, they run on the client's tasks,
  // which hold the client and so them alive.
  // What the parts reach of the client (parlo/internal/client_core.h); declared first, so it
  // outlives them.
  class Core;
  std::unique_ptr<Core> core_;
  ClientCore& core() const;
  // The parts in one record, for the internal operations.
  std::unique_ptr<ClientParts> parts_;
  std::unique_ptr<PreKeys> prekeys_;
  std::unique_ptr<Linking> linking_;
  std::unique_ptr<Notifications> notifications_;
  std::unique_ptr<Receiver> receiver_;
  std::unique_ptr<HistoryWorker> history_;
  std::unique_ptr<AppStateSync> appState_;
  std::unique_ptr<Sender> sender_;
  Environment env_;
  util::log::LoggerPtr recvLog_;
  util::log::LoggerPtr sendLog_;
  std::unique_ptr<Connection> conn_;
  // Read without a lock from any task, as is serverTimeOffset_.
  std::atomic<bool> isLoggedIn_{false};
  std::atomic<bool> paired_{false};
  // httpMu_ guards the three HTTP settings below; readers take copies.
  mutable util::Mutex httpMu_;
  socket::HTTPClient mediaHTTP_ GUARDED_BY(httpMu_);
  socket::HTTPClient websocketHTTP_ GUARDED_BY(httpMu_);
  socket::HTTPClient preLoginHTTP_ GUARDED_BY(httpMu_);
  struct WrappedEventHandler {
    EventHandlerWithSuccessStatus fn;
    uint32_t id;
  };
  // eventHandlersLock_ guards eventHandlers_: shared while dispatching, exclusive to change them.
  mutable util::SharedMutex eventHandlersLock_;
  std::vector<WrappedEventHandler> eventHandlers_ GUARDED_BY(eventHandlersLock_);
  // Connection events reach the handlers in the order they happened.
  std::unique_ptr<util::SerialQueue> eventQueue_;
  std::atomic<int64_t> serverTimeOffset_{0};
  std::unique_ptr<AccountQueries> queries_;
  std::unique_ptr<AccountCaches> caches_;
  std::unique_ptr<MediaTransfers> media_;
};

}  // namespace parlo
