#pragma once

// The sending half of one client: the chats' send order, the ring of recent sends kept for retry
// receipts, and every private step of a send (routes, node building, per-device encryption,
// privacy and cs tokens). The public send operations are Client's; what a send takes and
// gives back is in send_types.h.
#include <compare>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "parlo/client.h"
#include "parlo/fbmessage.h"
#include "parlo/internal/client_core.h"
#include "parlo/internal/connection.h"
#include "parlo/internal/send_lanes.h"
#include "parlo/send_types.h"
#include "parlo/util/mutex.h"

namespace WAMsgApplication {
class MessageApplication;
}
namespace WAMsgTransport {
class MessageTransport_Payload;
class MessageTransport_Protocol_Ancillary_SenderKeyDistributionMessage;
class MessageTransport_Protocol_Integral_DeviceSentMessage;
}  // namespace WAMsgTransport

namespace parlo {

class Sender {
 public:
  Sender(ClientCore& core, Connection& conn, AccountCaches& caches, AccountQueries& queries, PreKeys& prekeys);
  Sender(const Sender&) = delete;
  Sender& operator=(const Sender&) = delete;
  // Receiver is built after this part and uses it too: the client sets it once, before any task runs.
  void setReceiver(Receiver& receiver) { receiver_ = &receiver; }

  using SendOutcome = Client::SendOutcome;
  using Waiter = Connection::Waiter;

  // The bodies of Client::SendMessage and Client::SendFBMessage.
  SendOutcome sendMessage(const Context& ctx, types::JID to, WAWebProtobufsE2E::Message& message,
                          const std::vector<SendRequestExtra>& extra);
  SendOutcome sendFBMessage(const Context& ctx, types::JID to, const armadillo::RealMessageApplicationSub& message,
                            WAMsgApplication::MessageApplication_Metadata* metadata,
                            const std::vector<SendRequestExtra>& extra);

  // The sent message kept under (chat, id), for answering retry receipts.
  RecentMessage getRecentMessage(const types::JID& to, const std::string& id) const;
  // Every chat the ring keeps a sent message of that id under.
  std::vector<types::JID> recentMessageChats(const std::string& id) const;
  // Whether the ring keeps a sent message of that id under any chat.
  bool hasRecentMessage(const std::string& id) const;
  Result<void> storeNCTSalt(const Context& ctx, const util::Bytes& salt);
  struct nodeExtraParams {
    std::optional<binary::Node> botNode;
    std::optional<binary::Node> metaNode;
    std::optional<std::vector<binary::Node>> additionalNodes;
    types::AddressingMode addressingMode;
    // The wait for the node's answer, when the caller waits for it: the write is then queued
    // without waiting for it, and a failed write ends that wait instead.
    std::shared_ptr<Waiter> answer;
  };
  struct routeResult {
    std::string phash;
    util::Bytes data;
  };
  std::vector<binary::Node> getMessageContent(binary::Node baseNode, const WAWebProtobufsE2E::Message& msg,
                                              const binary::AttrMap& msgAttrs, bool includeIdentity,
                                              const nodeExtraParams& extra) const;
  // The fan-out of a send over (device, encryption identity) pairs: the sessions read in one
  // batch under their locks, bundles fetched for those without one, encrypt called per device
  // (a failure leaves the device out unless ctx ended), the sessions written back in one batch.
  using DeviceEncryptFn = std::function<Result<std::pair<binary::Node, bool>>(
      const Context& ctx, const types::JID& device, const types::JID& encryptionIdentity, const PreKeyBundle* bundle,
      const std::unordered_map<std::string, bool>& existingSessions)>;
  // Without existingSessions the call takes the session lock of `to` itself.
  Result<std::pair<binary::Node, bool>> encryptMessageForDevice(
      const Context& ctx, const util::Bytes& plaintext, const types::JID& to, const PreKeyBundle* bundle,
      const binary::AttrMap* extraAttrs, const std::unordered_map<std::string, bool>* existingSessions);
  // Issuing the own privacy token to a contact.
  void issuePrivacyTokenAndSave(const types::JID& jid, types::Time senderTS);
  Result<std::vector<types::JID>> getBroadcastListParticipants(const Context& ctx, const types::JID& jid);
  // The version-3 routes (send_fb.cpp).
  using FBTransportPayload = WAMsgTransport::MessageTransport_Payload;
  using FBSenderKeyDistribution = WAMsgTransport::MessageTransport_Protocol_Ancillary_SenderKeyDistributionMessage;
  using FBDeviceSentMessage = WAMsgTransport::MessageTransport_Protocol_Integral_DeviceSentMessage;
  // Without existingSessions the call takes the session lock of `to` itself.
  Result<binary::Node> encryptMessageForDeviceV3(const Context& ctx, const FBTransportPayload* payload,
                                                 const FBSenderKeyDistribution* skdm, const FBDeviceSentMessage* dsm,
                                                 const types::JID& to, const PreKeyBundle* bundle,
                                                 const binary::AttrMap& encAttrs,
                                                 const std::unordered_map<std::string, bool>* existingSessions);

 private:
  friend class DangerousInternalClient;
  // The "reporting" child of a direct or group send.
  binary::Node getMessageReportingToken(util::ByteView msgProtobuf, const WAWebProtobufsE2E::Message& msg,
                                        const types::JID& senderJID, const types::JID& remoteJID,
                                        const std::string& messageID);
  // Cs tokens and the NCT salt they are keyed with (app state and history sync store it).
  util::Bytes generateCsToken(const Context& ctx, const types::JID& jid);
  Result<void> clearNCTSalt(const Context& ctx);
  // The message node's frame: written and waited for, or with extra.answer set queued.
  Result<util::Bytes> writeMessageNode(const Context& ctx, const binary::Node& node, const nodeExtraParams& extra);
  Result<routeResult> sendDM(const Context& ctx, const types::JID& ownID, const types::JID& to, const std::string& id,
                             const WAWebProtobufsE2E::Message& message, MessageDebugTimings& timings,
                             const nodeExtraParams& extra);
  Result<routeResult> sendGroup(const Context& ctx, const types::JID& ownID, const types::JID& to,
                                const std::vector<types::JID>& participants, const std::string& id,
                                const WAWebProtobufsE2E::Message& message, MessageDebugTimings& timings,
                                const nodeExtraParams& extra);
  Result<util::Bytes> sendNewsletter(const Context& ctx, const types::JID& to, const std::string& id,
                                     const WAWebProtobufsE2E::Message& message, const std::string& mediaID,
                                     MessageDebugTimings& timings);
  Result<util::Bytes> sendPeerMessage(const Context& ctx, const types::JID& to, const std::string& id,
                                      const WAWebProtobufsE2E::Message& message, MessageDebugTimings& timings);
  Result<std::pair<binary::Node, std::vector<types::JID>>> prepareMessageNode(
      const Context& ctx, const types::JID& to, const std::string& id, const WAWebProtobufsE2E::Message& message,
      const std::vector<types::JID>& participants, const util::Bytes& plaintext, const util::Bytes& dsmPlaintext,
      MessageDebugTimings& timings, const nodeExtraParams& extra);
  Result<binary::Node> preparePeerMessageNode(const Context& ctx, const types::JID& to, const std::string& id,
                                              const WAWebProtobufsE2E::Message& message, MessageDebugTimings& timings);
  binary::Node makeDeviceIdentityNode() const;
  // One envelope per device except this one; devices that cannot be encrypted for are
  // skipped. The flag tells that a pre-key message needs the device identity beside it.
  Result<std::pair<std::vector<binary::Node>, bool>> encryptMessageForDevices(
      const Context& ctx, const std::vector<types::JID>& allDevices, const std::string& id,
      const util::Bytes& msgPlaintext, const util::Bytes& dsmPlaintext, const binary::AttrMap& encAttrs);
  Result<std::pair<binary::Node, bool>> encryptMessageForDeviceAndWrap(
      const Context& ctx, const util::Bytes& plaintext, const types::JID& wireIdentity,
      const types::JID& encryptionIdentity, const PreKeyBundle* bundle, const binary::AttrMap& encAttrs,
      const std::unordered_map<std::string, bool>& existingSessions);
  Result<std::pair<std::vector<binary::Node>, bool>> encryptForDevices(
      const Context& ctx, const std::vector<std::pair<types::JID, types::JID>>& targets, const std::string& id,
      const DeviceEncryptFn& encrypt);
  // Builds the session from the bundle or checks that one exists, then encrypts what plaintext
  // gives. Without existingSessions the call takes the session lock of `to` itself.
  Result<SealedMessage> encryptForSession(const Context& ctx, const types::JID& to, const PreKeyBundle* bundle,
                                          const std::unordered_map<std::string, bool>* existingSessions,
                                          const std::function<Result<util::Bytes>()>& plaintext);
  Result<NodePtr> issuePrivacyToken(const Context& ctx, const types::JID& jid, types::Time ts);
  // The audience of a status post.
  Result<std::vector<types::JID>> getStatusBroadcastRecipients(const Context& ctx);
  Result<void> addRecentMessage(const Context& ctx, const types::JID& to, const std::string& id,
                                std::shared_ptr<const WAWebProtobufsE2E::Message> msg,
                                std::shared_ptr<const WAMsgApplication::MessageApplication> fb = nullptr);
  // The wait for a send's acknowledgement (and one bounded resend of the frame when the
  // connection dropped first, in its chat's order); fills the response and gives the
  // server's error and "phash".
  Result<std::pair<std::optional<Error>, std::string>> awaitSendAnswer(const Context& ctx,
                                                                       const std::shared_ptr<Waiter>& waiter,
                                                                       const SendRequestExtra& req,
                                                                       const util::Bytes& frame, util::TimePoint sent,
                                                                       ChatLanes::Place& place, SendResponse& resp);
  // ErrNoDevicesReached unless the node carries an envelope for a device of the recipient.
  Result<void> checkRecipientReached(const binary::Node& node, const types::JID& to, const std::string& id) const;
  Result<routeResult> sendGroupV3(const Context& ctx, const types::JID& to, const types::JID& ownID,
                                  const std::string& id, const util::Bytes& appBytes, const messageAttrs& attrs,
                                  const util::Bytes& tag, MessageDebugTimings& timings);
  Result<routeResult> sendDMV3(const Context& ctx, const types::JID& to, const types::JID& ownID, const std::string& id,
                               const util::Bytes& appBytes, const messageAttrs& attrs, const util::Bytes& tag,
                               MessageDebugTimings& timings);
  Result<std::pair<binary::Node, std::vector<types::JID>>> prepareMessageNodeV3(
      const Context& ctx, const types::JID& to, const types::JID& ownID, const std::string& id,
      const FBTransportPayload* payload, const FBSenderKeyDistribution* skdm, const messageAttrs& attrs,
      const util::Bytes& tag, const std::vector<types::JID>& participants, MessageDebugTimings& timings);
  Result<std::vector<binary::Node>> encryptMessageForDevicesV3(
      const Context& ctx, const std::vector<types::JID>& devices, const types::JID& ownID, const std::string& id,
      const FBTransportPayload* payload, const FBSenderKeyDistribution* skdm, const FBDeviceSentMessage& dsm,
      const binary::AttrMap& encAttrs);
  Result<binary::Node> encryptMessageForDeviceAndWrapV3(const Context& ctx, const FBTransportPayload* payload,
                                                        const FBSenderKeyDistribution* skdm,
                                                        const FBDeviceSentMessage* dsm, const types::JID& to,
                                                        const PreKeyBundle* bundle, const binary::AttrMap& encAttrs,
                                                        const std::unordered_map<std::string, bool>* existingSessions);
  ClientCore& core_;
  Connection* conn_ = nullptr;
  AccountCaches* caches_ = nullptr;
  AccountQueries* queries_ = nullptr;
  PreKeys* prekeys_ = nullptr;
  Receiver* receiver_ = nullptr;

  // Sends of one chat take turns from their encryption until their frame is written (the
  // Signal sessions they share are locked by the store while encrypting); sends of
  // different chats go on together.
  ChatLanes lanes_;
  struct recentMessageKey {
    types::JID To;
    std::string ID;
    auto operator<=>(const recentMessageKey&) const = default;
  };
  // recentMessagesLock_ guards the ring of recent sends (the map, the list and its position).
  mutable util::SharedMutex recentMessagesLock_;
  std::map<recentMessageKey, RecentMessage> recentMessagesMap_ GUARDED_BY(recentMessagesLock_);
  // Grows with the sends up to RecentMessagesSize: an instance that sends little holds little.
  std::vector<recentMessageKey> recentMessagesList_ GUARDED_BY(recentMessagesLock_);
  std::size_t recentMessagesPtr_ GUARDED_BY(recentMessagesLock_) = 0;
  // When the retry store was last purged of old rows.
  util::Mutex retryStoreClearLock_;
  std::optional<util::TimePoint> lastRetryStoreClear_ GUARDED_BY(retryStoreClearLock_);
};

}  // namespace parlo
