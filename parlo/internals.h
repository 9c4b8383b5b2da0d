/*
 * Gives one flat set of methods over a client and its parts, holding the client through a shared
 * pointer and the parts through a borrowed one. The methods run roughly from transport and
 * connection through requests, pairing, reception, receipts, media and sending to app state,
 * groups and user queries. Return types carry the failure convention: a Result holds a value or an
 * error, a pair ending in an optional Error can hold both, and a void method tells its caller
 * nothing about failure. Many methods are steps of a longer path, so a value returned by one, such
 * as a waiter, a parsed event or a state, is what another takes as input.
 */
#pragma once

// The client's internal operations, callable from outside the library for tests and tools.
// Nothing in the library or the gateway goes through here: callers use Client's own face.
// Each operation forwards, unchanged and with the target's own locking, to the operation of
// the same name with a lower-case first letter: the client's, or that of the part of the client
// that owns it (its Connection, Receiver, Linking and the others named in client.h).
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "parlo/client.h"
#include "parlo/internal/account_queries.h"
#include "parlo/internal/appstate_sync.h"
#include "parlo/internal/client_core.h"
#include "parlo/internal/client_parts.h"
#include "parlo/internal/connection.h"
#include "parlo/internal/history_worker.h"
#include "parlo/internal/reception.h"
#include "parlo/internal/send.h"
#include "parlo/types/events/events.h"

namespace parlo {

// A handle has no state of its own beyond its two pointers, so two handles on one client act on
// the same connection, caches and stores. The implicit copy copies both pointers and keeps them
// matched. After a move the shared pointer is empty while the raw one still points at the parts,
// so a moved-from handle must not be used.
class DangerousInternalClient {
 public:
  // The pointer is taken by value, so the handle becomes a co-owner: the client cannot be
  // destroyed while the handle exists, even if the caller drops its own reference.
  explicit DangerousInternalClient(std::shared_ptr<Client> client);
  // parts: the client's own, as Client::DangerousInternals hands them out.
  DangerousInternalClient(std::shared_ptr<Client> client, const ClientParts& parts)
      : c(std::move(client)), p_(&parts) {}

  using Waiter = Connection::Waiter;
  using Decrypted = Receiver::Decrypted;
  using GroupNotification = AccountQueries::GroupNotification;
  using MexAnswer = AccountQueries::MexAnswer;
  using UsyncQueryExtras = AccountQueries::UsyncQueryExtras;
  using groupMetaCache = AccountQueries::groupMetaCache;
  using HistorySyncQueue = HistoryWorker::HistorySyncQueue;
  using nodeExtraParams = Sender::nodeExtraParams;
  using routeResult = Sender::routeResult;
  using FBTransportPayload = Sender::FBTransportPayload;
  using FBSenderKeyDistribution = Sender::FBSenderKeyDistribution;
  using FBDeviceSentMessage = Sender::FBDeviceSentMessage;

  // Installs the transport on the client's HTTP clients by the proxy option rule.
  void SetTransport(socket::HTTPClient transport, SetProxyOptions opt);
  // The HTTP settings each kind of connection uses, and the environment the client was made with.
  socket::HTTPClient MediaHTTP();
  // Returned by value, like the other two HTTP getters: assigning to the result does not replace
  // the client's settings. SetTransport is the method here for changing them.
  socket::HTTPClient WebsocketHTTP();
  socket::HTTPClient PreLoginHTTP();
  // Returns a reference, not a copy, so it must not be kept longer than the client it came from.
  const ClientEnvironment& Environment();
  // The device's own addresses; EmptyJID when there is no device (or no address yet).
  types::JID GetOwnID();
  types::JID GetOwnLID();
  // A request whose answer arrives on the waiter.
  Result<std::shared_ptr<Waiter>> SendIQAsync(const Context& ctx, InfoQuery query);
  // One ping: (answered, whether the loop should go on).
  std::pair<bool, bool> SendKeepAlive(const Context& connCtx);
  // Test the second half of the pair for success, not the first. With {info, nullopt} the parse
  // went well; with an error set, info may still hold the fields read before the error.
  std::pair<types::MsgBotInfo, std::optional<Error>> ParseMsgBotInfo(const binary::Node& node);
  std::pair<types::MsgMetaInfo, std::optional<Error>> ParseMsgMetaInfo(const binary::Node& node);
  Result<util::Bytes> DownloadExternalAppStateBlob(const Context& ctx, const WAServerSync::ExternalBlobReference& ref);
  // The hash is optional here but required by DownloadEncryptedMedia. An absent hash and a present
  // but empty one are different inputs, so pass nullopt, not empty Bytes, when there is none.
  Result<util::Bytes> DownloadPossiblyEncryptedMediaWithRetries(const Context& ctx, const std::string& url,
                                                                const std::optional<util::Bytes>& encFileHash);
  // The sink gets the body data as a string_view, which owns nothing, so a sink that keeps data
  // must copy it. It can report its own failure, such as a failed write, through the Result it
  // returns.
  Result<http::Response> DoMediaDownloadRequest(
      const Context& ctx, const std::string& url, size_t limit,
      const std::function<Result<void>(const http::Response&, std::string_view)>& sink);
  Result<util::Bytes> DownloadEncryptedMedia(const Context& ctx, const std::string& url,
                                             const util::Bytes& encFileHash);
  // The file stays the caller's and must remain alive for the whole call. On an error do not
  // assume it is untouched, since bytes may have been written before the failure.
  Result<util::Bytes> DownloadPossiblyEncryptedMediaWithRetriesToFile(const Context& ctx, const std::string& url,
                                                                      const std::optional<util::Bytes>& encFileHash,
                                                                      DownloadFile& file);
  Result<util::Bytes> DownloadEncryptedMediaToFile(const Context& ctx, const std::string& url,
                                                   const util::Bytes& encFileHash, DownloadFile& file);
  // Whether a send of the message carries a reporting token.
  bool ShouldIncludeReportingToken(const WAWebProtobufsE2E::Message& message);
  // The mutation pointers own nothing. Treat them as borrowed from the vector passed in: keep it
  // alive and do not resize it while they are in use, and do not pass a temporary whose result
  // outlives the statement.
  std::pair<std::vector<const appstate::Mutation*>, std::vector<store::ContactEntry>> FilterContacts(
      const std::vector<appstate::Mutation>& mutations);

  // The shared pointer keeps the channel object alive for a waiting caller, even if the client
  // lets go of its own reference in the meantime.
  std::shared_ptr<util::Channel<bool>> GetSocketWaitChan();
  void CloseSocketWaitChan();
  Result<void> Connect(const Context& ctx);
  // The same as Connect: no lock is held across a connect any more.
  Result<void> UnlockedConnect(const Context& ctx);
  void OnDisconnect(const Context& ctx, const std::shared_ptr<socket::NoiseSocket>& ns, bool remote);
  // Returns no guard object, so the mark does not end with the caller's scope. A test that sets it
  // should consider ResetExpectedDisconnect afterwards, or a later IsExpectedDisconnect may still
  // see it.
  void ExpectDisconnect();
  void ResetExpectedDisconnect();
  bool IsExpectedDisconnect();
  void AutoReconnect(const Context& ctx);
  // The handle takes no lock before forwarding, so a caller gets exactly the locking the target
  // does itself and nothing more.
  void UnlockedDisconnect();
  // The view does not own the frame's bytes, so the buffer behind it must stay unchanged until the
  // call returns.
  void HandleFrame(const Context& ctx, util::ByteView data);
  // Both contexts have the same type, so exchanging them compiles without a warning. The event
  // context comes first and the connection's second; KeepAliveLoop also puts connCtx last.
  void HandlerQueueLoop(const Context& evtCtx, const Context& connCtx);
  Result<util::Bytes> SendNodeAndGetData(const Context& ctx, const binary::Node& node);
  Result<void> SendNode(const Context& ctx, const binary::Node& node);
  bool DispatchEvent(const Event& evt);
  std::string GetUnifiedSessionID();
  void SendUnifiedSession();
  std::string GenerateRequestID();
  void ClearResponseWaiters(const binary::Node& node);
  // Register the waiter before sending the request with that id. In the other order the answer
  // could arrive on another thread before there is a waiter to give it to. Leaving out onAnswer
  // passes an empty std::function, which means no callback.
  std::shared_ptr<Waiter> WaitResponse(const std::string& id, std::function<void(const NodePtr&)> onAnswer = {});
  // For a request that was not sent or is no longer awaited. Pass the same waiter that
  // WaitResponse returned for this id, so that id and waiter name one registration.
  void CancelResponse(const std::string& id, const std::shared_ptr<Waiter>& w);
  bool ReceiveResponse(const Context& ctx, const NodePtr& node);
  // The query is taken by non-const reference, so it must be a named object and may differ after
  // the call. SendIQ and SendIQAsync take it by value and leave the caller's copy alone.
  Result<std::pair<std::shared_ptr<Waiter>, util::Bytes>> SendIQAsyncAndGetData(
      const Context& ctx, InfoQuery& query, std::function<void(const NodePtr&)> onAnswer = {});
  // The Result holds the answer node itself, so the call has to wait for it. Do not call it from
  // the thread that must deliver the answer, or the wait cannot end with one; SendIQAsync returns
  // a waiter instead.
  Result<NodePtr> SendIQ(const Context& ctx, InfoQuery query);
  // Works from the bytes already sent, the kind of value SendIQAsyncAndGetData returns beside its
  // waiter, so keep those bytes if a request may need this step.
  Result<NodePtr> RetryFrame(const Context& ctx, const std::string& kind, const std::string& id,
                             const util::Bytes& data, const NodePtr& origResp, util::Duration timeout);
  void KeepAliveLoop(const Context& ctx, const Context& connCtx);
  // The caller supplies the ephemeral key pair. In the Noise protocol such a pair belongs to a
  // single handshake, so generate a new one for every attempt, including a reconnect.
  Result<void> DoHandshake(const Context& ctx, const std::shared_ptr<socket::FrameSocket>& fs,
                           const util::keys::KeyPair& ephemeral);
  void HandleStreamError(const Context& ctx, const NodePtr& node);
  void HandleIB(const Context& ctx, const NodePtr& node);
  void HandleConnectFailure(const Context& ctx, const NodePtr& node);
  void HandleConnectSuccess(const Context& ctx, const NodePtr& node);
  // Zero is a valid count and not a failure. Check the Result for an error before reading the
  // number, or a failed query could be taken for an empty server store.
  Result<int> GetServerPreKeyCount(const Context& ctx);
  // Returns nothing, so the caller cannot learn from this call whether the upload succeeded.
  void UploadPreKeys(const Context& ctx, bool initialUpload);
  // There is no error for the call as a whole, so look at the map with care: a user may be missing
  // from it, present with nullopt, or present with a bundle. Use find rather than operator[],
  // which would insert an empty entry for a missing user.
  std::map<types::JID, std::optional<PreKeyBundle>> FetchPreKeysNoError(const Context& ctx,
                                                                        const std::vector<types::JID>& users);
  Result<std::map<types::JID, PreKeyResp>> FetchPreKeys(const Context& ctx, const std::vector<types::JID>& users);
  void HandleIQ(const Context& ctx, const NodePtr& node);
  void HandlePairDevice(const Context& ctx, const NodePtr& node);
  // Yields the value that MakeQRData takes as its clientType, so the two can be chained to build
  // the QR text for a given ref.
  PairClientType GetQRClientType();
  std::string MakeQRData(const std::string& ref, const PairClientType& clientType);
  void HandlePairSuccess(const Context& ctx, const NodePtr& node);
  // Takes fields already read out of the pairing node, where HandlePairSuccess takes the node
  // itself. The jid and lid arguments share one type and stand side by side, so check their order
  // at the call.
  Result<void> HandlePair(const Context& ctx, const util::Bytes& deviceIdentityBytes, const std::string& reqID,
                          const std::string& businessName, const std::string& platform, const types::JID& jid,
                          const types::JID& lid);
  void SendPairError(const Context& ctx, const std::string& id, int code, const std::string& text);
  // Returns nothing, while HandleCodePairNotification takes the same arguments and returns a
  // Result. Call that one in a test that needs to see why handling failed. The passkey
  // continuation and retry receipt handlers come in the same two forms.
  void TryHandleCodePairNotification(const Context& ctx, const NodePtr& node);
  Result<void> HandleCodePairNotification(const Context& ctx, const NodePtr& node);
  void HandlePasskeyNotification(const Context& ctx, const NodePtr& node);
  void TryHandlePasskeyContinuationNotification(const Context& ctx, const NodePtr& node);
  Result<void> HandlePasskeyContinuationNotification(const Context& ctx, const NodePtr& node);
  Result<std::string> GetCompanionRef(const Context& ctx);
  Result<types::WebAuthnPublicKey> GetPasskeyRequestOptions(const Context& ctx);
  // Reports through two channels: the returned bool and protobufFailed. Initialise the flag to
  // false before the call, because the signature does not promise that it is written on every
  // path.
  bool HandleDecryptedArmadillo(const Context& ctx, const types::MessageInfo& info, const util::Bytes& plaintext,
                                int64_t retryCount, bool& protobufFailed);
  void HandleCallEvent(const Context& ctx, const NodePtr& node);
  void HandleEncryptedMessage(const Context& ctx, const NodePtr& node);
  Result<types::MessageSource> ParseMessageSource(const binary::Node& node, bool requireParticipant);
  Result<types::MessageInfo> ParseMessageInfo(const binary::Node& node);
  bool HandlePlaintextMessage(const Context& ctx, const types::MessageInfo& info, const binary::Node& node);
  void MigrateSessionStore(const Context& ctx, const types::JID& pn, const types::JID& lid);
  // Takes info by value, so changes made to it during decryption do not reach the caller's copy.
  void DecryptMessages(const Context& ctx, types::MessageInfo info, const NodePtr& node);
  Result<void> ClearUntrustedIdentity(const Context& ctx, const types::JID& target);
  // The step receives a Context but no ciphertext, so it must capture the bytes itself, and they
  // must be the same ones passed as ciphertext: nothing in the signature checks that they match.
  // Inside the step use the Context it is given, not a captured one, since the two need not be the
  // same.
  Result<std::pair<util::Bytes, util::Bytes>> BufferedDecrypt(
      const Context& ctx, util::ByteView ciphertext, types::Time serverTS,
      const std::function<Result<util::Bytes>(const Context&)>& step, const std::vector<std::string>& extra);
  // In the Signal protocol a pre-key message carries what is needed to set up a session, while an
  // ordinary one needs a session that already exists. The isPreKey flag must therefore match the
  // kind of ciphertext in child.
  Result<Decrypted> DecryptDM(const Context& ctx, const binary::Node& child, const types::JID& from, bool isPreKey,
                              types::Time serverTS);
  // The order here is from, then chat, while HandleSenderKeyDistributionMessage takes chat, then
  // from. Both are JIDs, so a mix-up compiles. Under Signal's sender-key scheme the sender's key
  // must have been received before a message made with it can be decrypted.
  Result<Decrypted> DecryptGroupMsg(const Context& ctx, const binary::Node& child, const types::JID& from,
                                    const types::JID& chat, types::Time serverTS);
  void HandleSenderKeyDistributionMessage(const Context& ctx, const types::JID& chat, const types::JID& from,
                                          const std::string& axolotlSKDM);
  // Holding the client weakly lets a loop run without keeping the client alive. During a call
  // through this handle, however, the handle's own shared pointer holds its client, so a weak
  // pointer to that same client cannot expire until the handle is gone.
  void HandleHistorySyncNotificationLoop(const std::weak_ptr<Client>& weak, HistorySyncQueue queue);
  void HandleAppStateSyncKeyShare(const Context& ctx, const WAWebProtobufsE2E::AppStateSyncKeyShare& keys);
  bool HandlePlaceholderResendResponse(const WAWebProtobufsE2E::PeerDataOperationRequestResponseMessage& msg);
  bool HandleProtocolMessage(const Context& ctx, const types::MessageInfo& info, const WAWebProtobufsE2E::Message& msg);
  bool ProcessProtocolParts(const Context& ctx, const types::MessageInfo& info, const WAWebProtobufsE2E::Message& msg);
  void StoreMessageSecret(const Context& ctx, const types::MessageInfo& info, const WAWebProtobufsE2E::Message& msg);
  void StoreHistoricalMessageSecrets(const Context& ctx, const WAWebProtobufsHistorySync::HistorySync& record);
  void StoreLIDSyncMessage(const Context& ctx, const std::string& payload);
  void StoreGlobalSettings(const Context& ctx, const WAWebProtobufsHistorySync::GlobalSettings& settings);
  void StoreHistoricalPNLIDMappings(const Context& ctx, const WAWebProtobufsHistorySync::HistorySync& record);
  bool HandleDecryptedMessage(const Context& ctx, const types::MessageInfo& info,
                              const std::shared_ptr<WAWebProtobufsE2E::Message>& msg, int64_t retryCount);
  Result<util::Bytes> DecryptMsgSecret(const Context& ctx, const types::events::Message& msg, std::string_view useCase,
                                       util::ByteView iv, util::ByteView payload,
                                       const WACommon::MessageKey& origMsgKey);
  // Both halves of the result are Bytes, so the compiler cannot catch the two being exchanged when
  // they are fed to DecryptMsgSecret, which takes iv before payload.
  Result<std::pair<util::Bytes, util::Bytes>> EncryptMsgSecret(const Context& ctx, const types::JID& ownID,
                                                               const types::JID& chat, const types::JID& origSender,
                                                               const std::string& origMsgID, std::string_view useCase,
                                                               util::ByteView plaintext);
  // The secret, iv and payload are three adjacent views of one type. Check their order at the call
  // and keep the buffers behind them alive until it returns.
  Result<util::Bytes> DecryptBotMessage(const Context& ctx, util::ByteView messageSecret, util::ByteView iv,
                                        util::ByteView payload, const std::string& messageID,
                                        const types::JID& targetSenderJID, const types::MessageInfo& info);
  void HandleEncryptNotification(const Context& ctx, const NodePtr& node);
  void HandleAppStateNotification(const Context& ctx, const NodePtr& node);
  void HandlePictureNotification(const Context& ctx, const NodePtr& node);
  void HandleDeviceNotification(const Context& ctx, const NodePtr& node);
  void HandleFBDeviceNotification(const Context& ctx, const NodePtr& node);
  // Takes the node by reference along with an address given separately, unlike the handlers around
  // it that take a NodePtr. The caller must keep the node alive for the call.
  void HandleOwnDevicesNotification(const Context& ctx, const binary::Node& node, const types::JID& from);
  void HandleBlocklist(const Context& ctx, const binary::Node& node);
  void HandleAccountSyncNotification(const Context& ctx, const NodePtr& node);
  void HandlePrivacyTokenNotification(const Context& ctx, const NodePtr& node);
  std::vector<types::NewsletterMessage> ParseNewsletterMessages(const binary::Node& node);
  void HandleNewsletterNotification(const Context& ctx, const NodePtr& node);
  void HandleMexNotification(const Context& ctx, const NodePtr& node);
  void HandleStatusNotification(const Context& ctx, const NodePtr& node);
  void HandleNotification(const Context& ctx, const NodePtr& node);
  void HandleChatState(const Context& ctx, const NodePtr& node);
  void HandlePresence(const Context& ctx, const NodePtr& node);
  void HandleReceipt(const Context& ctx, const NodePtr& node);
  // The partial receipt is const, so details read from participants have to go into copies of it;
  // the caller's object stays as it was.
  void HandleGroupedReceipt(const types::events::Receipt& partial, const binary::Node& participants);
  // Three outcomes: an error, success with no receipt to report, and success with a receipt. Check
  // the Result first and then the optional; nullopt is not a failure.
  Result<std::optional<types::events::Receipt>> ParseReceipt(const binary::Node& node);
  // The function is taken by value because it may run after this call has returned. Capture what
  // it needs by value or shared pointer; a reference to a local could dangle by then.
  void BackgroundIfAsyncAck(std::function<void()> fn);
  // Keep the returned function until handling of the node is over and then call it, with true if
  // the handling was cancelled. Dropping it unused can leave a deferred ack unsent.
  std::function<void(bool cancelled)> MaybeDeferredAck(const Context& ctx, const NodePtr& node);
  void SendAck(const Context& ctx, const binary::Node& node, int errorCode);
  void SendMessageReceipt(const Context& ctx, const types::MessageInfo& info, const binary::Node& node);
  // The messages are shared, not copied. A caller that still has a non-const pointer to one must
  // not change it afterwards, or the remembered message changes too. The fb argument defaults to
  // null for sends that have only msg.
  Result<void> AddRecentMessage(const Context& ctx, const types::JID& to, const std::string& id,
                                std::shared_ptr<const WAWebProtobufsE2E::Message> msg,
                                std::shared_ptr<const WAMsgApplication::MessageApplication> fb = nullptr);
  // Returns a plain RecentMessage, so a miss can show only in its contents. GetMessageForRetry
  // separates the cases by type: error, nothing found, or a message.
  RecentMessage GetRecentMessage(const types::JID& to, const std::string& id);
  Result<std::optional<RecentMessage>> GetMessageForRetry(const Context& ctx, const types::events::Receipt& receipt,
                                                          const std::string& id);
  // The decision is the bool in the second position; the string only accompanies it, so do not
  // decide by whether the string is empty.
  std::pair<std::string, bool> ShouldRecreateSession(const Context& ctx, int64_t retryCount, const types::JID& jid);
  void TryHandleRetryReceipt(const Context& ctx, const types::events::Receipt& receipt, const NodePtr& node);
  Result<void> HandleRetryReceipt(const Context& ctx, const types::events::Receipt& receipt, const NodePtr& node);
  void CancelDelayedRequestFromPhone(const std::string& messageID);
  // Takes no Context, so a caller cannot stop the delayed request by cancelling one. Use
  // CancelDelayedRequestFromPhone with the message's ID, or ClearDelayedMessageRequests for the
  // pending requests together.
  void DelayedRequestMessageFromPhone(const types::MessageInfo& info);
  void ImmediateRequestMessageFromPhone(const Context& ctx, const types::MessageInfo& info);
  void ClearDelayedMessageRequests();
  void SendRetryReceipt(const Context& ctx, const NodePtr& node, const types::MessageInfo& info,
                        bool forceIncludeIdentity);
  Result<std::vector<types::JID>> GetBroadcastListParticipants(const Context& ctx, const types::JID& jid);
  Result<std::vector<types::JID>> GetStatusBroadcastRecipients(const Context& ctx);
  util::Bytes GenerateCsToken(const Context& ctx, const types::JID& jid);
  Result<void> StoreNCTSalt(const Context& ctx, const util::Bytes& salt);
  Result<void> ClearNCTSalt(const Context& ctx);
  // The media key and the two hashes are optional Bytes of one type, so their order matters and
  // the compiler will not check it: key, hash of the encrypted file, then hash of the file itself.
  Result<util::Bytes> DownloadAndDecrypt(const Context& ctx, const std::string& url,
                                         const std::optional<util::Bytes>& mediaKey, const MediaType& mediaType,
                                         const std::optional<util::Bytes>& encFileHash,
                                         const std::optional<util::Bytes>& fileHash);
  Result<util::Bytes> DownloadMedia(const Context& ctx, const std::string& url, size_t limit);
  Result<void> DownloadAndDecryptToFile(const Context& ctx, const std::string& url,
                                        const std::optional<util::Bytes>& mediaKey, const MediaType& mediaType,
                                        const std::optional<util::Bytes>& encFileHash,
                                        const std::optional<util::Bytes>& fileHash, DownloadFile& file);
  // The hash stream and the byte count belong to the caller and are updated through references. If
  // an attempt fails partway they may already cover some bytes, so start a new attempt with fresh
  // ones and a file reset to match.
  Result<void> DownloadMediaToFile(const Context& ctx, const std::string& url, DownloadFile& file,
                                   util::SHA256Stream& sum, uint64_t& written);
  // The result is a shared pointer to const data: a caller can go on using the connection it holds
  // even if the client takes up a newer one, but its copy does not update itself.
  Result<std::shared_ptr<const MediaConn>> RefreshMediaConn(const Context& ctx, bool force);
  Result<std::shared_ptr<const MediaConn>> QueryMediaConn(const Context& ctx);
  void HandleMediaRetryNotification(const Context& ctx, const NodePtr& node);
  // Takes both the serialized bytes and the message, and the bytes must be the ones sent. Protobuf
  // does not promise a canonical encoding, so serializing the message again could give different
  // bytes for equal content.
  binary::Node GetMessageReportingToken(util::ByteView msgProtobuf, const WAWebProtobufsE2E::Message& msg,
                                        const types::JID& senderJID, const types::JID& remoteJID,
                                        const std::string& messageID);
  Result<util::Bytes> SendNewsletter(const Context& ctx, const types::JID& to, const std::string& id,
                                     const WAWebProtobufsE2E::Message& message, const std::string& mediaID,
                                     MessageDebugTimings& timings);
  // The timings are written through a reference, so use a separate object for each send. Note the
  // order ownID, then to, which SendDM shares.
  Result<routeResult> SendGroup(const Context& ctx, const types::JID& ownID, const types::JID& to,
                                const std::vector<types::JID>& participants, const std::string& id,
                                const WAWebProtobufsE2E::Message& message, MessageDebugTimings& timings,
                                const nodeExtraParams& extra);
  Result<util::Bytes> SendPeerMessage(const Context& ctx, const types::JID& to, const std::string& id,
                                      const WAWebProtobufsE2E::Message& message, MessageDebugTimings& timings);
  Result<routeResult> SendDM(const Context& ctx, const types::JID& ownID, const types::JID& to, const std::string& id,
                             const WAWebProtobufsE2E::Message& message, MessageDebugTimings& timings,
                             const nodeExtraParams& extra);
  // Returns the finished node to its caller, so a test can look at the encrypted form of a peer
  // message before it is passed on.
  Result<binary::Node> PreparePeerMessageNode(const Context& ctx, const types::JID& to, const std::string& id,
                                              const WAWebProtobufsE2E::Message& message, MessageDebugTimings& timings);
  std::vector<binary::Node> GetMessageContent(binary::Node baseNode, const WAWebProtobufsE2E::Message& msg,
                                              const binary::AttrMap& msgAttrs, bool includeIdentity,
                                              const nodeExtraParams& extra);
  // Takes plaintexts that are already serialized, beside the message they come from, so all three
  // must describe the same send. The result pairs the node with a list of addresses.
  Result<std::pair<binary::Node, std::vector<types::JID>>> PrepareMessageNode(
      const Context& ctx, const types::JID& to, const std::string& id, const WAWebProtobufsE2E::Message& message,
      const std::vector<types::JID>& participants, const util::Bytes& plaintext, const util::Bytes& dsmPlaintext,
      MessageDebugTimings& timings, const nodeExtraParams& extra);
  binary::Node MakeDeviceIdentityNode();
  Result<std::pair<std::vector<binary::Node>, bool>> EncryptMessageForDevices(
      const Context& ctx, const std::vector<types::JID>& allDevices, const std::string& id,
      const util::Bytes& msgPlaintext, const util::Bytes& dsmPlaintext, const binary::AttrMap& encAttrs);
  // The wire and encryption identities are separate because they can differ: a node may name a
  // device by one address while its session is kept under another. Exchanging them compiles. A
  // null bundle means none was fetched; in Signal a bundle is needed to start a session, not to go
  // on with one.
  Result<std::pair<binary::Node, bool>> EncryptMessageForDeviceAndWrap(
      const Context& ctx, const util::Bytes& plaintext, const types::JID& wireIdentity,
      const types::JID& encryptionIdentity, const PreKeyBundle* bundle, const binary::AttrMap& encAttrs,
      const std::unordered_map<std::string, bool>& existingSessions);
  // Here extraAttrs and existingSessions are pointers and may be null, where the wrapping method
  // takes references. A null session map is a different input from an empty one.
  Result<std::pair<binary::Node, bool>> EncryptMessageForDevice(
      const Context& ctx, const util::Bytes& plaintext, const types::JID& to, const PreKeyBundle* bundle,
      const binary::AttrMap* extraAttrs, const std::unordered_map<std::string, bool>* existingSessions);
  // The order is to, then ownID, the reverse of SendGroup and SendDM. Both are JIDs, so moving a
  // call between the two families without exchanging them compiles and addresses the wrong party.
  // SendDMV3 follows the same order.
  Result<routeResult> SendGroupV3(const Context& ctx, const types::JID& to, const types::JID& ownID,
                                  const std::string& id, const util::Bytes& appBytes, const messageAttrs& attrs,
                                  const util::Bytes& tag, MessageDebugTimings& timings);
  Result<routeResult> SendDMV3(const Context& ctx, const types::JID& to, const types::JID& ownID, const std::string& id,
                               const util::Bytes& appBytes, const messageAttrs& attrs, const util::Bytes& tag,
                               MessageDebugTimings& timings);
  // The payload and the key distribution are raw pointers so that one can be absent. They are
  // borrowed, and must stay alive for the call.
  Result<std::pair<binary::Node, std::vector<types::JID>>> PrepareMessageNodeV3(
      const Context& ctx, const types::JID& to, const types::JID& ownID, const std::string& id,
      const FBTransportPayload* payload, const FBSenderKeyDistribution* skdm, const messageAttrs& attrs,
      const util::Bytes& tag, const std::vector<types::JID>& participants, MessageDebugTimings& timings);
  // The dsm is a required reference for the whole batch but a nullable pointer in the two
  // per-device methods below, which lets it be included for some devices and left out for others.
  Result<std::vector<binary::Node>> EncryptMessageForDevicesV3(
      const Context& ctx, const std::vector<types::JID>& devices, const types::JID& ownID, const std::string& id,
      const FBTransportPayload* payload, const FBSenderKeyDistribution* skdm, const FBDeviceSentMessage& dsm,
      const binary::AttrMap& encAttrs);
  Result<binary::Node> EncryptMessageForDeviceAndWrapV3(const Context& ctx, const FBTransportPayload* payload,
                                                        const FBSenderKeyDistribution* skdm,
                                                        const FBDeviceSentMessage* dsm, const types::JID& to,
                                                        const PreKeyBundle* bundle, const binary::AttrMap& encAttrs,
                                                        const std::unordered_map<std::string, bool>* existingSessions);
  Result<binary::Node> EncryptMessageForDeviceV3(const Context& ctx, const FBTransportPayload* payload,
                                                 const FBSenderKeyDistribution* skdm, const FBDeviceSentMessage* dsm,
                                                 const types::JID& to, const PreKeyBundle* bundle,
                                                 const binary::AttrMap& encAttrs,
                                                 const std::unordered_map<std::string, bool>* existingSessions);
  types::JID ResolveTCTokenStorageLID(const Context& ctx, const types::JID& jid);
  types::Time GetTCTokenSenderTS(const types::JID& jid);
  // Checks and sets in one call. Doing the same with GetTCTokenSenderTS followed by
  // SetTCTokenSenderTS would leave a gap in which another thread could store a different time. The
  // bool tells whether the new time was accepted.
  bool ValidateAndSetTCTokenSenderTS(const types::JID& jid, types::Time senderTS);
  void SetTCTokenSenderTS(const types::JID& jid, types::Time ts);
  // No lock is added on the way through this handle either, so do not run it while other threads
  // may be using the same map.
  void UnlockedCleanupTCTokenSenderTSMap();
  Result<std::optional<util::Bytes>> EnsureTCToken(const Context& ctx, const types::JID& jid);
  void DeleteExpiredPrivacyTokens();
  // Takes no Context and returns nothing, so its caller can neither cancel it nor see a failure.
  // IssuePrivacyToken takes a Context and returns the answer node.
  void IssuePrivacyTokenAndSave(const types::JID& jid, types::Time senderTS);
  Result<NodePtr> IssuePrivacyToken(const Context& ctx, const types::JID& jid, types::Time ts);
  // The size and hash are passed beside the source and must describe exactly its bytes. Check the
  // returned Result before reading resp, since after an error it may be unfilled or only partly
  // filled.
  Result<void> RawUpload(const Context& ctx, const MediaSource& data, uint64_t size, util::ByteView fileHash,
                         const MediaType& mediaType, bool newsletter, UploadResponse& resp);
  // Two adjacent bools are easy to exchange: (ctx, name, true, false) asks for a full sync
  // regardless of earlier ones, while (ctx, name, false, true) asks for a sync just where none has
  // been done. The events found come back in the Result.
  Result<std::vector<Event>> FetchAppState(const Context& ctx, const std::string& name, bool fullSync,
                                           bool onlyIfNotSynced);
  bool HandleAppStateRecovery(const Context& ctx,
                              const WAWebProtobufsE2E::PeerDataOperationRequestResponseMessage& resp);
  // The starting state is const and the new one is returned, so the caller's state survives a
  // failure unchanged. To apply a further patch list, pass the returned state; starting again from
  // the old one would lose the first step.
  Result<appstate::HashState> ApplyAppStatePatches(const Context& ctx, const std::string& name,
                                                   const appstate::HashState& state, const appstate::PatchList& patches,
                                                   bool fullSync, std::vector<Event>* events);
  Result<void> CollectEventsToDispatch(const Context& ctx, const std::string& name,
                                       const std::vector<appstate::Mutation>& mutations, bool fullSync,
                                       std::vector<Event>* events);
  // Three outcomes: an error, a mutation that produces no event, and an event handed back in the
  // optional.
  Result<std::optional<Event>> DispatchAppState(const Context& ctx, const std::string& name,
                                                const appstate::Mutation& mutation, bool fullSync);
  Result<appstate::PatchList> FetchAppStatePatches(const Context& ctx, const std::string& name, uint64_t fromVersion,
                                                   bool snapshot);
  void RequestMissingAppStateKeys(const Context& ctx, const appstate::PatchList& patches);
  void RequestAppStateKeys(const Context& ctx, const std::vector<util::Bytes>& keyIDs);
  // The patch is taken by value, so the caller's copy stays as it was built. With allowRetry false
  // a failure is meant to be final for this call.
  Result<void> SendAppState(const Context& ctx, appstate::PatchInfo patch, bool allowRetry);
  Result<NodePtr> SendGroupIQ(const Context& ctx, InfoQueryType type, const types::JID& jid, binary::Node content);
  // Pass true for lockParticipantCache unless the calling thread already holds that lock. False
  // leaves the cache unguarded by this call, and locking a non-recursive mutex twice on one thread
  // deadlocks.
  std::pair<std::vector<store::LIDMapping>, std::vector<store::RedactedPhoneEntry>> CacheGroupInfo(
      const types::GroupInfo& info, bool lockParticipantCache);
  Result<types::GroupInfo> GetGroupInfo(const Context& ctx, const types::JID& jid, bool lockParticipantCache);
  Result<groupMetaCache> GetCachedGroupData(const Context& ctx, const types::JID& jid);
  std::pair<types::GroupInfo, std::optional<Error>> ParseGroupNode(const binary::Node& node);
  Result<GroupNotification> ParseGroupCreate(const binary::Node& node, const binary::Node& create);
  Result<std::pair<types::events::GroupInfo, std::vector<store::LIDMapping>>> ParseGroupChange(
      const binary::Node& node);
  // Takes the parsed event, the first half of what ParseGroupChange returns, so parse the node
  // before updating the cache.
  void UpdateGroupParticipantCache(const types::events::GroupInfo& evt);
  Result<GroupNotification> ParseGroupNotification(const binary::Node& node);
  MexAnswer SendMexIQ(const Context& ctx, std::string_view queryID, boost::json::value variables);
  // Metadata and error are independent optionals, so having no error does not prove there is
  // metadata. Test both before dereferencing the first.
  std::pair<std::optional<types::NewsletterMetadata>, std::optional<Error>> GetNewsletterInfo(const Context& ctx,
                                                                                              boost::json::object input,
                                                                                              bool fetchViewerMeta);
  // The settings are changed in place, and the returned event is a separate value. Pass a copy if
  // the earlier settings are still needed.
  types::events::PrivacySettings ParsePrivacySettings(const binary::Node& privacyNode,
                                                      types::PrivacySettings& settings);
  void HandlePrivacySettingsNotification(const Context& ctx, const binary::Node& privacyNode);
  Result<types::BusinessProfile> ParseBusinessProfile(const binary::Node& node);
  void HandleHistoricalPushNames(const Context& ctx, const std::vector<WAWebProtobufsHistorySync::Pushname>& names);
  void UpdatePushName(const Context& ctx, const types::JID& user, const types::JID& userAlt,
                      const std::optional<types::MessageInfo>& info, const std::string& name);
  void UpdateBusinessName(const Context& ctx, const types::JID& user, const types::JID& userAlt,
                          const std::optional<types::MessageInfo>& info, const std::string& name);
  // Returns the raw answer node, while GetFBIDDevices returns a list of addresses. Use this one to
  // inspect what the server sent.
  Result<std::shared_ptr<const binary::Node>> GetFBIDDevicesInternal(const Context& ctx,
                                                                     const std::vector<types::JID>& jids);
  Result<std::vector<types::JID>> GetFBIDDevices(const Context& ctx, const std::vector<types::JID>& jids);
  // Do not confuse ctx, which governs the call, with context, a string sent as part of the query.
  // Mode and context are adjacent string views, so their order matters too.
  Result<std::shared_ptr<const binary::Node>> Usync(const Context& ctx, const std::vector<types::JID>& jids,
                                                    std::string_view mode, std::string_view context,
                                                    std::vector<binary::Node> query,
                                                    const std::vector<UsyncQueryExtras>& extra = {});
  types::Blocklist ParseBlocklist(const binary::Node& node);

 private:
  // This share of ownership is also what keeps p_ usable, since the parts belong to the client.
  std::shared_ptr<Client> c;
  // Borrowed and never deleted here. It must point at the parts of the same client that c holds,
  // or calls would mix two clients.
  const ClientParts* p_ = nullptr;
};

}  // namespace parlo
