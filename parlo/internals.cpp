/*
 * Lets a caller run single steps of a client's connection, pairing, receive, send, media and sync
 * work from outside. A handle holds the client in c and its parts in p_. Its methods forward to
 * the part that does the work and hand back that part's result, with small changes of shape in a
 * few. The handle keeps no other state, and takes a lock itself in one place, the disconnect. A
 * caller therefore enters in the middle of a longer path: whatever the usual path does before and
 * after a step, such as taking a chat's turn, waiting for an answer or dispatching events, is left
 * to the caller.
 */
#include "parlo/internals.h"
#include "parlo/internal/account_queries.h"
#include "parlo/internal/appstate_sync.h"
#include "parlo/internal/connection.h"
#include "parlo/internal/history_worker.h"

#include "parlo/appstate/appstate.h"
#include "parlo/internal/account_caches.h"
#include "parlo/internal/media.h"
#include "parlo/internal/notifications.h"
#include "parlo/internal/pairing.h"
#include "parlo/internal/prekeys.h"
#include "parlo/internal/reception.h"

namespace parlo {

// shared_from_this needs the client to be owned by a std::shared_ptr already; on one held any
// other way it throws std::bad_weak_ptr. The handle then shares that ownership, so the client
// lives at least as long as the handle.
DangerousInternalClient Client::DangerousInternals() { return DangerousInternalClient(shared_from_this(), *parts_); }

// Without a client, as before, only the steps that check for one (GetOwnID, GetOwnLID) answer.
DangerousInternalClient::DangerousInternalClient(std::shared_ptr<Client> client) : c(std::move(client)) {
  // Goes through the client's own factory to reach its parts: the temporary handle made there is
  // dropped at the end of the statement and its p_ is copied. The order matters too, as c has been
  // moved into place before it is read here.
  if (c) p_ = c->DangerousInternals().p_;
}

// Spreads one transport over up to three uses. With the three options false, pre-login, websocket
// and media all get it. With OnlyLogin alone set, pre-login and media change and the websocket
// keeps what it had. With NoWebsocket set, OnlyLogin has no effect, because it is read inside that
// branch.
void DangerousInternalClient::SetTransport(socket::HTTPClient transport, SetProxyOptions opt) {
  if (!opt.NoWebsocket) {
    // Passed as a copy, since the same transport may still be needed for the websocket and for
    // media.
    c->SetPreLoginHTTPClient(transport);
    if (!opt.OnlyLogin) c->SetWebsocketHTTPClient(transport);
  }
  // The last use, so the transport can be moved. Moving it earlier would hand an emptied one to
  // the setters after it.
  if (!opt.NoMedia) c->SetMediaHTTPClient(std::move(transport));
}

// These three read the transports back from the core, one for each setter used by SetTransport, so
// they show which of them a given set of options changed.
socket::HTTPClient DangerousInternalClient::MediaHTTP() { return p_->core->mediaHTTP(); }
socket::HTTPClient DangerousInternalClient::WebsocketHTTP() { return p_->core->websocketHTTP(); }
socket::HTTPClient DangerousInternalClient::PreLoginHTTP() { return p_->core->preLoginHTTP(); }
// Handed out by reference, unlike the transports above. A caller that wants it for longer than it
// keeps the client has to copy it.
const ClientEnvironment& DangerousInternalClient::Environment() { return p_->core->environment(); }

// No client, no store and a store without an ID all end in the same EmptyJID, so a caller cannot
// tell these cases apart from the answer.
types::JID DangerousInternalClient::GetOwnID() {
  if (!c || !c->Store) return types::EmptyJID;
  return c->Store->ID().value_or(types::EmptyJID);
}

// Checks the client and the store like GetOwnID, but the store gives its LID as a plain value
// here, so there is no fallback for a missing one: what the store holds is returned as it is.
types::JID DangerousInternalClient::GetOwnLID() {
  if (!c || !c->Store) return types::EmptyJID;
  return c->Store->LID();
}

// The query is this call's own copy because the connection takes it by non-const reference;
// changes made to it while sending do not reach the caller. Use SendIQAsyncAndGetData to see them.
Result<std::shared_ptr<DangerousInternalClient::Waiter>> DangerousInternalClient::SendIQAsync(const Context& ctx,
                                                                                              InfoQuery query) {
  auto sent = p_->conn->sendIQAsyncAndGetData(ctx, query);
  // The error is wrapped anew because the two results carry different value types: a pair there, a
  // waiter alone here.
  if (!sent) return util::fail(sent.error());
  // Keeps the waiter and drops the second half, the sent bytes. A caller that may want to send the
  // frame again through RetryFrame needs SendIQAsyncAndGetData, which gives both.
  return std::move(sent->first);
}

std::pair<bool, bool> DangerousInternalClient::SendKeepAlive(const Context& connCtx) {
  return p_->conn->sendKeepAlive(connCtx);
}

// Turns an out-parameter and a Result into a pair. The info comes back on failure too, holding
// whatever was filled in before the error, so test the second half before relying on the first.
// The parser is static: neither c nor p_ is touched.
std::pair<types::MsgBotInfo, std::optional<Error>> DangerousInternalClient::ParseMsgBotInfo(const binary::Node& node) {
  types::MsgBotInfo out;
  auto r = Receiver::parseMsgBotInfo(node, out);
  return {out, r ? std::nullopt : std::optional<Error>(r.error())};
}

// Same shape as ParseMsgBotInfo: an empty second half means success, and on an error the info may
// be filled in part.
std::pair<types::MsgMetaInfo, std::optional<Error>> DangerousInternalClient::ParseMsgMetaInfo(
    const binary::Node& node) {
  types::MsgMetaInfo out;
  auto r = Receiver::parseMsgMetaInfo(node, out);
  return {out, r ? std::nullopt : std::optional<Error>(r.error())};
}

// Goes through the client's public Download rather than the media part, so the blob reference
// takes the same way as other downloadable content, with the choice of overload made by its type.
Result<util::Bytes> DangerousInternalClient::DownloadExternalAppStateBlob(
    const Context& ctx, const WAServerSync::ExternalBlobReference& ref) {
  return c->Download(ctx, ref);
}

// The hash is optional here, while DownloadEncryptedMedia requires one. Pass nullopt when there is
// no hash to give; an empty Bytes is a value that is present and is not the same thing.
Result<util::Bytes> DangerousInternalClient::DownloadPossiblyEncryptedMediaWithRetries(
    const Context& ctx, const std::string& url, const std::optional<util::Bytes>& encFileHash) {
  return p_->media->downloadPossiblyEncryptedMediaWithRetries(ctx, url, encFileHash);
}

// The body reaches sink as string_views, which do not own their bytes: a sink that wants to keep
// them must copy them before it returns. Since sink gives a Result, it can report its own failure,
// for instance a full disk, while the download is going on.
Result<http::Response> DangerousInternalClient::DoMediaDownloadRequest(
    const Context& ctx, const std::string& url, size_t limit,
    const std::function<Result<void>(const http::Response&, std::string_view)>& sink) {
  return p_->media->doMediaDownloadRequest(ctx, url, limit, sink);
}

Result<util::Bytes> DangerousInternalClient::DownloadEncryptedMedia(const Context& ctx, const std::string& url,
                                                                    const util::Bytes& encFileHash) {
  return p_->media->downloadEncryptedMedia(ctx, url, encFileHash);
}

// The file belongs to the caller and is written through a reference, so it has to stay open and in
// place until the call returns. After an error it may hold part of a download.
Result<util::Bytes> DangerousInternalClient::DownloadPossiblyEncryptedMediaWithRetriesToFile(
    const Context& ctx, const std::string& url, const std::optional<util::Bytes>& encFileHash, DownloadFile& file) {
  return p_->media->downloadPossiblyEncryptedMediaWithRetriesToFile(ctx, url, encFileHash, file);
}

Result<util::Bytes> DangerousInternalClient::DownloadEncryptedMediaToFile(const Context& ctx, const std::string& url,
                                                                          const util::Bytes& encFileHash,
                                                                          DownloadFile& file) {
  return p_->media->downloadEncryptedMediaToFile(ctx, url, encFileHash, file);
}

bool DangerousInternalClient::ShouldIncludeReportingToken(const WAWebProtobufsE2E::Message& message) {
  return p_->core->shouldIncludeReportingToken(message);
}

// The mutations in the answer are raw pointers that own nothing. Keep the vector passed in alive
// and do not resize it while they are in use; passing a temporary leaves them dangling once the
// statement ends. The filter is static and needs no client.
std::pair<std::vector<const appstate::Mutation*>, std::vector<store::ContactEntry>>
DangerousInternalClient::FilterContacts(const std::vector<appstate::Mutation>& mutations) {
  return AppStateSync::filterContacts(mutations);
}

// The channel is shared, so the one returned stays usable for the caller even if the connection
// lets go of its own.
auto DangerousInternalClient::GetSocketWaitChan() -> std::shared_ptr<util::Channel<bool>> {
  return p_->conn->getSocketWaitChan();
}
auto DangerousInternalClient::CloseSocketWaitChan() -> void { p_->conn->closeSocketWaitChan(); }
auto DangerousInternalClient::Connect(const Context& ctx) -> Result<void> { return p_->conn->connect(ctx); }
// Runs the very same connect as Connect. Despite the name it is no variant for callers that hold a
// lock.
auto DangerousInternalClient::UnlockedConnect(const Context& ctx) -> Result<void> { return p_->conn->connect(ctx); }
// ns names the socket that ended, so the caller has to pass the one it means, and remote tells
// whether the other side ended it.
auto DangerousInternalClient::OnDisconnect(const Context& ctx, const std::shared_ptr<socket::NoiseSocket>& ns,
                                           bool remote) -> void {
  p_->conn->onDisconnect(ctx, ns, remote);
}
auto DangerousInternalClient::ExpectDisconnect() -> void { p_->conn->expectDisconnect(); }
auto DangerousInternalClient::ResetExpectedDisconnect() -> void { p_->conn->resetExpectedDisconnect(); }
auto DangerousInternalClient::IsExpectedDisconnect() -> bool { return p_->conn->isExpectedDisconnect(); }
auto DangerousInternalClient::AutoReconnect(const Context& ctx) -> void { p_->conn->autoReconnect(ctx); }
// The socket's lock is taken here: a caller from outside cannot hold it, and dropping the socket
// without it races the connection's own steps.
auto DangerousInternalClient::UnlockedDisconnect() -> void {
  // Held exclusively until the function returns, so it covers the whole disconnect. A thread that
  // holds socketLock_ already must not come through here, as it would wait for itself.
  util::WriterLock lk(p_->conn->socketLock_);
  p_->conn->unlockedDisconnect();
}
// data is a view: the buffer behind it must stay unchanged until the call returns.
auto DangerousInternalClient::HandleFrame(const Context& ctx, util::ByteView data) -> void {
  p_->conn->handleFrame(ctx, data);
}
// Two contexts of one type stand side by side: the one for event handling first, the connection's
// second. Swapping them compiles without a warning and ties each to the wrong lifetime. The loop
// occupies the calling thread until it ends.
auto DangerousInternalClient::HandlerQueueLoop(const Context& evtCtx, const Context& connCtx) -> void {
  p_->conn->handlerQueueLoop(evtCtx, connCtx);
}
// Gives back the bytes of the node as sent, which is the form RetryFrame takes as data. SendNode
// below reports success or failure alone, for nodes that will not be repeated.
auto DangerousInternalClient::SendNodeAndGetData(const Context& ctx, const binary::Node& node) -> Result<util::Bytes> {
  return p_->core->sendNodeAndGetData(ctx, node);
}
auto DangerousInternalClient::SendNode(const Context& ctx, const binary::Node& node) -> Result<void> {
  return p_->core->sendNode(ctx, node);
}
auto DangerousInternalClient::DispatchEvent(const Event& evt) -> bool { return p_->core->dispatchEvent(evt); }
auto DangerousInternalClient::GetUnifiedSessionID() -> std::string { return p_->core->unifiedSessionID(); }
auto DangerousInternalClient::SendUnifiedSession() -> void { p_->core->sendUnifiedSession(); }
// An ID from here can tie a request to its answer: pass it to WaitResponse, put it on the node,
// and use it again in CancelResponse.
auto DangerousInternalClient::GenerateRequestID() -> std::string { return p_->conn->generateRequestID(); }
auto DangerousInternalClient::ClearResponseWaiters(const binary::Node& node) -> void {
  p_->conn->clearResponseWaiters(node);
}
// Register the wait before sending the node that carries this id. In the other order the answer
// can arrive while nobody is waiting for it. If the send then fails, give the wait up with
// CancelResponse.
auto DangerousInternalClient::WaitResponse(const std::string& id, std::function<void(const NodePtr&)> onAnswer)
    -> std::shared_ptr<Waiter> {
  return p_->conn->waitResponse(id, onAnswer);
}
// Takes the waiter beside the id, so pass the one WaitResponse returned for that id.
auto DangerousInternalClient::CancelResponse(const std::string& id, const std::shared_ptr<Waiter>& w) -> void {
  p_->conn->cancelResponse(id, w);
}
auto DangerousInternalClient::ReceiveResponse(const Context& ctx, const NodePtr& node) -> bool {
  return p_->conn->receiveResponse(ctx, node);
}
// Here query is a non-const reference, so what is changed in it while sending stays visible to the
// caller, unlike in SendIQAsync. The pair holds the waiter for the answer and the sent bytes, to
// be kept for RetryFrame.
auto DangerousInternalClient::SendIQAsyncAndGetData(const Context& ctx, InfoQuery& query,
                                                    std::function<void(const NodePtr&)> onAnswer)
    -> Result<std::pair<std::shared_ptr<Waiter>, util::Bytes>> {
  return p_->conn->sendIQAsyncAndGetData(ctx, query, onAnswer);
}
// The blocking form: it returns the answer node itself instead of a waiter. The query is moved on,
// as this copy has no further use.
auto DangerousInternalClient::SendIQ(const Context& ctx, InfoQuery query) -> Result<NodePtr> {
  return p_->core->sendIQ(ctx, std::move(query));
}
// kind and id are both strings, in that order. data is a frame obtained from an earlier send, id
// is that of the request it carried, and origResp is the response which led to the retry.
auto DangerousInternalClient::RetryFrame(const Context& ctx, const std::string& kind, const std::string& id,
                                         const util::Bytes& data, const NodePtr& origResp, util::Duration timeout)
    -> Result<NodePtr> {
  return p_->conn->retryFrame(ctx, kind, id, data, origResp, timeout);
}
// The general context comes first and the connection's second, as in HandlerQueueLoop; the
// compiler does not notice a swap. The loop runs in the calling thread.
auto DangerousInternalClient::KeepAliveLoop(const Context& ctx, const Context& connCtx) -> void {
  p_->conn->keepAliveLoop(ctx, connCtx);
}
auto DangerousInternalClient::DoHandshake(const Context& ctx, const std::shared_ptr<socket::FrameSocket>& fs,
                                          const util::keys::KeyPair& ephemeral) -> Result<void> {
  return p_->conn->doHandshake(ctx, fs, ephemeral);
}
// Selects the handler by the fixed tag given here and not by the node's own tag, so a node with
// another tag would still go to this handler. The string has to match the one the handler is
// registered under; the same goes for the other runNodeHandler calls below.
auto DangerousInternalClient::HandleStreamError(const Context& ctx, const NodePtr& node) -> void {
  p_->conn->runNodeHandler("stream:error", ctx, node);
}
auto DangerousInternalClient::HandleIB(const Context& ctx, const NodePtr& node) -> void {
  p_->conn->runNodeHandler("ib", ctx, node);
}
// The tag is "failure", not the method's name: a refused connection arrives under that tag, and an
// accepted one under "success" in the next method.
auto DangerousInternalClient::HandleConnectFailure(const Context& ctx, const NodePtr& node) -> void {
  p_->conn->runNodeHandler("failure", ctx, node);
}
auto DangerousInternalClient::HandleConnectSuccess(const Context& ctx, const NodePtr& node) -> void {
  p_->conn->runNodeHandler("success", ctx, node);
}
auto DangerousInternalClient::GetServerPreKeyCount(const Context& ctx) -> Result<int> {
  return p_->prekeys->getServerPreKeyCount(ctx);
}
auto DangerousInternalClient::UploadPreKeys(const Context& ctx, bool initialUpload) -> void {
  p_->prekeys->uploadPreKeys(ctx, initialUpload);
}
// There is no overall error in this answer. Before using a bundle, check both that the user has an
// entry and that its optional is filled. The encrypt calls take the bundle as a pointer, so keep
// the map alive until they return.
auto DangerousInternalClient::FetchPreKeysNoError(const Context& ctx, const std::vector<types::JID>& users)
    -> std::map<types::JID, std::optional<PreKeyBundle>> {
  return p_->prekeys->fetchPreKeysNoError(ctx, users);
}
// The counterpart with an error: a failed request fails the whole Result, while what was found for
// a single user is in that user's PreKeyResp. Check both levels.
auto DangerousInternalClient::FetchPreKeys(const Context& ctx, const std::vector<types::JID>& users)
    -> Result<std::map<types::JID, PreKeyResp>> {
  return p_->prekeys->fetchPreKeys(ctx, users);
}
auto DangerousInternalClient::HandleIQ(const Context& ctx, const NodePtr& node) -> void {
  p_->conn->runNodeHandler("iq", ctx, node);
}
auto DangerousInternalClient::HandlePairDevice(const Context& ctx, const NodePtr& node) -> void {
  p_->linking->handlePairDevice(ctx, node);
}
auto DangerousInternalClient::GetQRClientType() -> PairClientType { return p_->linking->getQRClientType(); }
// clientType can be taken from GetQRClientType, which gives the value for this client.
auto DangerousInternalClient::MakeQRData(const std::string& ref, const PairClientType& clientType) -> std::string {
  return p_->linking->makeQRData(ref, clientType);
}
// Takes the whole node and returns nothing, so an error is not visible to the caller. HandlePair
// below works on fields already taken from such a node and returns its error.
auto DangerousInternalClient::HandlePairSuccess(const Context& ctx, const NodePtr& node) -> void {
  p_->linking->handlePairSuccess(ctx, node);
}
// Three strings follow each other (request ID, business name, platform) and then two JIDs (jid,
// lid). None of these swaps is caught by the compiler, so check the order at each call.
auto DangerousInternalClient::HandlePair(const Context& ctx, const util::Bytes& deviceIdentityBytes,
                                         const std::string& reqID, const std::string& businessName,
                                         const std::string& platform, const types::JID& jid, const types::JID& lid)
    -> Result<void> {
  return p_->linking->handlePair(ctx, deviceIdentityBytes, reqID, businessName, platform, jid, lid);
}
auto DangerousInternalClient::SendPairError(const Context& ctx, const std::string& id, int code,
                                            const std::string& text) -> void {
  p_->linking->sendPairError(ctx, id, code, text);
}
// Goes to the notifications part and returns nothing. HandleCodePairNotification goes straight to
// the linking part and returns the Result, so use that one when the error matters.
auto DangerousInternalClient::TryHandleCodePairNotification(const Context& ctx, const NodePtr& node) -> void {
  p_->notifications->tryHandleCodePairNotification(ctx, node);
}
auto DangerousInternalClient::HandleCodePairNotification(const Context& ctx, const NodePtr& node) -> Result<void> {
  return p_->linking->handleCodePairNotification(ctx, node);
}
auto DangerousInternalClient::HandlePasskeyNotification(const Context& ctx, const NodePtr& node) -> void {
  p_->notifications->handlePasskeyNotification(ctx, node);
}
// The same split as for code pairing: this form reports nothing, while
// HandlePasskeyContinuationNotification gives the error back.
auto DangerousInternalClient::TryHandlePasskeyContinuationNotification(const Context& ctx, const NodePtr& node)
    -> void {
  p_->notifications->tryHandlePasskeyContinuationNotification(ctx, node);
}
auto DangerousInternalClient::HandlePasskeyContinuationNotification(const Context& ctx, const NodePtr& node)
    -> Result<void> {
  return p_->linking->handlePasskeyContinuationNotification(ctx, node);
}
auto DangerousInternalClient::GetCompanionRef(const Context& ctx) -> Result<std::string> {
  return p_->linking->getCompanionRef(ctx);
}
auto DangerousInternalClient::GetPasskeyRequestOptions(const Context& ctx) -> Result<types::WebAuthnPublicKey> {
  return p_->linking->getPasskeyRequestOptions(ctx);
}
// Two answers leave this call: the returned bool and protobufFailed, which is written through the
// reference. Set the flag to false beforehand, so that its value is defined on a path which does
// not write it.
auto DangerousInternalClient::HandleDecryptedArmadillo(const Context& ctx, const types::MessageInfo& info,
                                                       const util::Bytes& plaintext, int64_t retryCount,
                                                       bool& protobufFailed) -> bool {
  return p_->receiver->handleDecryptedArmadillo(ctx, info, plaintext, retryCount, protobufFailed);
}
auto DangerousInternalClient::HandleCallEvent(const Context& ctx, const NodePtr& node) -> void {
  p_->conn->runNodeHandler("call", ctx, node);
}
// Calls the receiver directly instead of looking up a handler by tag, as HandleCallEvent just
// above does. The node's tag plays no part in the choice here either.
auto DangerousInternalClient::HandleEncryptedMessage(const Context& ctx, const NodePtr& node) -> void {
  p_->receiver->handleEncryptedMessage(ctx, node);
}
auto DangerousInternalClient::ParseMessageSource(const binary::Node& node, bool requireParticipant)
    -> Result<types::MessageSource> {
  return p_->receiver->parseMessageSource(node, requireParticipant);
}
auto DangerousInternalClient::ParseMessageInfo(const binary::Node& node) -> Result<types::MessageInfo> {
  return p_->receiver->parseMessageInfo(node);
}
auto DangerousInternalClient::HandlePlaintextMessage(const Context& ctx, const types::MessageInfo& info,
                                                     const binary::Node& node) -> bool {
  return p_->receiver->handlePlaintextMessage(ctx, info, node);
}
// The phone-number JID comes first and the LID second. Both have the same type, so swapped
// arguments compile and would name the migration's source and target the wrong way round.
auto DangerousInternalClient::MigrateSessionStore(const Context& ctx, const types::JID& pn, const types::JID& lid)
    -> void {
  p_->receiver->migrateSessionStore(ctx, pn, lid);
}
// info is a copy made for this call and is passed on as a named object, so changes made to it
// during decryption are not seen by the caller.
auto DangerousInternalClient::DecryptMessages(const Context& ctx, types::MessageInfo info, const NodePtr& node)
    -> void {
  p_->receiver->decryptMessages(ctx, info, node);
}
auto DangerousInternalClient::ClearUntrustedIdentity(const Context& ctx, const types::JID& target) -> Result<void> {
  return p_->receiver->clearUntrustedIdentity(ctx, target);
}
// step does the actual decryption and receives a Context of its own. Code inside step should work
// with that argument and not with a captured ctx, since the two need not be the same. ciphertext
// is a view and must stay valid during the call.
auto DangerousInternalClient::BufferedDecrypt(const Context& ctx, util::ByteView ciphertext, types::Time serverTS,
                                              const std::function<Result<util::Bytes>(const Context&)>& step,
                                              const std::vector<std::string>& extra)
    -> Result<std::pair<util::Bytes, util::Bytes>> {
  return p_->receiver->bufferedDecrypt(ctx, ciphertext, serverTS, step, extra);
}
// isPreKey has to fit the child: in the Signal protocol a pre-key message carries what is needed
// to set up a session, while an ordinary message can be decrypted only with a session that already
// exists.
auto DangerousInternalClient::DecryptDM(const Context& ctx, const binary::Node& child, const types::JID& from,
                                        bool isPreKey, types::Time serverTS) -> Result<Decrypted> {
  return p_->receiver->decryptDM(ctx, child, from, isPreKey, serverTS);
}
// The sender comes before the chat here, while HandleSenderKeyDistributionMessage takes the chat
// first. Both are JIDs, so mixing up the two orders compiles. Decrypting needs the sender's key,
// so a distribution message from that sender has to be handled before the messages that depend on
// it.
auto DangerousInternalClient::DecryptGroupMsg(const Context& ctx, const binary::Node& child, const types::JID& from,
                                              const types::JID& chat, types::Time serverTS) -> Result<Decrypted> {
  return p_->receiver->decryptGroupMsg(ctx, child, from, chat, serverTS);
}
// Chat first, then sender, the reverse of DecryptGroupMsg. A swap would name a sender key for the
// wrong pair, and later messages of the group would not find it.
auto DangerousInternalClient::HandleSenderKeyDistributionMessage(const Context& ctx, const types::JID& chat,
                                                                 const types::JID& from, const std::string& axolotlSKDM)
    -> void {
  p_->receiver->handleSenderKeyDistributionMessage(ctx, chat, from, axolotlSKDM);
}
// The loop gets a weak pointer, which does not keep the client alive. A call through this handle
// still does, because c shares ownership for as long as the handle exists; the loop cannot see c's
// client go while the handle stays. The queue is moved in.
auto DangerousInternalClient::HandleHistorySyncNotificationLoop(const std::weak_ptr<Client>& weak,
                                                                HistorySyncQueue queue) -> void {
  p_->history->handleHistorySyncNotificationLoop(weak, std::move(queue));
}
auto DangerousInternalClient::HandleAppStateSyncKeyShare(const Context& ctx,
                                                         const WAWebProtobufsE2E::AppStateSyncKeyShare& keys) -> void {
  p_->appState->handleAppStateSyncKeyShare(ctx, keys);
}
auto DangerousInternalClient::HandlePlaceholderResendResponse(
    const WAWebProtobufsE2E::PeerDataOperationRequestResponseMessage& msg) -> bool {
  return p_->receiver->handlePlaceholderResendResponse(msg);
}
auto DangerousInternalClient::HandleProtocolMessage(const Context& ctx, const types::MessageInfo& info,
                                                    const WAWebProtobufsE2E::Message& msg) -> bool {
  return p_->receiver->handleProtocolMessage(ctx, info, msg);
}
auto DangerousInternalClient::ProcessProtocolParts(const Context& ctx, const types::MessageInfo& info,
                                                   const WAWebProtobufsE2E::Message& msg) -> bool {
  return p_->receiver->processProtocolParts(ctx, info, msg);
}
// Works on one received message. For the many messages of a history record there is
// StoreHistoricalMessageSecrets, which is served by the history part instead of the receiver.
auto DangerousInternalClient::StoreMessageSecret(const Context& ctx, const types::MessageInfo& info,
                                                 const WAWebProtobufsE2E::Message& msg) -> void {
  p_->receiver->storeMessageSecret(ctx, info, msg);
}
auto DangerousInternalClient::StoreHistoricalMessageSecrets(const Context& ctx,
                                                            const WAWebProtobufsHistorySync::HistorySync& record)
    -> void {
  p_->history->storeHistoricalMessageSecrets(ctx, record);
}
// payload is the still encoded message as a byte string, not text and not a parsed object.
auto DangerousInternalClient::StoreLIDSyncMessage(const Context& ctx, const std::string& payload) -> void {
  p_->receiver->storeLIDSyncMessage(ctx, payload);
}
auto DangerousInternalClient::StoreGlobalSettings(const Context& ctx,
                                                  const WAWebProtobufsHistorySync::GlobalSettings& settings) -> void {
  p_->history->storeGlobalSettings(ctx, settings);
}
auto DangerousInternalClient::StoreHistoricalPNLIDMappings(const Context& ctx,
                                                           const WAWebProtobufsHistorySync::HistorySync& record)
    -> void {
  p_->history->storeHistoricalPNLIDMappings(ctx, record);
}
// msg comes as a shared pointer to a mutable message, so it can be held beyond this call without a
// copy. Do not change the message afterwards, as a holder would see the change.
auto DangerousInternalClient::HandleDecryptedMessage(const Context& ctx, const types::MessageInfo& info,
                                                     const std::shared_ptr<WAWebProtobufsE2E::Message>& msg,
                                                     int64_t retryCount) -> bool {
  return p_->receiver->handleDecryptedMessage(ctx, info, msg, retryCount);
}
// iv and payload are neighbouring views of the same type, IV first. Swapped, they compile and
// decryption fails. Both must stay valid until the call returns.
auto DangerousInternalClient::DecryptMsgSecret(const Context& ctx, const types::events::Message& msg,
                                               std::string_view useCase, util::ByteView iv, util::ByteView payload,
                                               const WACommon::MessageKey& origMsgKey) -> Result<util::Bytes> {
  return p_->receiver->decryptMsgSecret(ctx, msg, useCase, iv, payload, origMsgKey);
}
// Three JIDs in a row: the own one, the chat, and the sender of the original message. The result
// is a pair of two byte strings of one type, so make sure which half is which before passing them
// on as the iv and payload of DecryptMsgSecret.
auto DangerousInternalClient::EncryptMsgSecret(const Context& ctx, const types::JID& ownID, const types::JID& chat,
                                               const types::JID& origSender, const std::string& origMsgID,
                                               std::string_view useCase, util::ByteView plaintext)
    -> Result<std::pair<util::Bytes, util::Bytes>> {
  return p_->receiver->encryptMsgSecret(ctx, ownID, chat, origSender, origMsgID, useCase, plaintext);
}
// Three views of one type lead the call: secret, IV, payload. The compiler checks their number but
// not their order.
auto DangerousInternalClient::DecryptBotMessage(const Context& ctx, util::ByteView messageSecret, util::ByteView iv,
                                                util::ByteView payload, const std::string& messageID,
                                                const types::JID& targetSenderJID, const types::MessageInfo& info)
    -> Result<util::Bytes> {
  return p_->receiver->decryptBotMessage(ctx, messageSecret, iv, payload, messageID, targetSenderJID, info);
}
auto DangerousInternalClient::HandleEncryptNotification(const Context& ctx, const NodePtr& node) -> void {
  p_->notifications->handleEncryptNotification(ctx, node);
}
auto DangerousInternalClient::HandleAppStateNotification(const Context& ctx, const NodePtr& node) -> void {
  p_->notifications->handleAppStateNotification(ctx, node);
}
auto DangerousInternalClient::HandlePictureNotification(const Context& ctx, const NodePtr& node) -> void {
  p_->notifications->handlePictureNotification(ctx, node);
}
auto DangerousInternalClient::HandleDeviceNotification(const Context& ctx, const NodePtr& node) -> void {
  p_->notifications->handleDeviceNotification(ctx, node);
}
auto DangerousInternalClient::HandleFBDeviceNotification(const Context& ctx, const NodePtr& node) -> void {
  p_->notifications->handleFBDeviceNotification(ctx, node);
}
// Takes the node by reference and the sender as a separate argument, where its neighbours take a
// NodePtr. The caller has to have read the sender already.
auto DangerousInternalClient::HandleOwnDevicesNotification(const Context& ctx, const binary::Node& node,
                                                           const types::JID& from) -> void {
  p_->notifications->handleOwnDevicesNotification(ctx, node, from);
}
auto DangerousInternalClient::HandleBlocklist(const Context& ctx, const binary::Node& node) -> void {
  p_->notifications->handleBlocklist(ctx, node);
}
auto DangerousInternalClient::HandleAccountSyncNotification(const Context& ctx, const NodePtr& node) -> void {
  p_->notifications->handleAccountSyncNotification(ctx, node);
}
auto DangerousInternalClient::HandlePrivacyTokenNotification(const Context& ctx, const NodePtr& node) -> void {
  p_->notifications->handlePrivacyTokenNotification(ctx, node);
}
// Parsing goes to the queries part, although the notification handlers around it use the
// notifications part. It sends nothing and works from the node alone.
auto DangerousInternalClient::ParseNewsletterMessages(const binary::Node& node)
    -> std::vector<types::NewsletterMessage> {
  return p_->queries->parseNewsletterMessages(node);
}
auto DangerousInternalClient::HandleNewsletterNotification(const Context& ctx, const NodePtr& node) -> void {
  p_->notifications->handleNewsletterNotification(ctx, node);
}
auto DangerousInternalClient::HandleMexNotification(const Context& ctx, const NodePtr& node) -> void {
  p_->notifications->handleMexNotification(ctx, node);
}
auto DangerousInternalClient::HandleStatusNotification(const Context& ctx, const NodePtr& node) -> void {
  p_->notifications->handleStatusNotification(ctx, node);
}
// The general entry. The notification methods above pick one handler by the method that is called,
// so the caller has to know what kind of notification the node holds; here that is left to the
// notifications part.
auto DangerousInternalClient::HandleNotification(const Context& ctx, const NodePtr& node) -> void {
  p_->notifications->handleNotification(ctx, node);
}
auto DangerousInternalClient::HandleChatState(const Context& ctx, const NodePtr& node) -> void {
  p_->conn->runNodeHandler("chatstate", ctx, node);
}
auto DangerousInternalClient::HandlePresence(const Context& ctx, const NodePtr& node) -> void {
  p_->conn->runNodeHandler("presence", ctx, node);
}
auto DangerousInternalClient::HandleReceipt(const Context& ctx, const NodePtr& node) -> void {
  p_->receiver->handleReceipt(ctx, node);
}
// partial holds what the receipts of the group have in common, and participants is the node with
// the single ones. It is const, so the caller's copy stays unchanged.
auto DangerousInternalClient::HandleGroupedReceipt(const types::events::Receipt& partial,
                                                   const binary::Node& participants) -> void {
  p_->receiver->handleGroupedReceipt(partial, participants);
}
// Three outcomes: an error, success with an empty optional, and success with a receipt. Testing
// the Result alone is not enough before using the receipt.
auto DangerousInternalClient::ParseReceipt(const binary::Node& node) -> Result<std::optional<types::events::Receipt>> {
  return p_->receiver->parseReceipt(node);
}
// fn is moved away and may still run after this call has returned. Capture by value or by shared
// pointer; a captured reference to a local variable could be gone by then.
auto DangerousInternalClient::BackgroundIfAsyncAck(std::function<void()> fn) -> void {
  p_->receiver->backgroundIfAsyncAck(std::move(fn));
}
// Nothing runs the returned function here. The caller has to keep it and call it when the node has
// been dealt with, telling through the flag whether the work was cancelled; dropping the function
// drops what it would have done.
auto DangerousInternalClient::MaybeDeferredAck(const Context& ctx, const NodePtr& node)
    -> std::function<void(bool cancelled)> {
  return p_->core->maybeDeferredAck(ctx, node);
}
auto DangerousInternalClient::SendAck(const Context& ctx, const binary::Node& node, int errorCode) -> void {
  p_->core->sendAck(ctx, node, errorCode);
}
auto DangerousInternalClient::SendMessageReceipt(const Context& ctx, const types::MessageInfo& info,
                                                 const binary::Node& node) -> void {
  p_->receiver->sendMessageReceipt(ctx, info, node);
}
// Stores the message in the ring that answers retry receipts, under the pair of chat and ID. The
// messages are shared as const, so do not change them through another pointer afterwards: a retry
// would then send something other than what went out first. The ring is bounded, and old entries
// make room for new ones.
auto DangerousInternalClient::AddRecentMessage(const Context& ctx, const types::JID& to, const std::string& id,
                                               std::shared_ptr<const WAWebProtobufsE2E::Message> msg,
                                               std::shared_ptr<const WAMsgApplication::MessageApplication> fb)
    -> Result<void> {
  return p_->sender->addRecentMessage(ctx, to, id, msg, fb);
}
// Looks under exactly this chat and ID. A message stored for one JID is not found under another,
// even with the same ID, so pass the JID that was used when it was added.
auto DangerousInternalClient::GetRecentMessage(const types::JID& to, const std::string& id) -> RecentMessage {
  return p_->sender->getRecentMessage(to, id);
}
// As with ParseReceipt there are three outcomes: an error, no message found for this receipt, or
// the message. A missing message is not an error in itself.
auto DangerousInternalClient::GetMessageForRetry(const Context& ctx, const types::events::Receipt& receipt,
                                                 const std::string& id) -> Result<std::optional<RecentMessage>> {
  return p_->receiver->getMessageForRetry(ctx, receipt, id);
}
auto DangerousInternalClient::ShouldRecreateSession(const Context& ctx, int64_t retryCount, const types::JID& jid)
    -> std::pair<std::string, bool> {
  return p_->receiver->shouldRecreateSession(ctx, retryCount, jid);
}
// Returns nothing, so a failure stays hidden from the caller. HandleRetryReceipt takes the same
// arguments and gives the error back.
auto DangerousInternalClient::TryHandleRetryReceipt(const Context& ctx, const types::events::Receipt& receipt,
                                                    const NodePtr& node) -> void {
  p_->receiver->tryHandleRetryReceipt(ctx, receipt, node);
}
auto DangerousInternalClient::HandleRetryReceipt(const Context& ctx, const types::events::Receipt& receipt,
                                                 const NodePtr& node) -> Result<void> {
  return p_->receiver->handleRetryReceipt(ctx, receipt, node);
}
// Works by message ID: to call off what DelayedRequestMessageFromPhone began, pass the ID of the
// message whose info was given there. ClearDelayedMessageRequests takes no ID and covers the
// pending ones together.
auto DangerousInternalClient::CancelDelayedRequestFromPhone(const std::string& messageID) -> void {
  p_->receiver->cancelDelayedRequestFromPhone(messageID);
}
auto DangerousInternalClient::DelayedRequestMessageFromPhone(const types::MessageInfo& info) -> void {
  p_->receiver->delayedRequestMessageFromPhone(info);
}
auto DangerousInternalClient::ImmediateRequestMessageFromPhone(const Context& ctx, const types::MessageInfo& info)
    -> void {
  p_->receiver->immediateRequestMessageFromPhone(ctx, info);
}
auto DangerousInternalClient::ClearDelayedMessageRequests() -> void { p_->receiver->clearDelayedMessageRequests(); }
auto DangerousInternalClient::SendRetryReceipt(const Context& ctx, const NodePtr& node, const types::MessageInfo& info,
                                               bool forceIncludeIdentity) -> void {
  p_->receiver->sendRetryReceipt(ctx, node, info, forceIncludeIdentity);
}
auto DangerousInternalClient::GetBroadcastListParticipants(const Context& ctx, const types::JID& jid)
    -> Result<std::vector<types::JID>> {
  return p_->sender->getBroadcastListParticipants(ctx, jid);
}
// Takes no JID, unlike the broadcast list call above: the audience of a status post belongs to the
// account and not to a list that has to be named.
auto DangerousInternalClient::GetStatusBroadcastRecipients(const Context& ctx) -> Result<std::vector<types::JID>> {
  return p_->sender->getStatusBroadcastRecipients(ctx);
}
// The token is keyed with the NCT salt, so the salt has to be stored first. The return type has no
// place for an error; a caller can judge the outcome only by the bytes it gets.
auto DangerousInternalClient::GenerateCsToken(const Context& ctx, const types::JID& jid) -> util::Bytes {
  return p_->sender->generateCsToken(ctx, jid);
}
// Sets the salt from which later cs tokens are made. Tokens made before the change were keyed with
// the old salt and do not follow it.
auto DangerousInternalClient::StoreNCTSalt(const Context& ctx, const util::Bytes& salt) -> Result<void> {
  return p_->sender->storeNCTSalt(ctx, salt);
}
auto DangerousInternalClient::ClearNCTSalt(const Context& ctx) -> Result<void> { return p_->sender->clearNCTSalt(ctx); }
// Three optionals of one type appear here: the key, the hash of the encrypted file, and the hash
// of the plain file. The encrypted hash comes before the plain one; exchanging the two compiles,
// and each would then be compared with the wrong bytes.
auto DangerousInternalClient::DownloadAndDecrypt(const Context& ctx, const std::string& url,
                                                 const std::optional<util::Bytes>& mediaKey, const MediaType& mediaType,
                                                 const std::optional<util::Bytes>& encFileHash,
                                                 const std::optional<util::Bytes>& fileHash) -> Result<util::Bytes> {
  return p_->media->downloadAndDecrypt(ctx, url, mediaKey, mediaType, encFileHash, fileHash);
}
auto DangerousInternalClient::DownloadMedia(const Context& ctx, const std::string& url, size_t limit)
    -> Result<util::Bytes> {
  return p_->media->downloadMedia(ctx, url, limit);
}
// Same inputs as DownloadAndDecrypt, but the content goes to file and the result tells success or
// failure alone. Do not use the file's content after an error, since part of it may have been
// written by then.
auto DangerousInternalClient::DownloadAndDecryptToFile(const Context& ctx, const std::string& url,
                                                       const std::optional<util::Bytes>& mediaKey,
                                                       const MediaType& mediaType,
                                                       const std::optional<util::Bytes>& encFileHash,
                                                       const std::optional<util::Bytes>& fileHash, DownloadFile& file)
    -> Result<void> {
  return p_->media->downloadAndDecryptToFile(ctx, url, mediaKey, mediaType, encFileHash, fileHash, file);
}
// sum and written are the caller's variables and serve as further outputs beside the file. After a
// failure they may describe part of the content, so start with a new hash stream and a zero count
// before trying again.
auto DangerousInternalClient::DownloadMediaToFile(const Context& ctx, const std::string& url, DownloadFile& file,
                                                  util::SHA256Stream& sum, uint64_t& written) -> Result<void> {
  return p_->media->downloadMediaToFile(ctx, url, file, sum, written);
}
// The result is a shared pointer to const data: a caller can go on reading the one it has while a
// later refresh puts another in its place, but it must ask again to see the newer one.
auto DangerousInternalClient::RefreshMediaConn(const Context& ctx, bool force)
    -> Result<std::shared_ptr<const MediaConn>> {
  return p_->media->refreshMediaConn(ctx, force);
}
auto DangerousInternalClient::QueryMediaConn(const Context& ctx) -> Result<std::shared_ptr<const MediaConn>> {
  return p_->media->queryMediaConn(ctx);
}
auto DangerousInternalClient::HandleMediaRetryNotification(const Context& ctx, const NodePtr& node) -> void {
  p_->notifications->handleMediaRetryNotification(ctx, node);
}
// msgProtobuf is the encoded form of the message and msg the object, so the two have to belong
// together. The sender comes before the remote JID, and a swap is not caught by the compiler.
auto DangerousInternalClient::GetMessageReportingToken(util::ByteView msgProtobuf,
                                                       const WAWebProtobufsE2E::Message& msg,
                                                       const types::JID& senderJID, const types::JID& remoteJID,
                                                       const std::string& messageID) -> binary::Node {
  return p_->sender->getMessageReportingToken(msgProtobuf, msg, senderJID, remoteJID, messageID);
}
// Enters the route directly. No place in ChatLanes is taken and nothing is added to the recent
// ring at this point, so the order against other sends to the same chat is up to the caller. That
// also holds for the other direct routes below. The step times go into timings, which is the
// caller's.
auto DangerousInternalClient::SendNewsletter(const Context& ctx, const types::JID& to, const std::string& id,
                                             const WAWebProtobufsE2E::Message& message, const std::string& mediaID,
                                             MessageDebugTimings& timings) -> Result<util::Bytes> {
  return p_->sender->sendNewsletter(ctx, to, id, message, mediaID, timings);
}
auto DangerousInternalClient::SendGroup(const Context& ctx, const types::JID& ownID, const types::JID& to,
                                        const std::vector<types::JID>& participants, const std::string& id,
                                        const WAWebProtobufsE2E::Message& message, MessageDebugTimings& timings,
                                        const nodeExtraParams& extra) -> Result<routeResult> {
  return p_->sender->sendGroup(ctx, ownID, to, participants, id, message, timings, extra);
}
auto DangerousInternalClient::SendPeerMessage(const Context& ctx, const types::JID& to, const std::string& id,
                                              const WAWebProtobufsE2E::Message& message, MessageDebugTimings& timings)
    -> Result<util::Bytes> {
  return p_->sender->sendPeerMessage(ctx, to, id, message, timings);
}
// The own JID first and then the target, as in SendGroup and opposite to SendDMV3. The result
// joins the participant hash with the frame's bytes, which are what a resend needs.
auto DangerousInternalClient::SendDM(const Context& ctx, const types::JID& ownID, const types::JID& to,
                                     const std::string& id, const WAWebProtobufsE2E::Message& message,
                                     MessageDebugTimings& timings, const nodeExtraParams& extra)
    -> Result<routeResult> {
  return p_->sender->sendDM(ctx, ownID, to, id, message, timings, extra);
}
// Builds the node without sending it. The message is encrypted in the process, which moves the
// Signal session forward, so a node that is built and then thrown away has still used up a message
// key.
auto DangerousInternalClient::PreparePeerMessageNode(const Context& ctx, const types::JID& to, const std::string& id,
                                                     const WAWebProtobufsE2E::Message& message,
                                                     MessageDebugTimings& timings) -> Result<binary::Node> {
  return p_->sender->preparePeerMessageNode(ctx, to, id, message, timings);
}
// baseNode is moved into the content. includeIdentity should be the flag that came back from
// encrypting for the devices: a receiver that gets a pre-key message needs the device identity
// beside it, and leaving it out can keep that device from accepting the new session.
auto DangerousInternalClient::GetMessageContent(binary::Node baseNode, const WAWebProtobufsE2E::Message& msg,
                                                const binary::AttrMap& msgAttrs, bool includeIdentity,
                                                const nodeExtraParams& extra) -> std::vector<binary::Node> {
  return p_->sender->getMessageContent(std::move(baseNode), msg, msgAttrs, includeIdentity, extra);
}
// Two plaintexts of one type stand side by side: the message itself, then the form for the
// account's own other devices. Swapped, they compile and each side gets the other's content.
// Encryption happens here already, so build the node once per send and repeat the frame, not this
// call.
auto DangerousInternalClient::PrepareMessageNode(const Context& ctx, const types::JID& to, const std::string& id,
                                                 const WAWebProtobufsE2E::Message& message,
                                                 const std::vector<types::JID>& participants,
                                                 const util::Bytes& plaintext, const util::Bytes& dsmPlaintext,
                                                 MessageDebugTimings& timings, const nodeExtraParams& extra)
    -> Result<std::pair<binary::Node, std::vector<types::JID>>> {
  return p_->sender->prepareMessageNode(ctx, to, id, message, participants, plaintext, dsmPlaintext, timings, extra);
}
auto DangerousInternalClient::MakeDeviceIdentityNode() -> binary::Node { return p_->sender->makeDeviceIdentityNode(); }
// The list can be shorter than allDevices. With five devices, one of them this one and one that
// cannot be encrypted for, three envelopes come back and the call still succeeds. Compare with the
// devices you needed to reach, and pass the flag on as includeIdentity.
auto DangerousInternalClient::EncryptMessageForDevices(const Context& ctx, const std::vector<types::JID>& allDevices,
                                                       const std::string& id, const util::Bytes& msgPlaintext,
                                                       const util::Bytes& dsmPlaintext, const binary::AttrMap& encAttrs)
    -> Result<std::pair<std::vector<binary::Node>, bool>> {
  return p_->sender->encryptMessageForDevices(ctx, allDevices, id, msgPlaintext, dsmPlaintext, encAttrs);
}
// Two JIDs with different roles: wireIdentity is the address put on the envelope, and
// encryptionIdentity names the session used to encrypt. They differ when a device is addressed in
// one form and its session is kept under another. existingSessions is a reference, so this form
// cannot be told to look the session up and lock it by itself.
auto DangerousInternalClient::EncryptMessageForDeviceAndWrap(
    const Context& ctx, const util::Bytes& plaintext, const types::JID& wireIdentity,
    const types::JID& encryptionIdentity, const PreKeyBundle* bundle, const binary::AttrMap& encAttrs,
    const std::unordered_map<std::string, bool>& existingSessions) -> Result<std::pair<binary::Node, bool>> {
  return p_->sender->encryptMessageForDeviceAndWrap(ctx, plaintext, wireIdentity, encryptionIdentity, bundle, encAttrs,
                                                    existingSessions);
}
// A null existingSessions makes the call take the session lock of `to`. A caller that holds that
// lock has to pass the map, or it would wait for itself. A null bundle means that no session can
// be built, so one must exist already.
auto DangerousInternalClient::EncryptMessageForDevice(const Context& ctx, const util::Bytes& plaintext,
                                                      const types::JID& to, const PreKeyBundle* bundle,
                                                      const binary::AttrMap* extraAttrs,
                                                      const std::unordered_map<std::string, bool>* existingSessions)
    -> Result<std::pair<binary::Node, bool>> {
  return p_->sender->encryptMessageForDevice(ctx, plaintext, to, bundle, extraAttrs, existingSessions);
}
// The target comes before the own JID, the reverse of SendGroup. Both are JIDs, so a call carried
// over from the older route compiles with the two exchanged. The content arrives already encoded,
// in appBytes.
auto DangerousInternalClient::SendGroupV3(const Context& ctx, const types::JID& to, const types::JID& ownID,
                                          const std::string& id, const util::Bytes& appBytes, const messageAttrs& attrs,
                                          const util::Bytes& tag, MessageDebugTimings& timings) -> Result<routeResult> {
  return p_->sender->sendGroupV3(ctx, to, ownID, id, appBytes, attrs, tag, timings);
}
// Target first, then the own JID, the reverse of SendDM. There is no extra parameter on the
// version-3 routes, so a waiter for the answer cannot be handed in here.
auto DangerousInternalClient::SendDMV3(const Context& ctx, const types::JID& to, const types::JID& ownID,
                                       const std::string& id, const util::Bytes& appBytes, const messageAttrs& attrs,
                                       const util::Bytes& tag, MessageDebugTimings& timings) -> Result<routeResult> {
  return p_->sender->sendDMV3(ctx, to, ownID, id, appBytes, attrs, tag, timings);
}
// payload and skdm are plain pointers that are passed on unchecked and not owned here; what they
// point to must live until the call returns. The vector in the result lists device JIDs beside the
// finished node.
auto DangerousInternalClient::PrepareMessageNodeV3(const Context& ctx, const types::JID& to, const types::JID& ownID,
                                                   const std::string& id, const FBTransportPayload* payload,
                                                   const FBSenderKeyDistribution* skdm, const messageAttrs& attrs,
                                                   const util::Bytes& tag, const std::vector<types::JID>& participants,
                                                   MessageDebugTimings& timings)
    -> Result<std::pair<binary::Node, std::vector<types::JID>>> {
  return p_->sender->prepareMessageNodeV3(ctx, to, ownID, id, payload, skdm, attrs, tag, participants, timings);
}
// dsm is a reference here and a pointer in the two single-device calls below: for a list, which
// devices get it is settled device by device, with ownID to tell the account's own devices from
// the others. No identity flag comes back, unlike from EncryptMessageForDevices.
auto DangerousInternalClient::EncryptMessageForDevicesV3(
    const Context& ctx, const std::vector<types::JID>& devices, const types::JID& ownID, const std::string& id,
    const FBTransportPayload* payload, const FBSenderKeyDistribution* skdm, const FBDeviceSentMessage& dsm,
    const binary::AttrMap& encAttrs) -> Result<std::vector<binary::Node>> {
  return p_->sender->encryptMessageForDevicesV3(ctx, devices, ownID, id, payload, skdm, dsm, encAttrs);
}
// Takes existingSessions as a pointer, where EncryptMessageForDeviceAndWrap requires a reference.
// There is also a single JID here, so the address on the envelope and the session's identity are
// the same.
auto DangerousInternalClient::EncryptMessageForDeviceAndWrapV3(
    const Context& ctx, const FBTransportPayload* payload, const FBSenderKeyDistribution* skdm,
    const FBDeviceSentMessage* dsm, const types::JID& to, const PreKeyBundle* bundle, const binary::AttrMap& encAttrs,
    const std::unordered_map<std::string, bool>* existingSessions) -> Result<binary::Node> {
  return p_->sender->encryptMessageForDeviceAndWrapV3(ctx, payload, skdm, dsm, to, bundle, encAttrs, existingSessions);
}
// Follows the lock rule of EncryptMessageForDevice: with a null existingSessions the session lock
// of `to` is taken inside, so a caller that has it must pass the map.
auto DangerousInternalClient::EncryptMessageForDeviceV3(const Context& ctx, const FBTransportPayload* payload,
                                                        const FBSenderKeyDistribution* skdm,
                                                        const FBDeviceSentMessage* dsm, const types::JID& to,
                                                        const PreKeyBundle* bundle, const binary::AttrMap& encAttrs,
                                                        const std::unordered_map<std::string, bool>* existingSessions)
    -> Result<binary::Node> {
  return p_->sender->encryptMessageForDeviceV3(ctx, payload, skdm, dsm, to, bundle, encAttrs, existingSessions);
}
auto DangerousInternalClient::ResolveTCTokenStorageLID(const Context& ctx, const types::JID& jid) -> types::JID {
  return p_->queries->resolveTCTokenStorageLID(ctx, jid);
}
auto DangerousInternalClient::GetTCTokenSenderTS(const types::JID& jid) -> types::Time {
  return p_->caches->getTCTokenSenderTS(jid);
}
// Checks and stores in one call and tells the outcome in the bool. Doing it with
// GetTCTokenSenderTS followed by SetTCTokenSenderTS would leave a gap between the two in which
// another thread can store its own time.
auto DangerousInternalClient::ValidateAndSetTCTokenSenderTS(const types::JID& jid, types::Time senderTS) -> bool {
  return p_->caches->validateAndSetTCTokenSenderTS(jid, senderTS);
}
// Stores the time without reporting on it, so an older time could replace a newer one; use the
// validating form above when that matters.
auto DangerousInternalClient::SetTCTokenSenderTS(const types::JID& jid, types::Time ts) -> void {
  p_->caches->setTCTokenSenderTS(jid, ts);
}
auto DangerousInternalClient::UnlockedCleanupTCTokenSenderTSMap() -> void { p_->caches->cleanupTCTokenSenderTSMap(); }
// Success with an empty optional means that there is no token for this contact, which differs from
// an error. Check both before using the bytes.
auto DangerousInternalClient::EnsureTCToken(const Context& ctx, const types::JID& jid)
    -> Result<std::optional<util::Bytes>> {
  return p_->queries->ensureTCToken(ctx, jid);
}
auto DangerousInternalClient::DeleteExpiredPrivacyTokens() -> void { p_->caches->deleteExpiredPrivacyTokens(); }
// Takes no context, so the caller cannot cancel it, and reports no error. IssuePrivacyToken below
// takes a context and returns the server's answer, and leaves it to the caller to save what
// follows from it.
auto DangerousInternalClient::IssuePrivacyTokenAndSave(const types::JID& jid, types::Time senderTS) -> void {
  p_->sender->issuePrivacyTokenAndSave(jid, senderTS);
}
auto DangerousInternalClient::IssuePrivacyToken(const Context& ctx, const types::JID& jid, types::Time ts)
    -> Result<NodePtr> {
  return p_->sender->issuePrivacyToken(ctx, jid, ts);
}
// size is given separately and has to agree with what data holds, just as fileHash has to be the
// hash of it. The answer is written into resp, which should not be used when the call fails.
auto DangerousInternalClient::RawUpload(const Context& ctx, const MediaSource& data, uint64_t size,
                                        util::ByteView fileHash, const MediaType& mediaType, bool newsletter,
                                        UploadResponse& resp) -> Result<void> {
  return p_->media->rawUpload(ctx, data, size, fileHash, mediaType, newsletter, resp);
}
// The events come back in a vector and are not dispatched at this point. A caller that wants
// handlers to see them passes each to DispatchEvent, in the order of the vector.
auto DangerousInternalClient::FetchAppState(const Context& ctx, const std::string& name, bool fullSync,
                                            bool onlyIfNotSynced) -> Result<std::vector<Event>> {
  return p_->appState->fetchAppState(ctx, name, fullSync, onlyIfNotSynced);
}
auto DangerousInternalClient::HandleAppStateRecovery(
    const Context& ctx, const WAWebProtobufsE2E::PeerDataOperationRequestResponseMessage& resp) -> bool {
  return p_->appState->handleAppStateRecovery(ctx, resp);
}
// state is const and stays as it was; the new state is the return value. When patches arrive in
// several lists, pass each returned state to the next call, because starting again from the old
// one would apply the next list to the wrong version. events points to a vector of the caller's.
auto DangerousInternalClient::ApplyAppStatePatches(const Context& ctx, const std::string& name,
                                                   const appstate::HashState& state, const appstate::PatchList& patches,
                                                   bool fullSync, std::vector<Event>* events)
    -> Result<appstate::HashState> {
  return p_->appState->applyAppStatePatches(ctx, name, state, patches, fullSync, events);
}
auto DangerousInternalClient::CollectEventsToDispatch(const Context& ctx, const std::string& name,
                                                      const std::vector<appstate::Mutation>& mutations, bool fullSync,
                                                      std::vector<Event>* events) -> Result<void> {
  return p_->appState->collectEventsToDispatch(ctx, name, mutations, fullSync, events);
}
// Hands the event back as a value. An empty optional on success means that the mutation led to no
// event, which is not a failure.
auto DangerousInternalClient::DispatchAppState(const Context& ctx, const std::string& name,
                                               const appstate::Mutation& mutation, bool fullSync)
    -> Result<std::optional<Event>> {
  return p_->appState->dispatchAppState(ctx, name, mutation, fullSync);
}
// Fetches patches without applying them. The list is what ApplyAppStatePatches takes, together
// with the state that belongs to fromVersion, and RequestMissingAppStateKeys can be given the same
// list when keys for it are lacking.
auto DangerousInternalClient::FetchAppStatePatches(const Context& ctx, const std::string& name, uint64_t fromVersion,
                                                   bool snapshot) -> Result<appstate::PatchList> {
  return p_->appState->fetchAppStatePatches(ctx, name, fromVersion, snapshot);
}
auto DangerousInternalClient::RequestMissingAppStateKeys(const Context& ctx, const appstate::PatchList& patches)
    -> void {
  p_->appState->requestMissingAppStateKeys(ctx, patches);
}
auto DangerousInternalClient::RequestAppStateKeys(const Context& ctx, const std::vector<util::Bytes>& keyIDs) -> void {
  p_->appState->requestAppStateKeys(ctx, keyIDs);
}
// The patch is moved on, so a caller that passes it with std::move cannot use it for another try.
// allowRetry decides whether the app-state part may try again by itself.
auto DangerousInternalClient::SendAppState(const Context& ctx, appstate::PatchInfo patch, bool allowRetry)
    -> Result<void> {
  return p_->appState->sendAppState(ctx, std::move(patch), allowRetry);
}
auto DangerousInternalClient::SendGroupIQ(const Context& ctx, InfoQueryType type, const types::JID& jid,
                                          binary::Node content) -> Result<NodePtr> {
  return p_->queries->sendGroupIQ(ctx, std::move(type), jid, std::move(content));
}
// lockParticipantCache tells whether the call locks the participant cache itself; false leaves
// that to the caller. The returned mappings and phone entries are not stored at this point, so a
// caller that drops them loses them.
auto DangerousInternalClient::CacheGroupInfo(const types::GroupInfo& info, bool lockParticipantCache)
    -> std::pair<std::vector<store::LIDMapping>, std::vector<store::RedactedPhoneEntry>> {
  return p_->caches->cacheGroupInfo(info, lockParticipantCache);
}
auto DangerousInternalClient::GetGroupInfo(const Context& ctx, const types::JID& jid, bool lockParticipantCache)
    -> Result<types::GroupInfo> {
  return p_->queries->getGroupInfo(ctx, jid, lockParticipantCache);
}
auto DangerousInternalClient::GetCachedGroupData(const Context& ctx, const types::JID& jid)
    -> Result<AccountQueries::groupMetaCache> {
  return p_->caches->getCachedGroupData(ctx, jid);
}
// The group info and the error come as a pair, so there can be an info beside an error, filled as
// far as parsing got. Look at the error first.
auto DangerousInternalClient::ParseGroupNode(const binary::Node& node)
    -> std::pair<types::GroupInfo, std::optional<Error>> {
  return p_->queries->parseGroupNode(node);
}
auto DangerousInternalClient::ParseGroupCreate(const binary::Node& node, const binary::Node& create)
    -> Result<AccountQueries::GroupNotification> {
  return p_->queries->parseGroupCreate(node, create);
}
auto DangerousInternalClient::ParseGroupChange(const binary::Node& node)
    -> Result<std::pair<types::events::GroupInfo, std::vector<store::LIDMapping>>> {
  return p_->queries->parseGroupChange(node);
}
auto DangerousInternalClient::UpdateGroupParticipantCache(const types::events::GroupInfo& evt) -> void {
  p_->caches->updateGroupParticipantCache(evt);
}
// Gives one notification type for different kinds of group nodes, whereas ParseGroupCreate and
// ParseGroupChange expect the caller to know the kind already.
auto DangerousInternalClient::ParseGroupNotification(const binary::Node& node)
    -> Result<AccountQueries::GroupNotification> {
  return p_->queries->parseGroupNotification(node);
}
// variables is moved into the request, as building it can be costly to copy. queryID is a view and
// must stay valid until the call returns.
auto DangerousInternalClient::SendMexIQ(const Context& ctx, std::string_view queryID, boost::json::value variables)
    -> AccountQueries::MexAnswer {
  return p_->queries->sendMexIQ(ctx, queryID, std::move(variables));
}
// Both halves are optional and independent of each other, so metadata can be present beside an
// error. Test each one; the absence of an error does not by itself promise metadata.
auto DangerousInternalClient::GetNewsletterInfo(const Context& ctx, boost::json::object input, bool fetchViewerMeta)
    -> std::pair<std::optional<types::NewsletterMetadata>, std::optional<Error>> {
  return p_->queries->getNewsletterInfo(ctx, std::move(input), fetchViewerMeta);
}
// settings is changed in place and the returned event goes with that change. Copy the settings
// beforehand if the old values are needed for comparison.
auto DangerousInternalClient::ParsePrivacySettings(const binary::Node& privacyNode, types::PrivacySettings& settings)
    -> types::events::PrivacySettings {
  return p_->queries->parsePrivacySettings(privacyNode, settings);
}
auto DangerousInternalClient::HandlePrivacySettingsNotification(const Context& ctx, const binary::Node& privacyNode)
    -> void {
  p_->queries->handlePrivacySettingsNotification(ctx, privacyNode);
}
auto DangerousInternalClient::ParseBusinessProfile(const binary::Node& node) -> Result<types::BusinessProfile> {
  return p_->queries->parseBusinessProfile(node);
}
auto DangerousInternalClient::HandleHistoricalPushNames(const Context& ctx,
                                                        const std::vector<WAWebProtobufsHistorySync::Pushname>& names)
    -> void {
  p_->queries->handleHistoricalPushNames(ctx, names);
}
// user and userAlt are two addresses of the same person, the main one first. info is optional for
// names that were learned without a message; pass nullopt then rather than an empty MessageInfo.
auto DangerousInternalClient::UpdatePushName(const Context& ctx, const types::JID& user, const types::JID& userAlt,
                                             const std::optional<types::MessageInfo>& info, const std::string& name)
    -> void {
  p_->queries->updatePushName(ctx, user, userAlt, info, name);
}
auto DangerousInternalClient::UpdateBusinessName(const Context& ctx, const types::JID& user, const types::JID& userAlt,
                                                 const std::optional<types::MessageInfo>& info, const std::string& name)
    -> void {
  p_->queries->updateBusinessName(ctx, user, userAlt, info, name);
}
// Returns the raw answer node, shared and read-only, for callers that want more than the device
// list. GetFBIDDevices gives the devices as JIDs.
auto DangerousInternalClient::GetFBIDDevicesInternal(const Context& ctx, const std::vector<types::JID>& jids)
    -> Result<std::shared_ptr<const binary::Node>> {
  return p_->queries->getFBIDDevicesInternal(ctx, jids);
}
auto DangerousInternalClient::GetFBIDDevices(const Context& ctx, const std::vector<types::JID>& jids)
    -> Result<std::vector<types::JID>> {
  return p_->queries->getFBIDDevices(ctx, jids);
}
// mode and context are neighbouring string views, in that order, and a swap compiles. query is
// moved into the request, while extra is only read. The answer is a shared, read-only node which
// the caller has to parse.
auto DangerousInternalClient::Usync(const Context& ctx, const std::vector<types::JID>& jids, std::string_view mode,
                                    std::string_view context, std::vector<binary::Node> query,
                                    const std::vector<AccountQueries::UsyncQueryExtras>& extra)
    -> Result<std::shared_ptr<const binary::Node>> {
  return p_->queries->usync(ctx, jids, mode, context, std::move(query), extra);
}
auto DangerousInternalClient::ParseBlocklist(const binary::Node& node) -> types::Blocklist {
  return p_->queries->parseBlocklist(node);
}

}  // namespace parlo
