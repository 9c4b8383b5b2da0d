/*
 * Builds a client out of its parts, hands events to registered handlers and runs the connection
 * from dialling to shutdown. Client's connection methods forward to Connection, which reaches back
 * through the ClientCore interface that Client::Core implements. A connect starts under
 * socketLock_, dials and shakes hands without it, then takes it again to install the socket or
 * give up; callers who come meanwhile queue on the attempt held in connecting_. When a socket
 * drops, onDisconnect releases waiting requests and may start autoReconnect, unless the disconnect
 * was marked as expected. Events are dispatched directly or through one serial queue that keeps
 * their order.
 */
#include "parlo/client.h"

#include <algorithm>
#include <future>
#include <vector>

#include <fmt/chrono.h>
#include <fmt/format.h>
#include <boost/url/parse.hpp>

#include "parlo/appstate/appstate.h"
#include "parlo/binary/codec.h"
#include "parlo/internal/account_caches.h"
#include "parlo/internal/account_queries.h"
#include "parlo/internal/appstate_sync.h"
#include "parlo/internal/client_core.h"
#include "parlo/internal/client_parts.h"
#include "parlo/internal/connection.h"
#include "parlo/internal/handler_queue.h"
#include "parlo/internal/history_worker.h"
#include "parlo/internal/media.h"
#include "parlo/internal/notifications.h"
#include "parlo/internal/pairing.h"
#include "parlo/internal/prekeys.h"
#include "parlo/internal/reception.h"
#include "parlo/internal/send.h"
#include "parlo/util/bytes.h"
#include "parlo/util/random.h"
#include "parlo/util/serial_queue.h"
#include "parlo/util/worker_pool.h"

namespace parlo {

namespace {
// Shared by every client of the process, so handler ids never repeat across clients.
std::atomic<uint32_t> nextHandlerID{0};

}  // namespace

// One node serves the whole process, built on first use. The connection code passes it to
// clearResponseWaiters when a socket is taken down.
const binary::Node& xmlStreamEndNode() {
  static const binary::Node node{"xmlstreamend", {}, {}};
  return node;
}

// The client has to be owned by a shared_ptr, since queued events and background tasks call
// shared_from_this, which throws for an object without such an owner.
std::shared_ptr<Client> Client::NewClient(std::shared_ptr<store::Device> device, util::log::LoggerPtr log,
                                          Environment env) {
  return std::shared_ptr<Client>(new Client(std::move(device), std::move(log), env));
}

// The client as its parts see it: each step is the client's own.
class Client::Core final : public ClientCore {
 public:
  // Holding a plain reference is enough because the client owns its Core and so outlives it.
  explicit Core(Client& c) : c_(c) {}

  Result<NodePtr> sendIQ(const Context& ctx, InfoQuery query) override { return c_.sendIQ(ctx, std::move(query)); }
  Result<void> sendNode(const Context& ctx, const binary::Node& node) override { return c_.sendNode(ctx, node); }
  Result<util::Bytes> sendNodeAndGetData(const Context& ctx, const binary::Node& node) override {
    return c_.sendNodeAndGetData(ctx, node);
  }
  Result<util::Bytes> queueNodeAndGetData(const Context& ctx, const binary::Node& node,
                                          std::function<void(const util::Error&)> failed) override {
    return c_.queueNodeAndGetData(ctx, node, std::move(failed));
  }
  void queueNode(const Context& ctx, const binary::Node& node,
                 std::function<void(const util::Error&)> failed) override {
    c_.queueNode(ctx, node, std::move(failed));
  }
  void sendReply(const Context& ctx, const binary::Node& node,
                 std::function<void(const util::Error&)> failed) override {
    c_.sendReply(ctx, node, std::move(failed));
  }
  std::function<void(bool)> maybeDeferredAck(const Context& ctx, const NodePtr& node) override {
    return c_.maybeDeferredAck(ctx, node);
  }
  void sendAck(const Context& ctx, const binary::Node& node, int errorCode) override {
    c_.sendAck(ctx, node, errorCode);
  }

  bool dispatchEvent(const Event& evt) override { return c_.dispatchEvent(evt); }
  void dispatchEventAsync(Event evt) override { c_.dispatchEventAsync(std::move(evt)); }
  void dispatchEventInOrder(Event evt) override { c_.dispatchEventInOrder(std::move(evt)); }

  const std::shared_ptr<store::Device>& store() const override { return c_.Store; }
  const util::log::LoggerPtr& log() const override { return c_.Log; }
  const util::log::LoggerPtr& recvLog() const override { return c_.recvLog_; }
  const util::log::LoggerPtr& sendLog() const override { return c_.sendLog_; }
  util::Clock& clock() const override { return c_.clock(); }
  const ClientEnvironment& environment() const override { return c_.env_; }
  socket::HTTPClient mediaHTTP() const override { return c_.mediaHTTP(); }
  socket::HTTPClient websocketHTTP() const override { return c_.websocketHTTP(); }
  socket::HTTPClient preLoginHTTP() const override { return c_.preLoginHTTP(); }
  // The options are the client's own base object, not a copy, so a part that reads an option sees
  // its present value.
  const ClientOptions& options() const override { return c_; }
  // These accessors hand out the client's atomics themselves, so a part can write as well as read.
  // autoReconnect raises the error count this way.
  std::atomic<bool>& loggedIn() override { return c_.isLoggedIn_; }
  std::atomic<bool>& paired() override { return c_.paired_; }
  std::atomic<int>& autoReconnectErrors() override { return c_.AutoReconnectErrors; }
  std::atomic<util::WallTime>& lastSuccessfulConnect() override { return c_.LastSuccessfulConnect; }
  std::atomic<uint32_t>& sendActiveReceipts() override { return c_.sendActiveReceipts; }
  void updateServerTimeOffset(int64_t serverUnix) override { c_.updateServerTimeOffset(serverUnix); }
  std::string unifiedSessionID() const override { return c_.getUnifiedSessionID(); }
  // Tasks capture this pointer to keep the client, and with it the part whose this they use, alive
  // until they finish. The weak form below lets a holder refer to the client without prolonging
  // its life.
  std::shared_ptr<void> keepAlive() override { return c_.shared_from_this(); }
  std::weak_ptr<void> weakKeepAlive() override { return c_.weak_from_this(); }

  SendOutcome sendMessage(const Context& ctx, types::JID to, WAWebProtobufsE2E::Message& message,
                          const std::vector<SendRequestExtra>& extra) override {
    return c_.SendMessage(ctx, std::move(to), message, extra);
  }
  SendOutcome sendPeerMessage(const Context& ctx, WAWebProtobufsE2E::Message& message) override {
    return c_.SendPeerMessage(ctx, message);
  }
  std::string generateMessageID() const override { return c_.GenerateMessageID(); }
  bool shouldIncludeReportingToken(const WAWebProtobufsE2E::Message& message) const override {
    return c_.shouldIncludeReportingToken(message);
  }
  std::shared_ptr<WAWebProtobufsE2E::Message> buildUnavailableMessageRequest(const types::JID& chat,
                                                                             const types::JID& sender,
                                                                             const std::string& id) const override {
    return c_.BuildUnavailableMessageRequest(chat, sender, id);
  }
  Result<void> sendProtocolMessageReceipt(const Context& ctx, const std::string& id,
                                          const types::ReceiptType& msgType) override {
    return c_.SendProtocolMessageReceipt(ctx, id, msgType);
  }
  void sendUnifiedSession() override { c_.sendUnifiedSession(); }
  void storeLIDPNMapping(const Context& ctx, const types::JID& first, const types::JID& second) override {
    c_.StoreLIDPNMapping(ctx, first, second);
  }
  Result<types::events::Message> parseWebMessage(
      const types::JID& chat, const std::shared_ptr<WAWebProtobufsWeb::WebMessageInfo>& msg) override {
    return c_.ParseWebMessage(chat, msg);
  }
  Result<void> fetchAppState(const Context& ctx, const std::string& name, bool fullSync,
                             bool onlyIfNotSynced) override {
    return c_.FetchAppState(ctx, name, fullSync, onlyIfNotSynced);
  }
  Result<types::PrivacySettings> tryFetchPrivacySettings(const Context& ctx, bool ignoreCache) override {
    return c_.TryFetchPrivacySettings(ctx, ignoreCache);
  }
  types::PrivacySettings getPrivacySettings(const Context& ctx) override { return c_.GetPrivacySettings(ctx); }
  Result<std::vector<types::StatusPrivacy>> getStatusPrivacy(const Context& ctx) override {
    return c_.GetStatusPrivacy(ctx);
  }
  Result<std::map<types::JID, types::UserInfo>> getUserInfo(const Context& ctx,
                                                            const std::vector<types::JID>& jids) override {
    return c_.GetUserInfo(ctx, jids);
  }
  Result<std::vector<types::JID>> getUserDevices(const Context& ctx, const std::vector<types::JID>& jids) override {
    return c_.GetUserDevices(ctx, jids);
  }
  Result<util::Bytes> download(const Context& ctx, const google::protobuf::Message& msg) override {
    return c_.Download(ctx, msg);
  }
  Result<std::shared_ptr<WAWebProtobufsHistorySync::HistorySync>> downloadHistorySync(
      const Context& ctx, const WAWebProtobufsE2E::HistorySyncNotification& notif, bool synchronousStorage) override {
    return c_.DownloadHistorySync(ctx, notif, synchronousStorage);
  }
  Result<void> deleteMedia(const Context& ctx, const MediaType& mediaType, const std::string& directPath,
                           util::ByteView encFileHash, const std::string& encHandle) override {
    return c_.DeleteMedia(ctx, mediaType, directPath, encFileHash, encHandle);
  }

 private:
  Client& c_;
};

ClientCore& Client::core() const { return *core_; }

// A null logger is replaced by the no-op one, so later code can use Log without a check; Log must
// be set before the two sub-loggers made from it. No shared_ptr owns the client yet, so nothing
// run from this constructor may call keepAlive or shared_from_this.
Client::Client(std::shared_ptr<store::Device> device, util::log::LoggerPtr log, Environment env)
    : Store(std::move(device)),
      Log(log ? std::move(log) : util::log::Noop()),
      core_(std::make_unique<Core>(*this)),
      env_(env),
      recvLog_(Log->Sub("Recv")),
      sendLog_(Log->Sub("Send")),
      eventQueue_(std::make_unique<util::SerialQueue>()) {
  // Each part after the siblings it takes; the three that a later one uses as well get it once
  // the whole set is built, before anything can run.
  ClientCore& core = *core_;
  conn_ = std::make_unique<Connection>(core);
  caches_ = std::make_unique<AccountCaches>(core);
  queries_ = std::make_unique<AccountQueries>(core, *caches_, *conn_);
  caches_->setAccountQueries(*queries_);
  prekeys_ = std::make_unique<PreKeys>(core);
  media_ = std::make_unique<MediaTransfers>(core);
  appState_ = std::make_unique<AppStateSync>(core);
  sender_ = std::make_unique<Sender>(core, *conn_, *caches_, *queries_, *prekeys_);
  history_ = std::make_unique<HistoryWorker>(core, *sender_, *queries_);
  receiver_ = std::make_unique<Receiver>(core, *conn_, *sender_, *caches_, *queries_, *prekeys_, *history_, *appState_);
  sender_->setReceiver(*receiver_);
  conn_->setReceiver(*receiver_);
  linking_ = std::make_unique<Linking>(core, *conn_);
  notifications_ = std::make_unique<Notifications>(core, *conn_, *caches_, *queries_, *prekeys_, *sender_, *linking_);
  // These are plain pointers to parts owned by the members above, gathered last so that each of
  // them is already set.
  parts_ = std::make_unique<ClientParts>(ClientParts{
      core_.get(), conn_.get(), caches_.get(), queries_.get(), prekeys_.get(), media_.get(), appState_.get(),
      sender_.get(), history_.get(), receiver_.get(), linking_.get(), notifications_.get()});
  // Each handler holds the client alone, which fits inside its std::function: no allocation of
  // its own for every client, as a captured member pointer would take.
  conn_->setNodeHandler("success",
                        [this](const Context& ctx, const NodePtr& node) { handleConnectSuccess(ctx, node); });
  conn_->setNodeHandler("failure",
                        [this](const Context& ctx, const NodePtr& node) { handleConnectFailure(ctx, node); });
  conn_->setNodeHandler("stream:error",
                        [this](const Context& ctx, const NodePtr& node) { handleStreamError(ctx, node); });
  conn_->setNodeHandler("iq", [this](const Context& ctx, const NodePtr& node) { handleIQ(ctx, node); });
  conn_->setNodeHandler("ib", [this](const Context& ctx, const NodePtr& node) { handleIB(ctx, node); });
  conn_->setNodeHandler("presence", [this](const Context& ctx, const NodePtr& node) { handlePresence(ctx, node); });
  conn_->setNodeHandler("chatstate", [this](const Context& ctx, const NodePtr& node) { handleChatState(ctx, node); });
  conn_->setNodeHandler("call", [this](const Context& ctx, const NodePtr& node) { handleCallEvent(ctx, node); });
  // Every part has registered its tags: the table keeps no room for more.
  conn_->nodeHandlers_.shrink_to_fit();
  // A client without a store, or with a store that has no ID yet, starts as not paired.
  paired_.store(Store && Store->ID().has_value());
}

// The members still exist while this body runs, so the socket, event queue and history channel can
// be shut down in turn before the parts they belong to are destroyed.
Client::~Client() {
  {
    util::WriterLock lk(conn_->socketLock_);
    if (conn_->socket_) conn_->socket_->Stop(true, false);
    conn_->socket_.reset();
  }
  // Queued dispatches hold the client, so none is left behind here.
  eventQueue_->close();
  // Ends the wait of a history worker that outlives the client.
  history_->historySyncNotifications_.close();
}

// The address is parsed and its scheme checked before any field changes, so a refused address
// leaves the earlier proxies in place. An empty address skips the checks and clears the proxy. Of
// several options, the first is used.
Result<void> Client::SetProxyAddress(const std::string& address, std::vector<SetProxyOptions> opts) {
  std::string proxy;
  if (!address.empty()) {
    auto url = boost::urls::parse_uri(address);
    if (!url) return util::fail(Error(url.error().message()));
    std::string scheme(url->scheme());
    if (scheme != "http" && scheme != "https" && scheme != "socks5") {
      return util::fail(Error(fmt::format("unsupported proxy scheme \"{}\"", scheme)));
    }
    proxy = address;
  }
  SetProxyOptions o = opts.empty() ? SetProxyOptions{} : opts.front();
  util::MutexLock lk(httpMu_);
  // With no flag set, all three HTTP clients get the proxy. OnlyLogin leaves out the websocket
  // used after pairing, NoWebsocket leaves out both the pre-login and the websocket client, and
  // NoMedia decides on media separately. A connection already open keeps the HTTP client it was
  // dialled with.
  if (!o.NoWebsocket) {
    preLoginHTTP_.Proxy = proxy;
    if (!o.OnlyLogin) websocketHTTP_.Proxy = proxy;
  }
  if (!o.NoMedia) mediaHTTP_.Proxy = proxy;
  return util::ok();
}

// Replaces the whole HTTP client, including a proxy set earlier through SetProxyAddress, so the
// proxy has to be set after this call. The two setters below behave alike.
void Client::SetMediaHTTPClient(socket::HTTPClient c) {
  util::MutexLock lk(httpMu_);
  mediaHTTP_ = std::move(c);
}
void Client::SetWebsocketHTTPClient(socket::HTTPClient c) {
  util::MutexLock lk(httpMu_);
  websocketHTTP_ = std::move(c);
}
void Client::SetPreLoginHTTPClient(socket::HTTPClient c) {
  util::MutexLock lk(httpMu_);
  preLoginHTTP_ = std::move(c);
}
// The copy is made under the lock, so a caller works with one consistent configuration even if a
// setter runs meanwhile.
socket::HTTPClient Client::mediaHTTP() const {
  util::MutexLock lk(httpMu_);
  return mediaHTTP_;
}
socket::HTTPClient Client::websocketHTTP() const {
  util::MutexLock lk(httpMu_);
  return websocketHTTP_;
}
socket::HTTPClient Client::preLoginHTTP() const {
  util::MutexLock lk(httpMu_);
  return preLoginHTTP_;
}

// A handler without a status is wrapped to report success, so it does not stop the handlers after
// it.
uint32_t Client::AddEventHandler(EventHandler handler) {
  return AddEventHandlerWithSuccessStatus([h = std::move(handler)](const Event& e) {
    h(e);
    return true;
  });
}

// Handlers are appended and run in the order they were added. The counter is raised before use, so
// the first id is 1.
uint32_t Client::AddEventHandlerWithSuccessStatus(EventHandlerWithSuccessStatus handler) {
  uint32_t id = ++nextHandlerID;
  util::WriterLock lk(eventHandlersLock_);
  eventHandlers_.push_back({std::move(handler), id});
  return id;
}

// Returns false if the id is not registered, for example when it was removed before.
bool Client::RemoveEventHandler(uint32_t id) {
  util::WriterLock lk(eventHandlersLock_);
  auto it = std::find_if(eventHandlers_.begin(), eventHandlers_.end(), [id](auto& h) { return h.id == id; });
  if (it == eventHandlers_.end()) return false;
  eventHandlers_.erase(it);
  return true;
}

void Client::RemoveEventHandlers() {
  util::WriterLock lk(eventHandlersLock_);
  eventHandlers_.clear();
}

// The result is true when a handler returned false, and false when the handlers all accepted the
// event or one of them threw. Of three handlers where the second returns false, the third is not
// called and the result is true. The read lock is held throughout, so the list cannot change under
// the loop.
bool Client::dispatchEvent(const Event& evt) {
  util::ReaderLock lk(eventHandlersLock_);
  for (const auto& h : eventHandlers_) {
    // A handler that throws ends this dispatch; the line names the event and the exception
    // only, since a C++ exception carries no stack trace to print.
    try {
      if (!h.fn(evt)) return true;
    } catch (const std::exception& e) {
      Log->Errorf("Event handler panicked while handling a {}: {}", evt.type().name(), e.what());
      return false;
    } catch (...) {
      Log->Errorf("Event handler panicked while handling a {}: {}", evt.type().name(), "unknown exception");
      return false;
    }
  }
  return false;
}

// Returns at once and drops the dispatch result. The queued task holds the client, so the client
// lives at least until the event is delivered.
void Client::dispatchEventAsync(Event evt) {
  // One serial queue per client: events started in order reach the handlers in that order.
  eventQueue_->post([self = shared_from_this(), evt = std::move(evt)] { self->dispatchEvent(evt); });
}

// Goes behind the events already queued and returns once the handlers have run, so the caller can
// rely on their effects.
void Client::dispatchEventInOrder(Event evt) {
  // On the queue's own task, posting and then waiting would never end, because the queue could not
  // reach the new entry before this one returns.
  if (eventQueue_->runningHere()) {
    dispatchEvent(evt);
    return;
  }
  // The queued task shares ownership of the promise. It will be fulfilled even if a handler
  // throws, since dispatchEvent catches exceptions.
  auto done = std::make_shared<std::promise<void>>();
  auto fut = done->get_future();
  // If the queue does not take the task, the event is dropped and the method returns, as nothing
  // would ever fulfil the promise.
  if (!eventQueue_->post([self = shared_from_this(), evt = std::move(evt), done] {
        self->dispatchEvent(evt);
        done->set_value();
      })) {
    return;
  }
  fut.wait();
}

std::string Client::getUnifiedSessionID() const {
  using namespace std::chrono;
  // The time is in milliseconds, corrected by the server offset, which is kept in nanoseconds, and
  // moved forward by 72 hours.
  auto now = duration_cast<milliseconds>(clock().wallNow().time_since_epoch()) +
             duration_cast<milliseconds>(nanoseconds(serverTimeOffset_.load())) + hours(72);
  // The modulus is one week in milliseconds. At 96 hours after the epoch, 96 + 72 = 168 hours,
  // which gives 0, so the value restarts on Mondays at 00:00 UTC. The second modulus keeps it
  // non-negative: a shifted time of -8 hours is -28800000 and becomes 576000000.
  return std::to_string(((now.count() % 604800000) + 604800000) % 604800000);
}

// A failed send is logged at debug level and not reported, so callers carry on regardless.
void Client::sendUnifiedSession() {
  binary::Node node{"ib", {}, std::vector<binary::Node>{{"unified_session", {{"id", getUnifiedSessionID()}}, {}}}};
  if (auto r = sendNode(BackgroundEventCtx, node); !r) {
    Log->Debugf("Failed to send unified_session telemetry: {}", r.error().message());
  }
}

// ---- Connection lifecycle ----

Connection::Connection(ClientCore& core)
    : core_(core),
      socketWait_(std::make_shared<util::Channel<bool>>(0)),
      handlerQueue_(std::make_shared<HandlerQueue>()) {
  // Two random bytes form a prefix for this connection object: 7 and 200 give "7.200-".
  const auto b = util::randomArray<2>();
  uniqueID_ = fmt::format("{}.{}-", b[0], b[1]);
}

// The table stays sorted by tag, since nodeHandler searches it by bisection; inserting at the
// lower bound keeps that order. Setting a tag a second time replaces its handler.
void Connection::setNodeHandler(std::string tag, NodeHandler handler) {
  auto it = std::lower_bound(nodeHandlers_.begin(), nodeHandlers_.end(), tag,
                             [](const auto& entry, const std::string& t) { return entry.first < t; });
  if (it != nodeHandlers_.end() && it->first == tag) {
    it->second = std::move(handler);
    return;
  }
  nodeHandlers_.emplace(it, std::move(tag), std::move(handler));
}

// The pointer leads into the table itself, so a later setNodeHandler that inserts a tag can
// invalidate it. Null means that the tag has no handler.
const Connection::NodeHandler* Connection::nodeHandler(std::string_view tag) const {
  auto it = std::lower_bound(nodeHandlers_.begin(), nodeHandlers_.end(), tag,
                             [](const auto& entry, std::string_view t) { return entry.first < t; });
  if (it == nodeHandlers_.end() || it->first != tag) return nullptr;
  return &it->second;
}

// A tag without a handler is ignored silently.
void Connection::runNodeHandler(std::string_view tag, const Context& ctx, const NodePtr& node) {
  if (const NodeHandler* handler = nodeHandler(tag)) (*handler)(ctx, node);
}

// Withdraws a forced reconnect that is still pending, then sets the mark, which also wakes a
// reconnect sleeping in its back-off and callers of waitForConnection.
void Connection::expectDisconnect() {
  forceAutoReconnect_.store(false);
  expectedDisconnect_.set();
}

// Run at the start of a connect attempt, so that marks left from the previous connection do not
// decide what happens when the new one drops.
void Connection::resetExpectedDisconnect() {
  forceAutoReconnect_.store(false);
  expectedDisconnect_.clear();
}

// The returned pointer keeps the socket object alive for the caller even if another thread resets
// socket_ straight afterwards.
std::shared_ptr<socket::NoiseSocket> Connection::currentSocket() const {
  util::ReaderLock lk(socketLock_);
  return socket_;
}

bool Connection::isConnected() const {
  auto s = currentSocket();
  return s && s->IsConnected();
}

bool Client::IsConnected() const { return conn_->isConnected(); }

Result<void> Client::Connect() { return ConnectContext(BackgroundEventCtx); }
Result<void> Client::ConnectContext(const Context& ctx) { return conn_->connectContext(ctx); }
void Client::ConnectContextAsync(const Context& ctx, std::function<void(Result<void>)> done) {
  conn_->connectContextAsync(ctx, std::move(done));
}
void Client::Disconnect() { conn_->disconnect(); }
void Client::ResetConnection() { conn_->resetConnection(); }
bool Client::WaitForConnection(util::Duration timeout) { return conn_->waitForConnection(timeout); }

namespace {
// The blocking form of an asynchronous connect step, for callers on a task.
Result<void> awaitConnect(const std::function<void(ConnectDone)>& start) {
  // Room for one value lets the callback deliver its result even before this thread has begun to
  // wait. The wait has no time limit, so start must see to it that its callback is called on each
  // path.
  util::Channel<Result<void>> done(1);
  start([done](Result<void> r) mutable { done.trySend(std::move(r)); });
  return *done.receive();
}
}  // namespace

Result<void> Connection::connectContext(const Context& ctx) {
  return awaitConnect([&](ConnectDone done) { connectContextAsync(ctx, std::move(done)); });
}

void Connection::connectContextAsync(const Context& ctx, ConnectDone done) {
  connectAsync(ctx, [this, self = core_.keepAlive(), ctx, done = std::move(done)](Result<void> r) {
    const ClientOptions& options = core_.options();
    // With both options on, a retryable first failure is reported as success while the retries go
    // on in the background. A caller must therefore not take ok to mean connected;
    // WaitForConnection tells that.
    if (!r && isRetryableConnectError(r.error()) && options.InitialAutoReconnect && options.EnableAutoReconnect) {
      core_.log()->Errorf("Initial connection failed but reconnecting in background ({})", r.error().message());
      core_.dispatchEventAsync(types::events::Disconnected{});
      util::spawn([this, self, ctx] { autoReconnect(ctx); });
      return done(util::ok());
    }
    done(std::move(r));
  });
}

Result<void> Connection::connect(const Context& ctx) {
  return awaitConnect([&](ConnectDone done) { connectAsync(ctx, std::move(done)); });
}

// The lock covers the start of the attempt, not the dialling. The callback is run on a separate
// task, so it may itself call methods that take the lock.
void Connection::connectAsync(const Context& ctx, ConnectDone done) {
  std::shared_ptr<PendingConnect> c;
  {
    util::WriterLock lk(socketLock_);
    c = beginConnectLocked(ctx, std::move(done));
  }
  if (c) dial(c);
}

// The caller must hold socketLock_ for writing. A null result means there is nothing to dial: done
// has either been queued behind the attempt under way or been scheduled with an error.
std::shared_ptr<PendingConnect> Connection::beginConnectLocked(const Context& ctx, ConnectDone done) {
  // The error is delivered from a task because the lock is still held here. The lambda moves done
  // away, so its callers have to return straight after using it.
  auto fail = [&done](Error e) {
    util::spawn([done = std::move(done), e = std::move(e)] { done(util::fail(e)); });
    return nullptr;
  };
  // If the attempt under way succeeds, the queued one then finds a connected socket and ends with
  // ErrAlreadyConnected; if it fails, the queued one dials for itself.
  if (connecting_) {
    // Waits its turn as it would have waited for the lock, then tries again.
    connecting_->after.push_back(
        [this, self = core_.keepAlive(), ctx, done = std::move(done)] { connectAsync(ctx, done); });
    return nullptr;
  }
  if (core_.store()->Deleted()) return fail(Error(store::ErrDeviceDeleted));
  // A socket that is still set but no longer connected is cleared away first, which also releases
  // the requests waiting on it.
  if (socket_) {
    if (socket_->IsConnected()) return fail(Error(ErrAlreadyConnected));
    unlockedDisconnect();
  }
  resetExpectedDisconnect();
  // disconnect() raises the counter under this same lock, so a later difference from this snapshot
  // means that a Disconnect came after the attempt began.
  disconnectsBeforeConnect_.store(disconnectRequests_.load());
  // A device with an ID uses the websocket client, one without an ID the pre-login client, which
  // is how a proxy meant for login alone takes effect.
  socket::HTTPClient http = core_.store()->ID() ? core_.websocketHTTP() : core_.preLoginHTTP();
  auto fs = socket::FrameSocket::New(core_.log()->Sub("Socket"), http, core_.environment().Service);
  if (core_.options().MessengerConfig) {
    fs->URL = core_.options().MessengerConfig->WebsocketURL;
    fs->httpHeaders = {{"Origin", core_.options().MessengerConfig->BaseURL},
                       {"User-Agent", core_.options().MessengerConfig->UserAgent},
                       {"Cache-Control", "no-cache"},
                       {"Pragma", "no-cache"}};
  }
  auto c = std::make_shared<PendingConnect>();
  c->ctx = ctx;
  c->fs = std::move(fs);
  // Holding the client here covers the whole attempt: the callbacks in dial capture this and c,
  // and c keeps the object behind this alive.
  c->client = core_.keepAlive();
  // A new key pair is made for each attempt and not reused on a retry.
  c->ephemeral = util::keys::NewKeyPair();
  c->done = std::move(done);
  connecting_ = c;
  return c;
}

// Must be called without socketLock_ held. A failed dial goes to endConnect; otherwise the
// handshake starts, and its outcome leads to finishConnect or endConnect.
void Connection::dial(const std::shared_ptr<PendingConnect>& c) {
  // The steps that take the connect lock run on a task: the I/O thread that ended the dial or
  // a write must not wait for a holder of the lock.
  c->fs->ConnectAsync(c->ctx, [this, c](Result<void> r) {
    if (!r) {
      util::spawn([this, c, r] { endConnect(c, r); });
      return;
    }
    handshake(c, [this, c](Result<void> sent) {
      util::spawn([this, c, sent] {
        if (!sent) return endConnect(c, util::fail(Error::wrap("noise handshake failed", sent.error())));
        finishConnect(c);
      });
    });
  });
}

// Installs the socket and starts its loops in one locked section, so other threads see either no
// socket or one that is fully set up.
void Connection::finishConnect(const std::shared_ptr<PendingConnect>& c) {
  Result<void> r = util::ok();
  PendingConnect::Ending ending;
  {
    util::WriterLock lk(socketLock_);
    // An ended attempt has already given up its callback, so going on would report a second
    // result.
    if (c->ended) return;
    // disconnect() sets this flag under the same lock, so a Disconnect during the handshake keeps
    // the socket from being installed.
    r = c->aborted ? Result<void>(util::fail(ErrConnectInterrupted)) : installNoiseSocketLocked(*c);
    if (r) {
      util::Context connCtx = c->fs->context();
      // Both loops get the frame socket's context, which ties them to this socket and not to a
      // later one.
      keepAliveLoop(c->ctx, connCtx);
      handlerQueueLoop(c->ctx, connCtx);
      ending = c->endLocked(connecting_);
    }
  }
  // Called after the lock is released, because endConnect takes it again. For an aborted attempt
  // it replaces this wrapped error with the plain ErrConnectInterrupted.
  if (!r) return endConnect(c, util::fail(Error::wrap("noise handshake failed", r.error())));
  ending.run(util::ok());
}

// The failing end of an attempt. Whichever ending gets the lock first wins and later calls return
// without effect, so the callback runs once.
void Connection::endConnect(const std::shared_ptr<PendingConnect>& c, Result<void> r) {
  PendingConnect::Ending ending;
  {
    util::WriterLock lk(socketLock_);
    if (c->ended) return;
    // Whatever step it cut short, a Disconnect is why the connect failed.
    if (c->aborted) r = util::fail(ErrConnectInterrupted);
    ending = c->endLocked(connecting_);
  }
  {
    // The timer has a mutex of its own and is cancelled after socketLock_ is released, so the two
    // locks are not held together here.
    util::MutexLock lk(c->timerMu);
    c->answerTimer.cancel();
  }
  c->fs->Close(0);
  ending.run(std::move(r));
}

// The caller must hold the connect lock. The callbacks are moved out rather than run, so that they
// start after the lock is released. The comparison keeps an attempt from clearing a newer one out
// of the current slot.
PendingConnect::Ending PendingConnect::endLocked(std::shared_ptr<PendingConnect>& current) {
  ended = true;
  if (current.get() == this) current.reset();
  return {std::move(done), std::move(after)};
}

void PendingConnect::Ending::run(Result<void> r) {
  // The result and the queued steps go to separate tasks, so a callback that blocks does not hold
  // up the connects and resets waiting behind it.
  util::spawn([done = std::move(done), r = std::move(r)] { done(r); });
  if (after.empty()) return;
  // In the order they came; each only starts its own step.
  util::spawn([after = std::move(after)] {
    for (const auto& f : after) f();
  });
}

// The caller must hold socketLock_ for writing. Clearing socket_ here makes a later onDisconnect
// for this socket find a mismatch and do nothing, and clearing the waiters keeps requests from
// waiting for answers on a closed socket.
void Connection::unlockedDisconnect() {
  if (socket_) {
    socket_->Stop(true, false);
    socket_.reset();
    clearResponseWaiters(xmlStreamEndNode());
  }
}

// The count and the mark are set even without a socket, because a reconnect may be sleeping in its
// back-off and has to be cancelled too.
void Connection::disconnect() {
  std::shared_ptr<PendingConnect> interrupted;
  {
    util::WriterLock lk(socketLock_);
    disconnectRequests_.fetch_add(1);
    expectDisconnect();
    unlockedDisconnect();
    if (connecting_) {
      // Only flagged here: the attempt's own steps notice the flag and end it. Its pointer is kept
      // so that the frame socket can be closed after the lock is released.
      connecting_->aborted = true;
      interrupted = connecting_;
    }
  }
  // Closing the socket cuts the step under way short; the connect then fails.
  if (interrupted) interrupted->fs->Close(0);
  receiver_->clearDelayedMessageRequests();
}

// During a connect the reset is queued until the attempt has ended, and then applies to whatever
// socket that left.
void Connection::resetConnection() {
  util::WriterLock lk(socketLock_);
  if (connecting_) {
    connecting_->after.push_back([this, self = core_.keepAlive()] { resetConnection(); });
    return;
  }
  forceAutoReconnect_.store(true);
  // Unlike unlockedDisconnect, this leaves socket_ set. onDisconnect then still recognises the
  // socket as the current one and, because of the forced flag, starts the reconnect.
  if (socket_) {
    socket_->Stop(true, true);
    clearResponseWaiters(xmlStreamEndNode());
  }
}

void Connection::onDisconnect(const Context& ctx, const std::shared_ptr<socket::NoiseSocket>& ns, bool remote) {
  ns->Stop(false, false);
  util::WriterLock lk(socketLock_);
  // A late report from a socket that was replaced or already cleared must not tear down the
  // current connection.
  if (ns != socket_) {
    core_.log()->Debugf("Ignoring OnDisconnect on different socket");
    return;
  }
  socket_.reset();
  clearResponseWaiters(xmlStreamEndNode());
  bool expected = isExpectedDisconnect();
  bool forced = false;
  // The flag is consumed as it is read, so one reset forces one reconnect.
  if (!expected) forced = forceAutoReconnect_.exchange(false);
  // A drop by the remote side and a reset both lead to a Disconnected event and a reconnect. A
  // close that was marked as expected leads to neither.
  if (!expected && (remote || forced)) {
    core_.log()->Debugf("Emitting Disconnected event");
    core_.dispatchEventAsync(types::events::Disconnected{});
    // Reconnecting runs on its own task, because it takes socketLock_, which is still held here.
    util::spawn([this, self = core_.keepAlive(), ctx] { autoReconnect(ctx); });
  } else if (remote) {
    core_.log()->Debugf("OnDisconnect() called, but it was expected, so not emitting event");
  } else {
    core_.log()->Debugf("OnDisconnect() called after manual disconnection");
  }
}

// Without an ID there is no paired login to restore, so nothing is retried.
void Connection::autoReconnect(const Context& ctx) {
  if (!core_.options().EnableAutoReconnect || !core_.store()->ID()) return;
  for (;;) {
    // The back-off grows by 2 s per failed attempt up to a ceiling, so a long outage is
    // still retried about once a minute.
    util::Duration delay =
        std::min<util::Duration>(std::chrono::seconds(2) * core_.autoReconnectErrors().load(), MaxReconnectDelay);
    core_.log()->Debugf("Automatically reconnecting after {}",
                        std::chrono::duration_cast<std::chrono::milliseconds>(delay));
    // Raised before the attempt and not lowered in this loop. Starting from 0, the waits are 0, 2
    // and 4 seconds, so the first retry is immediate.
    core_.autoReconnectErrors().fetch_add(1);
    // True means that the mark was set during the wait. Otherwise the delay ran out or the context
    // ended, and the check below tells these apart.
    if (expectedDisconnect_.wait(ctx, core_.clock(), delay)) {
      core_.log()->Debugf("Cancelling automatic reconnect due to expected disconnect");
      return;
    }
    if (ctx.done()) {
      core_.log()->Debugf("Cancelling automatic reconnect due to context cancellation");
      return;
    }
    bool cancelled = false;
    Result<void> r = awaitConnect([&](ConnectDone done) {
      std::shared_ptr<PendingConnect> c;
      {
        // Checked under the connect lock: a Disconnect that came after the wait must not be
        // undone by the connect clearing the mark.
        util::WriterLock lk(socketLock_);
        cancelled = isExpectedDisconnect();
        // Calling done under the lock is harmless here, as it merely puts a value into the channel
        // of awaitConnect.
        if (cancelled) return done(util::ok());
        c = beginConnectLocked(ctx, std::move(done));
      }
      if (c) dial(c);
    });
    if (cancelled) {
      core_.log()->Debugf("Cancelling automatic reconnect due to expected disconnect");
      return;
    }
    // Another caller connected while this one slept, so the aim is reached and the loop ends
    // without an error.
    if (!r && r.error().is(ErrAlreadyConnected)) {
      core_.log()->Debugf("Connect() said we're already connected after autoreconnect sleep");
      return;
    }
    if (r) return;
    // The attempt cleared the mark when it began, so finding it set now means that a Disconnect
    // came during the attempt.
    if (isExpectedDisconnect()) {
      core_.log()->Debugf("Autoreconnect failed, but disconnect was expected, not reconnecting");
      return;
    }
    core_.log()->Errorf("Error reconnecting after autoreconnect sleep: {}", r.error().message());
    // The hook sees each failure that gets this far and can end the retries by returning false.
    // Without a hook they go on.
    if (core_.options().AutoReconnectHook && !core_.options().AutoReconnectHook(r.error())) {
      core_.log()->Debugf("AutoReconnectHook returned false, not reconnecting");
      return;
    }
  }
}

std::shared_ptr<util::Channel<bool>> Connection::getSocketWaitChan() {
  util::ReaderLock lk(socketLock_);
  return socketWait_;
}

// Closing wakes everyone waiting on the old channel. A closed channel stays closed, so a new one
// is put in its place for later waiters.
void Connection::closeSocketWaitChan() {
  util::WriterLock lk(socketLock_);
  socketWait_->close();
  socketWait_ = std::make_shared<util::Channel<bool>>(0);
}

bool Connection::waitForConnection(util::Duration timeout) {
  // The deadline is fixed once, so being woken several times does not lengthen the total wait.
  util::TimePoint deadline = core_.clock().now() + timeout;
  for (;;) {
    std::shared_ptr<util::Channel<bool>> wait;
    {
      // State and channel are read under one lock. A closeSocketWaitChan after this check closes
      // the very channel held here, so the wake-up cannot be missed.
      util::ReaderLock lk(socketLock_);
      if (socket_ && socket_->IsConnected() && core_.loggedIn().load()) return true;
      wait = socketWait_;
    }
    // Woken by the time-out, by a disconnect marked expected or by a completed login.
    auto [ctx, cancel] = util::withDeadline(util::withClock(Context::background(), core_.clock()), deadline);
    // The listener turns an expected disconnect into a cancelled wait. It is removed after each
    // round, or the listeners would pile up as the loop repeats.
    uint64_t listener = expectedDisconnect_.onSet([cancel = cancel] { cancel(); });
    auto r = wait->receive(ctx);
    expectedDisconnect_.removeListener(listener);
    cancel();
    if (isExpectedDisconnect()) return false;
    // A closed channel means that the state may have changed, so the loop checks again. Another
    // error, such as the time-out, ends the wait with false.
    if (!r && !r.error().is(util::ErrChannelClosed)) return false;
  }
}

Result<void> Client::Logout(const Context& ctx) {
  if (MessengerConfig) return util::fail(Error("can't logout with Messenger credentials"));
  auto own = Store->ID();
  if (!own) return util::fail(Error(ErrNotLoggedIn));
  auto q = serverQuery("md", InfoQueryType::Set,
                       {"remove-companion-device", {{"jid", *own}, {"reason", std::string("user_initiated")}}, {}});
  // The server is told first, while the connection is still up. If this request fails, both the
  // connection and the stored data stay as they were.
  if (auto r = sendIQ(ctx, std::move(q)); !r) return util::fail(Error::wrap("error sending logout request", r.error()));
  // Disconnecting before the deletion marks the disconnect as expected, so no automatic reconnect
  // starts with a device that is being removed. If the deletion then fails, the client is already
  // logged out and offline.
  Disconnect();
  if (auto r = Store->Delete(ctx); !r) return util::fail(Error::wrap("error deleting data from store", r.error()));
  return util::ok();
}

// The two addresses may come in either order; their servers decide which is which. A pair that is
// not one of each kind is ignored, and a failed write is logged without reaching the caller.
void Client::StoreLIDPNMapping(const Context& ctx, const types::JID& first, const types::JID& second) {
  types::JID lid, pn;
  if (first.Server == types::HiddenUserServer && second.Server == types::DefaultUserServer) {
    lid = first;
    pn = second;
  } else if (first.Server == types::DefaultUserServer && second.Server == types::HiddenUserServer) {
    lid = second;
    pn = first;
  } else {
    return;
  }
  if (auto r = Store->LIDs()->PutLIDMapping(ctx, lid, pn); !r) {
    Log->Errorf("Failed to store LID-PN mapping for {} -> {}: {}", lid.String(), pn.String(), r.error().message());
  }
}

}  // namespace parlo
