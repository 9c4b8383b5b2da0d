#include "parlo/internals.h"
#include "parlo/account_queries.h"
#include "parlo/appstate_sync.h"
#include "parlo/connection.h"
#include "parlo/history_worker.h"

#include "parlo/account_caches.h"
#include "parlo/appstate/appstate.h"
#include "parlo/media.h"
#include "parlo/notifications.h"
#include "parlo/pairing.h"
#include "parlo/prekeys.h"
#include "parlo/reception.h"

namespace parlo {

DangerousInternalClient Client::DangerousInternals() { return DangerousInternalClient(shared_from_this()); }

void DangerousInternalClient::SetTransport(socket::HTTPClient transport, SetProxyOptions opt) {
  if (!opt.NoWebsocket) {
    c->SetPreLoginHTTPClient(transport);
    if (!opt.OnlyLogin) c->SetWebsocketHTTPClient(transport);
  }
  if (!opt.NoMedia) c->SetMediaHTTPClient(std::move(transport));
}

socket::HTTPClient DangerousInternalClient::MediaHTTP() { return c->mediaHTTP(); }
socket::HTTPClient DangerousInternalClient::WebsocketHTTP() { return c->websocketHTTP(); }
socket::HTTPClient DangerousInternalClient::PreLoginHTTP() { return c->preLoginHTTP(); }
const ClientEnvironment& DangerousInternalClient::Environment() { return c->environment(); }

types::JID DangerousInternalClient::GetOwnID() {
  if (!c || !c->Store) return types::EmptyJID;
  return c->Store->ID().value_or(types::EmptyJID);
}

types::JID DangerousInternalClient::GetOwnLID() {
  if (!c || !c->Store) return types::EmptyJID;
  return c->Store->LID();
}

Result<std::shared_ptr<DangerousInternalClient::Waiter>> DangerousInternalClient::SendIQAsync(const Context& ctx,
                                                                                              InfoQuery query) {
  auto sent = c->conn_->sendIQAsyncAndGetData(ctx, query);
  if (!sent) return util::fail(sent.error());
  return std::move(sent->first);
}

std::pair<bool, bool> DangerousInternalClient::SendKeepAlive(const Context& connCtx) {
  return c->conn_->sendKeepAlive(connCtx);
}

std::pair<types::MsgBotInfo, std::optional<Error>> DangerousInternalClient::ParseMsgBotInfo(const binary::Node& node) {
  types::MsgBotInfo out;
  auto r = Receiver::parseMsgBotInfo(node, out);
  return {out, r ? std::nullopt : std::optional<Error>(r.error())};
}

std::pair<types::MsgMetaInfo, std::optional<Error>> DangerousInternalClient::ParseMsgMetaInfo(
    const binary::Node& node) {
  types::MsgMetaInfo out;
  auto r = Receiver::parseMsgMetaInfo(node, out);
  return {out, r ? std::nullopt : std::optional<Error>(r.error())};
}

Result<util::Bytes> DangerousInternalClient::DownloadExternalAppStateBlob(
    const Context& ctx, const WAServerSync::ExternalBlobReference& ref) {
  return c->Download(ctx, ref);
}

Result<util::Bytes> DangerousInternalClient::DownloadPossiblyEncryptedMediaWithRetries(
    const Context& ctx, const std::string& url, const std::optional<util::Bytes>& encFileHash) {
  return c->media_->downloadPossiblyEncryptedMediaWithRetries(ctx, url, encFileHash);
}

Result<http::Response> DangerousInternalClient::DoMediaDownloadRequest(
    const Context& ctx, const std::string& url, size_t limit,
    const std::function<Result<void>(const http::Response&, std::string_view)>& sink) {
  return c->media_->doMediaDownloadRequest(ctx, url, limit, sink);
}

Result<util::Bytes> DangerousInternalClient::DownloadEncryptedMedia(const Context& ctx, const std::string& url,
                                                                    const util::Bytes& encFileHash) {
  return c->media_->downloadEncryptedMedia(ctx, url, encFileHash);
}

Result<util::Bytes> DangerousInternalClient::DownloadPossiblyEncryptedMediaWithRetriesToFile(
    const Context& ctx, const std::string& url, const std::optional<util::Bytes>& encFileHash, DownloadFile& file) {
  return c->media_->downloadPossiblyEncryptedMediaWithRetriesToFile(ctx, url, encFileHash, file);
}

Result<util::Bytes> DangerousInternalClient::DownloadEncryptedMediaToFile(const Context& ctx, const std::string& url,
                                                                          const util::Bytes& encFileHash,
                                                                          DownloadFile& file) {
  return c->media_->downloadEncryptedMediaToFile(ctx, url, encFileHash, file);
}

bool DangerousInternalClient::ShouldIncludeReportingToken(const WAWebProtobufsE2E::Message& message) {
  return c->shouldIncludeReportingToken(message);
}

std::pair<std::vector<const appstate::Mutation*>, std::vector<store::ContactEntry>>
DangerousInternalClient::FilterContacts(const std::vector<appstate::Mutation>& mutations) {
  return AppStateSync::filterContacts(mutations);
}

auto DangerousInternalClient::GetSocketWaitChan() -> std::shared_ptr<util::Channel<bool>> {
  return c->conn_->getSocketWaitChan();
}
auto DangerousInternalClient::CloseSocketWaitChan() -> void { c->conn_->closeSocketWaitChan(); }
auto DangerousInternalClient::Connect(const Context& ctx) -> Result<void> { return c->conn_->connect(ctx); }
auto DangerousInternalClient::UnlockedConnect(const Context& ctx) -> Result<void> { return c->conn_->connect(ctx); }
auto DangerousInternalClient::OnDisconnect(const Context& ctx, const std::shared_ptr<socket::NoiseSocket>& ns,
                                           bool remote) -> void {
  c->conn_->onDisconnect(ctx, ns, remote);
}
auto DangerousInternalClient::ExpectDisconnect() -> void { c->conn_->expectDisconnect(); }
auto DangerousInternalClient::ResetExpectedDisconnect() -> void { c->conn_->resetExpectedDisconnect(); }
auto DangerousInternalClient::IsExpectedDisconnect() -> bool { return c->conn_->isExpectedDisconnect(); }
auto DangerousInternalClient::AutoReconnect(const Context& ctx) -> void { c->conn_->autoReconnect(ctx); }
auto DangerousInternalClient::UnlockedDisconnect() -> void { c->conn_->unlockedDisconnect(); }
auto DangerousInternalClient::HandleFrame(const Context& ctx, util::ByteView data) -> void {
  c->conn_->handleFrame(ctx, data);
}
auto DangerousInternalClient::HandlerQueueLoop(const Context& evtCtx, const Context& connCtx) -> void {
  c->conn_->handlerQueueLoop(evtCtx, connCtx);
}
auto DangerousInternalClient::SendNodeAndGetData(const Context& ctx, const binary::Node& node) -> Result<util::Bytes> {
  return c->sendNodeAndGetData(ctx, node);
}
auto DangerousInternalClient::SendNode(const Context& ctx, const binary::Node& node) -> Result<void> {
  return c->sendNode(ctx, node);
}
auto DangerousInternalClient::DispatchEvent(const Event& evt) -> bool { return c->dispatchEvent(evt); }
auto DangerousInternalClient::GetUnifiedSessionID() -> std::string { return c->getUnifiedSessionID(); }
auto DangerousInternalClient::SendUnifiedSession() -> void { c->sendUnifiedSession(); }
auto DangerousInternalClient::GenerateRequestID() -> std::string { return c->conn_->generateRequestID(); }
auto DangerousInternalClient::ClearResponseWaiters(const binary::Node& node) -> void {
  c->conn_->clearResponseWaiters(node);
}
auto DangerousInternalClient::WaitResponse(const std::string& id, std::function<void(const NodePtr&)> onAnswer)
    -> std::shared_ptr<Waiter> {
  return c->conn_->waitResponse(id, onAnswer);
}
auto DangerousInternalClient::CancelResponse(const std::string& id, const std::shared_ptr<Waiter>& w) -> void {
  c->conn_->cancelResponse(id, w);
}
auto DangerousInternalClient::ReceiveResponse(const Context& ctx, const NodePtr& node) -> bool {
  return c->conn_->receiveResponse(ctx, node);
}
auto DangerousInternalClient::SendIQAsyncAndGetData(const Context& ctx, InfoQuery& query,
                                                    std::function<void(const NodePtr&)> onAnswer)
    -> Result<std::pair<std::shared_ptr<Waiter>, util::Bytes>> {
  return c->conn_->sendIQAsyncAndGetData(ctx, query, onAnswer);
}
auto DangerousInternalClient::SendIQ(const Context& ctx, InfoQuery query) -> Result<NodePtr> {
  return c->sendIQ(ctx, std::move(query));
}
auto DangerousInternalClient::RetryFrame(const Context& ctx, const std::string& kind, const std::string& id,
                                         const util::Bytes& data, const NodePtr& origResp, util::Duration timeout)
    -> Result<NodePtr> {
  return c->conn_->retryFrame(ctx, kind, id, data, origResp, timeout);
}
auto DangerousInternalClient::KeepAliveLoop(const Context& ctx, const Context& connCtx) -> void {
  c->conn_->keepAliveLoop(ctx, connCtx);
}
auto DangerousInternalClient::DoHandshake(const Context& ctx, const std::shared_ptr<socket::FrameSocket>& fs,
                                          const util::keys::KeyPair& ephemeral) -> Result<void> {
  return c->conn_->doHandshake(ctx, fs, ephemeral);
}
auto DangerousInternalClient::HandleStreamError(const Context& ctx, const NodePtr& node) -> void {
  c->handleStreamError(ctx, node);
}
auto DangerousInternalClient::HandleIB(const Context& ctx, const NodePtr& node) -> void { c->handleIB(ctx, node); }
auto DangerousInternalClient::HandleConnectFailure(const Context& ctx, const NodePtr& node) -> void {
  c->handleConnectFailure(ctx, node);
}
auto DangerousInternalClient::HandleConnectSuccess(const Context& ctx, const NodePtr& node) -> void {
  c->handleConnectSuccess(ctx, node);
}
auto DangerousInternalClient::GetServerPreKeyCount(const Context& ctx) -> Result<int> {
  return c->prekeys_->getServerPreKeyCount(ctx);
}
auto DangerousInternalClient::UploadPreKeys(const Context& ctx, bool initialUpload) -> void {
  c->prekeys_->uploadPreKeys(ctx, initialUpload);
}
auto DangerousInternalClient::FetchPreKeysNoError(const Context& ctx, const std::vector<types::JID>& users)
    -> std::map<types::JID, std::optional<PreKeyBundle>> {
  return c->prekeys_->fetchPreKeysNoError(ctx, users);
}
auto DangerousInternalClient::FetchPreKeys(const Context& ctx, const std::vector<types::JID>& users)
    -> Result<std::map<types::JID, PreKeyResp>> {
  return c->prekeys_->fetchPreKeys(ctx, users);
}
auto DangerousInternalClient::HandleIQ(const Context& ctx, const NodePtr& node) -> void { c->handleIQ(ctx, node); }
auto DangerousInternalClient::HandlePairDevice(const Context& ctx, const NodePtr& node) -> void {
  c->linking_->handlePairDevice(ctx, node);
}
auto DangerousInternalClient::GetQRClientType() -> PairClientType { return c->linking_->getQRClientType(); }
auto DangerousInternalClient::MakeQRData(const std::string& ref, const PairClientType& clientType) -> std::string {
  return c->linking_->makeQRData(ref, clientType);
}
auto DangerousInternalClient::HandlePairSuccess(const Context& ctx, const NodePtr& node) -> void {
  c->linking_->handlePairSuccess(ctx, node);
}
auto DangerousInternalClient::HandlePair(const Context& ctx, const util::Bytes& deviceIdentityBytes,
                                         const std::string& reqID, const std::string& businessName,
                                         const std::string& platform, const types::JID& jid, const types::JID& lid)
    -> Result<void> {
  return c->linking_->handlePair(ctx, deviceIdentityBytes, reqID, businessName, platform, jid, lid);
}
auto DangerousInternalClient::SendPairError(const Context& ctx, const std::string& id, int code,
                                            const std::string& text) -> void {
  c->linking_->sendPairError(ctx, id, code, text);
}
auto DangerousInternalClient::TryHandleCodePairNotification(const Context& ctx, const NodePtr& node) -> void {
  c->notifications_->tryHandleCodePairNotification(ctx, node);
}
auto DangerousInternalClient::HandleCodePairNotification(const Context& ctx, const NodePtr& node) -> Result<void> {
  return c->linking_->handleCodePairNotification(ctx, node);
}
auto DangerousInternalClient::HandlePasskeyNotification(const Context& ctx, const NodePtr& node) -> void {
  c->notifications_->handlePasskeyNotification(ctx, node);
}
auto DangerousInternalClient::TryHandlePasskeyContinuationNotification(const Context& ctx, const NodePtr& node)
    -> void {
  c->notifications_->tryHandlePasskeyContinuationNotification(ctx, node);
}
auto DangerousInternalClient::HandlePasskeyContinuationNotification(const Context& ctx, const NodePtr& node)
    -> Result<void> {
  return c->linking_->handlePasskeyContinuationNotification(ctx, node);
}
auto DangerousInternalClient::GetCompanionRef(const Context& ctx) -> Result<std::string> {
  return c->linking_->getCompanionRef(ctx);
}
auto DangerousInternalClient::GetPasskeyRequestOptions(const Context& ctx) -> Result<types::WebAuthnPublicKey> {
  return c->linking_->getPasskeyRequestOptions(ctx);
}
auto DangerousInternalClient::HandleDecryptedArmadillo(const Context& ctx, const types::MessageInfo& info,
                                                       const util::Bytes& plaintext, int64_t retryCount,
                                                       bool& protobufFailed) -> bool {
  return c->receiver_->handleDecryptedArmadillo(ctx, info, plaintext, retryCount, protobufFailed);
}
auto DangerousInternalClient::HandleCallEvent(const Context& ctx, const NodePtr& node) -> void {
  c->handleCallEvent(ctx, node);
}
auto DangerousInternalClient::HandleEncryptedMessage(const Context& ctx, const NodePtr& node) -> void {
  c->handleEncryptedMessage(ctx, node);
}
auto DangerousInternalClient::ParseMessageSource(const binary::Node& node, bool requireParticipant)
    -> Result<types::MessageSource> {
  return c->receiver_->parseMessageSource(node, requireParticipant);
}
auto DangerousInternalClient::ParseMessageInfo(const binary::Node& node) -> Result<types::MessageInfo> {
  return c->receiver_->parseMessageInfo(node);
}
auto DangerousInternalClient::HandlePlaintextMessage(const Context& ctx, const types::MessageInfo& info,
                                                     const binary::Node& node) -> bool {
  return c->receiver_->handlePlaintextMessage(ctx, info, node);
}
auto DangerousInternalClient::MigrateSessionStore(const Context& ctx, const types::JID& pn, const types::JID& lid)
    -> void {
  c->receiver_->migrateSessionStore(ctx, pn, lid);
}
auto DangerousInternalClient::DecryptMessages(const Context& ctx, types::MessageInfo info, const NodePtr& node)
    -> void {
  c->receiver_->decryptMessages(ctx, info, node);
}
auto DangerousInternalClient::ClearUntrustedIdentity(const Context& ctx, const types::JID& target) -> Result<void> {
  return c->receiver_->clearUntrustedIdentity(ctx, target);
}
auto DangerousInternalClient::BufferedDecrypt(const Context& ctx, util::ByteView ciphertext, types::Time serverTS,
                                              const std::function<Result<util::Bytes>(const Context&)>& step,
                                              const std::vector<std::string>& extra)
    -> Result<std::pair<util::Bytes, util::Bytes>> {
  return c->receiver_->bufferedDecrypt(ctx, ciphertext, serverTS, step, extra);
}
auto DangerousInternalClient::DecryptDM(const Context& ctx, const binary::Node& child, const types::JID& from,
                                        bool isPreKey, types::Time serverTS) -> Result<Decrypted> {
  return c->receiver_->decryptDM(ctx, child, from, isPreKey, serverTS);
}
auto DangerousInternalClient::DecryptGroupMsg(const Context& ctx, const binary::Node& child, const types::JID& from,
                                              const types::JID& chat, types::Time serverTS) -> Result<Decrypted> {
  return c->receiver_->decryptGroupMsg(ctx, child, from, chat, serverTS);
}
auto DangerousInternalClient::HandleSenderKeyDistributionMessage(const Context& ctx, const types::JID& chat,
                                                                 const types::JID& from, const std::string& axolotlSKDM)
    -> void {
  c->receiver_->handleSenderKeyDistributionMessage(ctx, chat, from, axolotlSKDM);
}
auto DangerousInternalClient::HandleHistorySyncNotificationLoop(const std::weak_ptr<Client>& weak,
                                                                HistorySyncQueue queue) -> void {
  HistoryWorker::handleHistorySyncNotificationLoop(weak, std::move(queue));
}
auto DangerousInternalClient::HandleAppStateSyncKeyShare(const Context& ctx,
                                                         const WAWebProtobufsE2E::AppStateSyncKeyShare& keys) -> void {
  c->appState_->handleAppStateSyncKeyShare(ctx, keys);
}
auto DangerousInternalClient::HandlePlaceholderResendResponse(
    const WAWebProtobufsE2E::PeerDataOperationRequestResponseMessage& msg) -> bool {
  return c->receiver_->handlePlaceholderResendResponse(msg);
}
auto DangerousInternalClient::HandleProtocolMessage(const Context& ctx, const types::MessageInfo& info,
                                                    const WAWebProtobufsE2E::Message& msg) -> bool {
  return c->receiver_->handleProtocolMessage(ctx, info, msg);
}
auto DangerousInternalClient::ProcessProtocolParts(const Context& ctx, const types::MessageInfo& info,
                                                   const WAWebProtobufsE2E::Message& msg) -> bool {
  return c->receiver_->processProtocolParts(ctx, info, msg);
}
auto DangerousInternalClient::StoreMessageSecret(const Context& ctx, const types::MessageInfo& info,
                                                 const WAWebProtobufsE2E::Message& msg) -> void {
  c->receiver_->storeMessageSecret(ctx, info, msg);
}
auto DangerousInternalClient::StoreHistoricalMessageSecrets(const Context& ctx,
                                                            const WAWebProtobufsHistorySync::HistorySync& record)
    -> void {
  c->history_->storeHistoricalMessageSecrets(ctx, record);
}
auto DangerousInternalClient::StoreLIDSyncMessage(const Context& ctx, const std::string& payload) -> void {
  c->receiver_->storeLIDSyncMessage(ctx, payload);
}
auto DangerousInternalClient::StoreGlobalSettings(const Context& ctx,
                                                  const WAWebProtobufsHistorySync::GlobalSettings& settings) -> void {
  c->history_->storeGlobalSettings(ctx, settings);
}
auto DangerousInternalClient::StoreHistoricalPNLIDMappings(const Context& ctx,
                                                           const WAWebProtobufsHistorySync::HistorySync& record)
    -> void {
  c->history_->storeHistoricalPNLIDMappings(ctx, record);
}
auto DangerousInternalClient::HandleDecryptedMessage(const Context& ctx, const types::MessageInfo& info,
                                                     const std::shared_ptr<WAWebProtobufsE2E::Message>& msg,
                                                     int64_t retryCount) -> bool {
  return c->receiver_->handleDecryptedMessage(ctx, info, msg, retryCount);
}
auto DangerousInternalClient::DecryptMsgSecret(const Context& ctx, const types::events::Message& msg,
                                               std::string_view useCase, util::ByteView iv, util::ByteView payload,
                                               const WACommon::MessageKey& origMsgKey) -> Result<util::Bytes> {
  return c->receiver_->decryptMsgSecret(ctx, msg, useCase, iv, payload, origMsgKey);
}
auto DangerousInternalClient::EncryptMsgSecret(const Context& ctx, const types::JID& ownID, const types::JID& chat,
                                               const types::JID& origSender, const std::string& origMsgID,
                                               std::string_view useCase, util::ByteView plaintext)
    -> Result<std::pair<util::Bytes, util::Bytes>> {
  return c->receiver_->encryptMsgSecret(ctx, ownID, chat, origSender, origMsgID, useCase, plaintext);
}
auto DangerousInternalClient::DecryptBotMessage(const Context& ctx, util::ByteView messageSecret, util::ByteView iv,
                                                util::ByteView payload, const std::string& messageID,
                                                const types::JID& targetSenderJID, const types::MessageInfo& info)
    -> Result<util::Bytes> {
  return c->receiver_->decryptBotMessage(ctx, messageSecret, iv, payload, messageID, targetSenderJID, info);
}
auto DangerousInternalClient::HandleEncryptNotification(const Context& ctx, const NodePtr& node) -> void {
  c->notifications_->handleEncryptNotification(ctx, node);
}
auto DangerousInternalClient::HandleAppStateNotification(const Context& ctx, const NodePtr& node) -> void {
  c->notifications_->handleAppStateNotification(ctx, node);
}
auto DangerousInternalClient::HandlePictureNotification(const Context& ctx, const NodePtr& node) -> void {
  c->notifications_->handlePictureNotification(ctx, node);
}
auto DangerousInternalClient::HandleDeviceNotification(const Context& ctx, const NodePtr& node) -> void {
  c->notifications_->handleDeviceNotification(ctx, node);
}
auto DangerousInternalClient::HandleFBDeviceNotification(const Context& ctx, const NodePtr& node) -> void {
  c->notifications_->handleFBDeviceNotification(ctx, node);
}
auto DangerousInternalClient::HandleOwnDevicesNotification(const Context& ctx, const binary::Node& node,
                                                           const types::JID& from) -> void {
  c->notifications_->handleOwnDevicesNotification(ctx, node, from);
}
auto DangerousInternalClient::HandleBlocklist(const Context& ctx, const binary::Node& node) -> void {
  c->notifications_->handleBlocklist(ctx, node);
}
auto DangerousInternalClient::HandleAccountSyncNotification(const Context& ctx, const NodePtr& node) -> void {
  c->notifications_->handleAccountSyncNotification(ctx, node);
}
auto DangerousInternalClient::HandlePrivacyTokenNotification(const Context& ctx, const NodePtr& node) -> void {
  c->notifications_->handlePrivacyTokenNotification(ctx, node);
}
auto DangerousInternalClient::ParseNewsletterMessages(const binary::Node& node)
    -> std::vector<types::NewsletterMessage> {
  return c->queries_->parseNewsletterMessages(node);
}
auto DangerousInternalClient::HandleNewsletterNotification(const Context& ctx, const NodePtr& node) -> void {
  c->notifications_->handleNewsletterNotification(ctx, node);
}
auto DangerousInternalClient::HandleMexNotification(const Context& ctx, const NodePtr& node) -> void {
  c->notifications_->handleMexNotification(ctx, node);
}
auto DangerousInternalClient::HandleStatusNotification(const Context& ctx, const NodePtr& node) -> void {
  c->notifications_->handleStatusNotification(ctx, node);
}
auto DangerousInternalClient::HandleNotification(const Context& ctx, const NodePtr& node) -> void {
  c->handleNotification(ctx, node);
}
auto DangerousInternalClient::HandleChatState(const Context& ctx, const NodePtr& node) -> void {
  c->handleChatState(ctx, node);
}
auto DangerousInternalClient::HandlePresence(const Context& ctx, const NodePtr& node) -> void {
  c->handlePresence(ctx, node);
}
auto DangerousInternalClient::HandleReceipt(const Context& ctx, const NodePtr& node) -> void {
  c->handleReceipt(ctx, node);
}
auto DangerousInternalClient::HandleGroupedReceipt(const types::events::Receipt& partial,
                                                   const binary::Node& participants) -> void {
  c->receiver_->handleGroupedReceipt(partial, participants);
}
auto DangerousInternalClient::ParseReceipt(const binary::Node& node) -> Result<std::optional<types::events::Receipt>> {
  return c->receiver_->parseReceipt(node);
}
auto DangerousInternalClient::BackgroundIfAsyncAck(std::function<void()> fn) -> void {
  c->receiver_->backgroundIfAsyncAck(std::move(fn));
}
auto DangerousInternalClient::MaybeDeferredAck(const Context& ctx, const NodePtr& node)
    -> std::function<void(bool cancelled)> {
  return c->maybeDeferredAck(ctx, node);
}
auto DangerousInternalClient::SendAck(const Context& ctx, const binary::Node& node, int errorCode) -> void {
  c->sendAck(ctx, node, errorCode);
}
auto DangerousInternalClient::SendMessageReceipt(const Context& ctx, const types::MessageInfo& info,
                                                 const binary::Node& node) -> void {
  c->receiver_->sendMessageReceipt(ctx, info, node);
}
auto DangerousInternalClient::AddRecentMessage(const Context& ctx, const types::JID& to, const std::string& id,
                                               std::shared_ptr<const WAWebProtobufsE2E::Message> msg,
                                               std::shared_ptr<const WAMsgApplication::MessageApplication> fb)
    -> Result<void> {
  return c->sender_->addRecentMessage(ctx, to, id, msg, fb);
}
auto DangerousInternalClient::GetRecentMessage(const types::JID& to, const std::string& id) -> RecentMessage {
  return c->sender_->getRecentMessage(to, id);
}
auto DangerousInternalClient::GetMessageForRetry(const Context& ctx, const types::events::Receipt& receipt,
                                                 const std::string& id) -> Result<std::optional<RecentMessage>> {
  return c->receiver_->getMessageForRetry(ctx, receipt, id);
}
auto DangerousInternalClient::ShouldRecreateSession(const Context& ctx, int64_t retryCount, const types::JID& jid)
    -> std::pair<std::string, bool> {
  return c->receiver_->shouldRecreateSession(ctx, retryCount, jid);
}
auto DangerousInternalClient::TryHandleRetryReceipt(const Context& ctx, const types::events::Receipt& receipt,
                                                    const NodePtr& node) -> void {
  c->receiver_->tryHandleRetryReceipt(ctx, receipt, node);
}
auto DangerousInternalClient::HandleRetryReceipt(const Context& ctx, const types::events::Receipt& receipt,
                                                 const NodePtr& node) -> Result<void> {
  return c->receiver_->handleRetryReceipt(ctx, receipt, node);
}
auto DangerousInternalClient::CancelDelayedRequestFromPhone(const std::string& messageID) -> void {
  c->receiver_->cancelDelayedRequestFromPhone(messageID);
}
auto DangerousInternalClient::DelayedRequestMessageFromPhone(const types::MessageInfo& info) -> void {
  c->receiver_->delayedRequestMessageFromPhone(info);
}
auto DangerousInternalClient::ImmediateRequestMessageFromPhone(const Context& ctx, const types::MessageInfo& info)
    -> void {
  c->receiver_->immediateRequestMessageFromPhone(ctx, info);
}
auto DangerousInternalClient::ClearDelayedMessageRequests() -> void { c->receiver_->clearDelayedMessageRequests(); }
auto DangerousInternalClient::SendRetryReceipt(const Context& ctx, const NodePtr& node, const types::MessageInfo& info,
                                               bool forceIncludeIdentity) -> void {
  c->receiver_->sendRetryReceipt(ctx, node, info, forceIncludeIdentity);
}
auto DangerousInternalClient::GetBroadcastListParticipants(const Context& ctx, const types::JID& jid)
    -> Result<std::vector<types::JID>> {
  return c->sender_->getBroadcastListParticipants(ctx, jid);
}
auto DangerousInternalClient::GetStatusBroadcastRecipients(const Context& ctx) -> Result<std::vector<types::JID>> {
  return c->sender_->getStatusBroadcastRecipients(ctx);
}
auto DangerousInternalClient::GenerateCsToken(const Context& ctx, const types::JID& jid) -> util::Bytes {
  return c->sender_->generateCsToken(ctx, jid);
}
auto DangerousInternalClient::StoreNCTSalt(const Context& ctx, const util::Bytes& salt) -> Result<void> {
  return c->sender_->storeNCTSalt(ctx, salt);
}
auto DangerousInternalClient::ClearNCTSalt(const Context& ctx) -> Result<void> { return c->sender_->clearNCTSalt(ctx); }
auto DangerousInternalClient::DownloadAndDecrypt(const Context& ctx, const std::string& url,
                                                 const std::optional<util::Bytes>& mediaKey, const MediaType& mediaType,
                                                 const std::optional<util::Bytes>& encFileHash,
                                                 const std::optional<util::Bytes>& fileHash) -> Result<util::Bytes> {
  return c->media_->downloadAndDecrypt(ctx, url, mediaKey, mediaType, encFileHash, fileHash);
}
auto DangerousInternalClient::DownloadMedia(const Context& ctx, const std::string& url, size_t limit)
    -> Result<util::Bytes> {
  return c->media_->downloadMedia(ctx, url, limit);
}
auto DangerousInternalClient::DownloadAndDecryptToFile(const Context& ctx, const std::string& url,
                                                       const std::optional<util::Bytes>& mediaKey,
                                                       const MediaType& mediaType,
                                                       const std::optional<util::Bytes>& encFileHash,
                                                       const std::optional<util::Bytes>& fileHash, DownloadFile& file)
    -> Result<void> {
  return c->media_->downloadAndDecryptToFile(ctx, url, mediaKey, mediaType, encFileHash, fileHash, file);
}
auto DangerousInternalClient::DownloadMediaToFile(const Context& ctx, const std::string& url, DownloadFile& file,
                                                  util::SHA256Stream& sum, uint64_t& written) -> Result<void> {
  return c->media_->downloadMediaToFile(ctx, url, file, sum, written);
}
auto DangerousInternalClient::RefreshMediaConn(const Context& ctx, bool force)
    -> Result<std::shared_ptr<const MediaConn>> {
  return c->media_->refreshMediaConn(ctx, force);
}
auto DangerousInternalClient::QueryMediaConn(const Context& ctx) -> Result<std::shared_ptr<const MediaConn>> {
  return c->media_->queryMediaConn(ctx);
}
auto DangerousInternalClient::HandleMediaRetryNotification(const Context& ctx, const NodePtr& node) -> void {
  c->notifications_->handleMediaRetryNotification(ctx, node);
}
auto DangerousInternalClient::GetMessageReportingToken(util::ByteView msgProtobuf,
                                                       const WAWebProtobufsE2E::Message& msg,
                                                       const types::JID& senderJID, const types::JID& remoteJID,
                                                       const std::string& messageID) -> binary::Node {
  return c->sender_->getMessageReportingToken(msgProtobuf, msg, senderJID, remoteJID, messageID);
}
auto DangerousInternalClient::SendNewsletter(const Context& ctx, const types::JID& to, const std::string& id,
                                             const WAWebProtobufsE2E::Message& message, const std::string& mediaID,
                                             MessageDebugTimings& timings) -> Result<util::Bytes> {
  return c->sender_->sendNewsletter(ctx, to, id, message, mediaID, timings);
}
auto DangerousInternalClient::SendGroup(const Context& ctx, const types::JID& ownID, const types::JID& to,
                                        const std::vector<types::JID>& participants, const std::string& id,
                                        const WAWebProtobufsE2E::Message& message, MessageDebugTimings& timings,
                                        const nodeExtraParams& extra) -> Result<routeResult> {
  return c->sender_->sendGroup(ctx, ownID, to, participants, id, message, timings, extra);
}
auto DangerousInternalClient::SendPeerMessage(const Context& ctx, const types::JID& to, const std::string& id,
                                              const WAWebProtobufsE2E::Message& message, MessageDebugTimings& timings)
    -> Result<util::Bytes> {
  return c->sender_->sendPeerMessage(ctx, to, id, message, timings);
}
auto DangerousInternalClient::SendDM(const Context& ctx, const types::JID& ownID, const types::JID& to,
                                     const std::string& id, const WAWebProtobufsE2E::Message& message,
                                     MessageDebugTimings& timings, const nodeExtraParams& extra)
    -> Result<routeResult> {
  return c->sender_->sendDM(ctx, ownID, to, id, message, timings, extra);
}
auto DangerousInternalClient::PreparePeerMessageNode(const Context& ctx, const types::JID& to, const std::string& id,
                                                     const WAWebProtobufsE2E::Message& message,
                                                     MessageDebugTimings& timings) -> Result<binary::Node> {
  return c->sender_->preparePeerMessageNode(ctx, to, id, message, timings);
}
auto DangerousInternalClient::GetMessageContent(binary::Node baseNode, const WAWebProtobufsE2E::Message& msg,
                                                const binary::AttrMap& msgAttrs, bool includeIdentity,
                                                const nodeExtraParams& extra) -> std::vector<binary::Node> {
  return c->sender_->getMessageContent(std::move(baseNode), msg, msgAttrs, includeIdentity, extra);
}
auto DangerousInternalClient::PrepareMessageNode(const Context& ctx, const types::JID& to, const std::string& id,
                                                 const WAWebProtobufsE2E::Message& message,
                                                 const std::vector<types::JID>& participants,
                                                 const util::Bytes& plaintext, const util::Bytes& dsmPlaintext,
                                                 MessageDebugTimings& timings, const nodeExtraParams& extra)
    -> Result<std::pair<binary::Node, std::vector<types::JID>>> {
  return c->sender_->prepareMessageNode(ctx, to, id, message, participants, plaintext, dsmPlaintext, timings, extra);
}
auto DangerousInternalClient::MakeDeviceIdentityNode() -> binary::Node { return c->sender_->makeDeviceIdentityNode(); }
auto DangerousInternalClient::EncryptMessageForDevices(const Context& ctx, const std::vector<types::JID>& allDevices,
                                                       const std::string& id, const util::Bytes& msgPlaintext,
                                                       const util::Bytes& dsmPlaintext, const binary::AttrMap& encAttrs)
    -> Result<std::pair<std::vector<binary::Node>, bool>> {
  return c->sender_->encryptMessageForDevices(ctx, allDevices, id, msgPlaintext, dsmPlaintext, encAttrs);
}
auto DangerousInternalClient::EncryptMessageForDeviceAndWrap(
    const Context& ctx, const util::Bytes& plaintext, const types::JID& wireIdentity,
    const types::JID& encryptionIdentity, const PreKeyBundle* bundle, const binary::AttrMap& encAttrs,
    const std::unordered_map<std::string, bool>& existingSessions) -> Result<std::pair<binary::Node, bool>> {
  return c->sender_->encryptMessageForDeviceAndWrap(ctx, plaintext, wireIdentity, encryptionIdentity, bundle, encAttrs,
                                                    existingSessions);
}
auto DangerousInternalClient::EncryptMessageForDevice(const Context& ctx, const util::Bytes& plaintext,
                                                      const types::JID& to, const PreKeyBundle* bundle,
                                                      const binary::AttrMap* extraAttrs,
                                                      const std::unordered_map<std::string, bool>* existingSessions)
    -> Result<std::pair<binary::Node, bool>> {
  return c->sender_->encryptMessageForDevice(ctx, plaintext, to, bundle, extraAttrs, existingSessions);
}
auto DangerousInternalClient::SendGroupV3(const Context& ctx, const types::JID& to, const types::JID& ownID,
                                          const std::string& id, const util::Bytes& appBytes, const messageAttrs& attrs,
                                          const util::Bytes& tag, MessageDebugTimings& timings) -> Result<routeResult> {
  return c->sender_->sendGroupV3(ctx, to, ownID, id, appBytes, attrs, tag, timings);
}
auto DangerousInternalClient::SendDMV3(const Context& ctx, const types::JID& to, const types::JID& ownID,
                                       const std::string& id, const util::Bytes& appBytes, const messageAttrs& attrs,
                                       const util::Bytes& tag, MessageDebugTimings& timings) -> Result<routeResult> {
  return c->sender_->sendDMV3(ctx, to, ownID, id, appBytes, attrs, tag, timings);
}
auto DangerousInternalClient::PrepareMessageNodeV3(const Context& ctx, const types::JID& to, const types::JID& ownID,
                                                   const std::string& id, const FBTransportPayload* payload,
                                                   const FBSenderKeyDistribution* skdm, const messageAttrs& attrs,
                                                   const util::Bytes& tag, const std::vector<types::JID>& participants,
                                                   MessageDebugTimings& timings)
    -> Result<std::pair<binary::Node, std::vector<types::JID>>> {
  return c->sender_->prepareMessageNodeV3(ctx, to, ownID, id, payload, skdm, attrs, tag, participants, timings);
}
auto DangerousInternalClient::EncryptMessageForDevicesV3(
    const Context& ctx, const std::vector<types::JID>& devices, const types::JID& ownID, const std::string& id,
    const FBTransportPayload* payload, const FBSenderKeyDistribution* skdm, const FBDeviceSentMessage& dsm,
    const binary::AttrMap& encAttrs) -> Result<std::vector<binary::Node>> {
  return c->sender_->encryptMessageForDevicesV3(ctx, devices, ownID, id, payload, skdm, dsm, encAttrs);
}
auto DangerousInternalClient::EncryptMessageForDeviceAndWrapV3(
    const Context& ctx, const FBTransportPayload* payload, const FBSenderKeyDistribution* skdm,
    const FBDeviceSentMessage* dsm, const types::JID& to, const PreKeyBundle* bundle, const binary::AttrMap& encAttrs,
    const std::unordered_map<std::string, bool>* existingSessions) -> Result<binary::Node> {
  return c->sender_->encryptMessageForDeviceAndWrapV3(ctx, payload, skdm, dsm, to, bundle, encAttrs, existingSessions);
}
auto DangerousInternalClient::EncryptMessageForDeviceV3(const Context& ctx, const FBTransportPayload* payload,
                                                        const FBSenderKeyDistribution* skdm,
                                                        const FBDeviceSentMessage* dsm, const types::JID& to,
                                                        const PreKeyBundle* bundle, const binary::AttrMap& encAttrs,
                                                        const std::unordered_map<std::string, bool>* existingSessions)
    -> Result<binary::Node> {
  return c->sender_->encryptMessageForDeviceV3(ctx, payload, skdm, dsm, to, bundle, encAttrs, existingSessions);
}
auto DangerousInternalClient::ResolveTCTokenStorageLID(const Context& ctx, const types::JID& jid) -> types::JID {
  return c->queries_->resolveTCTokenStorageLID(ctx, jid);
}
auto DangerousInternalClient::GetTCTokenSenderTS(const types::JID& jid) -> types::Time {
  return c->caches_->getTCTokenSenderTS(jid);
}
auto DangerousInternalClient::ValidateAndSetTCTokenSenderTS(const types::JID& jid, types::Time senderTS) -> bool {
  return c->caches_->validateAndSetTCTokenSenderTS(jid, senderTS);
}
auto DangerousInternalClient::SetTCTokenSenderTS(const types::JID& jid, types::Time ts) -> void {
  c->caches_->setTCTokenSenderTS(jid, ts);
}
auto DangerousInternalClient::UnlockedCleanupTCTokenSenderTSMap() -> void { c->caches_->cleanupTCTokenSenderTSMap(); }
auto DangerousInternalClient::EnsureTCToken(const Context& ctx, const types::JID& jid)
    -> Result<std::optional<util::Bytes>> {
  return c->queries_->ensureTCToken(ctx, jid);
}
auto DangerousInternalClient::DeleteExpiredPrivacyTokens() -> void { c->caches_->deleteExpiredPrivacyTokens(); }
auto DangerousInternalClient::IssuePrivacyTokenAndSave(const types::JID& jid, types::Time senderTS) -> void {
  c->sender_->issuePrivacyTokenAndSave(jid, senderTS);
}
auto DangerousInternalClient::IssuePrivacyToken(const Context& ctx, const types::JID& jid, types::Time ts)
    -> Result<NodePtr> {
  return c->sender_->issuePrivacyToken(ctx, jid, ts);
}
auto DangerousInternalClient::RawUpload(const Context& ctx, const MediaSource& data, uint64_t size,
                                        util::ByteView fileHash, const MediaType& mediaType, bool newsletter,
                                        UploadResponse& resp) -> Result<void> {
  return c->media_->rawUpload(ctx, data, size, fileHash, mediaType, newsletter, resp);
}
auto DangerousInternalClient::FetchAppState(const Context& ctx, const std::string& name, bool fullSync,
                                            bool onlyIfNotSynced) -> Result<std::vector<Event>> {
  return c->appState_->fetchAppState(ctx, name, fullSync, onlyIfNotSynced);
}
auto DangerousInternalClient::HandleAppStateRecovery(
    const Context& ctx, const WAWebProtobufsE2E::PeerDataOperationRequestResponseMessage& resp) -> bool {
  return c->appState_->handleAppStateRecovery(ctx, resp);
}
auto DangerousInternalClient::ApplyAppStatePatches(const Context& ctx, const std::string& name,
                                                   const appstate::HashState& state, const appstate::PatchList& patches,
                                                   bool fullSync, std::vector<Event>* events)
    -> Result<appstate::HashState> {
  return c->appState_->applyAppStatePatches(ctx, name, state, patches, fullSync, events);
}
auto DangerousInternalClient::CollectEventsToDispatch(const Context& ctx, const std::string& name,
                                                      const std::vector<appstate::Mutation>& mutations, bool fullSync,
                                                      std::vector<Event>* events) -> Result<void> {
  return c->appState_->collectEventsToDispatch(ctx, name, mutations, fullSync, events);
}
auto DangerousInternalClient::DispatchAppState(const Context& ctx, const std::string& name,
                                               const appstate::Mutation& mutation, bool fullSync)
    -> Result<std::optional<Event>> {
  return c->appState_->dispatchAppState(ctx, name, mutation, fullSync);
}
auto DangerousInternalClient::FetchAppStatePatches(const Context& ctx, const std::string& name, uint64_t fromVersion,
                                                   bool snapshot) -> Result<appstate::PatchList> {
  return c->appState_->fetchAppStatePatches(ctx, name, fromVersion, snapshot);
}
auto DangerousInternalClient::RequestMissingAppStateKeys(const Context& ctx, const appstate::PatchList& patches)
    -> void {
  c->appState_->requestMissingAppStateKeys(ctx, patches);
}
auto DangerousInternalClient::RequestAppStateKeys(const Context& ctx, const std::vector<util::Bytes>& keyIDs) -> void {
  c->appState_->requestAppStateKeys(ctx, keyIDs);
}
auto DangerousInternalClient::SendAppState(const Context& ctx, appstate::PatchInfo patch, bool allowRetry)
    -> Result<void> {
  return c->appState_->sendAppState(ctx, std::move(patch), allowRetry);
}
auto DangerousInternalClient::SendGroupIQ(const Context& ctx, InfoQueryType type, const types::JID& jid,
                                          binary::Node content) -> Result<NodePtr> {
  return c->queries_->sendGroupIQ(ctx, std::move(type), jid, std::move(content));
}
auto DangerousInternalClient::CacheGroupInfo(const types::GroupInfo& info, bool lockParticipantCache)
    -> std::pair<std::vector<store::LIDMapping>, std::vector<store::RedactedPhoneEntry>> {
  return c->caches_->cacheGroupInfo(info, lockParticipantCache);
}
auto DangerousInternalClient::GetGroupInfo(const Context& ctx, const types::JID& jid, bool lockParticipantCache)
    -> Result<types::GroupInfo> {
  return c->queries_->getGroupInfo(ctx, jid, lockParticipantCache);
}
auto DangerousInternalClient::GetCachedGroupData(const Context& ctx, const types::JID& jid)
    -> Result<AccountQueries::groupMetaCache> {
  return c->caches_->getCachedGroupData(ctx, jid);
}
auto DangerousInternalClient::ParseGroupNode(const binary::Node& node)
    -> std::pair<types::GroupInfo, std::optional<Error>> {
  return c->queries_->parseGroupNode(node);
}
auto DangerousInternalClient::ParseGroupCreate(const binary::Node& node, const binary::Node& create)
    -> Result<AccountQueries::GroupNotification> {
  return c->queries_->parseGroupCreate(node, create);
}
auto DangerousInternalClient::ParseGroupChange(const binary::Node& node)
    -> Result<std::pair<types::events::GroupInfo, std::vector<store::LIDMapping>>> {
  return c->queries_->parseGroupChange(node);
}
auto DangerousInternalClient::UpdateGroupParticipantCache(const types::events::GroupInfo& evt) -> void {
  c->caches_->updateGroupParticipantCache(evt);
}
auto DangerousInternalClient::ParseGroupNotification(const binary::Node& node)
    -> Result<AccountQueries::GroupNotification> {
  return c->queries_->parseGroupNotification(node);
}
auto DangerousInternalClient::SendMexIQ(const Context& ctx, std::string_view queryID, boost::json::value variables)
    -> AccountQueries::MexAnswer {
  return c->queries_->sendMexIQ(ctx, queryID, std::move(variables));
}
auto DangerousInternalClient::GetNewsletterInfo(const Context& ctx, boost::json::object input, bool fetchViewerMeta)
    -> std::pair<std::optional<types::NewsletterMetadata>, std::optional<Error>> {
  return c->queries_->getNewsletterInfo(ctx, std::move(input), fetchViewerMeta);
}
auto DangerousInternalClient::ParsePrivacySettings(const binary::Node& privacyNode, types::PrivacySettings& settings)
    -> types::events::PrivacySettings {
  return c->queries_->parsePrivacySettings(privacyNode, settings);
}
auto DangerousInternalClient::HandlePrivacySettingsNotification(const Context& ctx, const binary::Node& privacyNode)
    -> void {
  c->queries_->handlePrivacySettingsNotification(ctx, privacyNode);
}
auto DangerousInternalClient::ParseBusinessProfile(const binary::Node& node) -> Result<types::BusinessProfile> {
  return c->queries_->parseBusinessProfile(node);
}
auto DangerousInternalClient::HandleHistoricalPushNames(const Context& ctx,
                                                        const std::vector<WAWebProtobufsHistorySync::Pushname>& names)
    -> void {
  c->queries_->handleHistoricalPushNames(ctx, names);
}
auto DangerousInternalClient::UpdatePushName(const Context& ctx, const types::JID& user, const types::JID& userAlt,
                                             const std::optional<types::MessageInfo>& info, const std::string& name)
    -> void {
  c->queries_->updatePushName(ctx, user, userAlt, info, name);
}
auto DangerousInternalClient::UpdateBusinessName(const Context& ctx, const types::JID& user, const types::JID& userAlt,
                                                 const std::optional<types::MessageInfo>& info, const std::string& name)
    -> void {
  c->queries_->updateBusinessName(ctx, user, userAlt, info, name);
}
auto DangerousInternalClient::GetFBIDDevicesInternal(const Context& ctx, const std::vector<types::JID>& jids)
    -> Result<std::shared_ptr<const binary::Node>> {
  return c->queries_->getFBIDDevicesInternal(ctx, jids);
}
auto DangerousInternalClient::GetFBIDDevices(const Context& ctx, const std::vector<types::JID>& jids)
    -> Result<std::vector<types::JID>> {
  return c->queries_->getFBIDDevices(ctx, jids);
}
auto DangerousInternalClient::Usync(const Context& ctx, const std::vector<types::JID>& jids, std::string_view mode,
                                    std::string_view context, std::vector<binary::Node> query,
                                    const std::vector<AccountQueries::UsyncQueryExtras>& extra)
    -> Result<std::shared_ptr<const binary::Node>> {
  return c->queries_->usync(ctx, jids, mode, context, std::move(query), extra);
}
auto DangerousInternalClient::ParseBlocklist(const binary::Node& node) -> types::Blocklist {
  return c->queries_->parseBlocklist(node);
}

}  // namespace parlo
