#include "parlo/client.h"

#include <algorithm>
#include <cerrno>
#include <future>
#include <vector>

#include <fmt/chrono.h>
#include <fmt/format.h>
#include <boost/url/parse.hpp>

#include "parlo/account_caches.h"
#include "parlo/account_queries.h"
#include "parlo/appstate/appstate.h"
#include "parlo/appstate_sync.h"
#include "parlo/binary/codec.h"
#include "parlo/connection.h"
#include "parlo/handler_queue.h"
#include "parlo/history_worker.h"
#include "parlo/media.h"
#include "parlo/notifications.h"
#include "parlo/pairing.h"
#include "parlo/prekeys.h"
#include "parlo/reception.h"
#include "parlo/send.h"
#include "parlo/util/bytes.h"
#include "parlo/util/random.h"
#include "parlo/util/serial_queue.h"
#include "parlo/util/worker_pool.h"

namespace parlo {

namespace {
// Shared by every client of the process, so handler ids never repeat across clients.
std::atomic<uint32_t> nextHandlerID{0};

}  // namespace

const binary::Node& xmlStreamEndNode() {
  static const binary::Node node{"xmlstreamend", {}, {}};
  return node;
}

std::shared_ptr<Client> Client::NewClient(std::shared_ptr<store::Device> device, util::log::LoggerPtr log,
                                          Environment env) {
  return std::shared_ptr<Client>(new Client(std::move(device), std::move(log), env));
}

Client::Client(std::shared_ptr<store::Device> device, util::log::LoggerPtr log, Environment env)
    : Store(std::move(device)),
      Log(log ? std::move(log) : util::log::Noop()),
      sender_(std::make_unique<Sender>(*this)),
      env_(env),
      conn_(std::make_unique<Connection>(*this)),
      eventQueue_(std::make_unique<util::SerialQueue>()),
      caches_(std::make_unique<AccountCaches>(*this)),
      media_(std::make_unique<MediaTransfers>(*this)) {
  recvLog_ = Log->Sub("Recv");
  appState_ = std::make_unique<AppStateSync>(*this);
  sendLog_ = Log->Sub("Send");
  receiver_ = std::make_unique<Receiver>(*this);
  history_ = std::make_unique<HistoryWorker>(*this);
  queries_ = std::make_unique<AccountQueries>(*this);
  prekeys_ = std::make_unique<PreKeys>(*this);
  notifications_ = std::make_unique<Notifications>(*this);
  linking_ = std::make_unique<Linking>(*this);
  paired_.store(Store && Store->ID().has_value());
}

Client::~Client() {
  {
    std::unique_lock lk(conn_->socketLock_);
    if (conn_->socket_) conn_->socket_->Stop(true, false);
    conn_->socket_.reset();
  }
  // Queued dispatches hold the client, so none is left behind here.
  eventQueue_->close();
  // Ends the wait of a history worker that outlives the client.
  history_->historySyncNotifications_.close();
}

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
  std::lock_guard lk(httpMu_);
  if (!o.NoWebsocket) {
    preLoginHTTP_.Proxy = proxy;
    if (!o.OnlyLogin) websocketHTTP_.Proxy = proxy;
  }
  if (!o.NoMedia) mediaHTTP_.Proxy = proxy;
  return util::ok();
}

void Client::SetMediaHTTPClient(socket::HTTPClient c) {
  std::lock_guard lk(httpMu_);
  mediaHTTP_ = std::move(c);
}
void Client::SetWebsocketHTTPClient(socket::HTTPClient c) {
  std::lock_guard lk(httpMu_);
  websocketHTTP_ = std::move(c);
}
void Client::SetPreLoginHTTPClient(socket::HTTPClient c) {
  std::lock_guard lk(httpMu_);
  preLoginHTTP_ = std::move(c);
}
socket::HTTPClient Client::mediaHTTP() const {
  std::lock_guard lk(httpMu_);
  return mediaHTTP_;
}
socket::HTTPClient Client::websocketHTTP() const {
  std::lock_guard lk(httpMu_);
  return websocketHTTP_;
}
socket::HTTPClient Client::preLoginHTTP() const {
  std::lock_guard lk(httpMu_);
  return preLoginHTTP_;
}

uint32_t Client::AddEventHandler(EventHandler handler) {
  return AddEventHandlerWithSuccessStatus([h = std::move(handler)](const Event& e) {
    h(e);
    return true;
  });
}

uint32_t Client::AddEventHandlerWithSuccessStatus(EventHandlerWithSuccessStatus handler) {
  uint32_t id = ++nextHandlerID;
  std::unique_lock lk(eventHandlersLock_);
  eventHandlers_.push_back({std::move(handler), id});
  return id;
}

bool Client::RemoveEventHandler(uint32_t id) {
  std::unique_lock lk(eventHandlersLock_);
  auto it = std::find_if(eventHandlers_.begin(), eventHandlers_.end(), [id](auto& h) { return h.id == id; });
  if (it == eventHandlers_.end()) return false;
  eventHandlers_.erase(it);
  return true;
}

void Client::RemoveEventHandlers() {
  std::unique_lock lk(eventHandlersLock_);
  eventHandlers_.clear();
}

bool Client::dispatchEvent(const Event& evt) {
  std::shared_lock lk(eventHandlersLock_);
  for (const auto& h : eventHandlers_) {
    try {
      if (!h.fn(evt)) return true;
    } catch (const std::exception& e) {
      Log->Errorf("Event handler panicked while handling a {}: {}\n{}", evt.type().name(), e.what(), "");
      return false;
    } catch (...) {
      Log->Errorf("Event handler panicked while handling a {}: {}\n{}", evt.type().name(), "unknown exception", "");
      return false;
    }
  }
  return false;
}

void Client::dispatchEventAsync(Event evt) {
  // One serial queue per client: events started in order reach the handlers in that order.
  eventQueue_->post([self = shared_from_this(), evt = std::move(evt)] { self->dispatchEvent(evt); });
}

void Client::dispatchEventInOrder(Event evt) {
  if (eventQueue_->runningHere()) {
    dispatchEvent(evt);
    return;
  }
  auto done = std::make_shared<std::promise<void>>();
  auto fut = done->get_future();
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
  auto now = duration_cast<milliseconds>(clock().wallNow().time_since_epoch()) +
             duration_cast<milliseconds>(nanoseconds(serverTimeOffset_.load())) + hours(72);
  return std::to_string(((now.count() % 604800000) + 604800000) % 604800000);
}

void Client::sendUnifiedSession() {
  binary::Node node{"ib", {}, std::vector<binary::Node>{{"unified_session", {{"id", getUnifiedSessionID()}}, {}}}};
  if (auto r = sendNode(BackgroundEventCtx, node); !r) {
    Log->Debugf("Failed to send unified_session telemetry: {}", r.error().message());
  }
}

// ---- Connection lifecycle ----

Connection::Connection(Client& client)
    : client_(client),
      socketWait_(std::make_shared<util::Channel<bool>>(0)),
      handlerQueue_(std::make_shared<HandlerQueue>()) {
  const auto b = util::randomArray<2>();
  uniqueID_ = fmt::format("{}.{}-", b[0], b[1]);
  nodeHandlers_ = {
      {"success", &Client::handleConnectSuccess},
      {"failure", &Client::handleConnectFailure},
      {"stream:error", &Client::handleStreamError},
      {"iq", &Client::handleIQ},
      {"ib", &Client::handleIB},
      {"notification", &Client::handleNotification},
      {"message", &Client::handleEncryptedMessage},
      {"appdata", &Client::handleEncryptedMessage},
      {"receipt", &Client::handleReceipt},
      {"presence", &Client::handlePresence},
      {"chatstate", &Client::handleChatState},
      {"call", &Client::handleCallEvent},
  };
}

void Connection::expectDisconnect() {
  forceAutoReconnect_.store(false);
  expectedDisconnect_.set();
}

void Connection::resetExpectedDisconnect() {
  forceAutoReconnect_.store(false);
  expectedDisconnect_.clear();
}

std::shared_ptr<socket::NoiseSocket> Connection::currentSocket() const {
  std::shared_lock lk(socketLock_);
  return socket_;
}

bool Client::IsConnected() const {
  auto s = conn_->currentSocket();
  return s && s->IsConnected();
}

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
  util::Channel<Result<void>> done(1);
  start([done](Result<void> r) mutable { done.trySend(std::move(r)); });
  return *done.receive();
}
}  // namespace

Result<void> Connection::connectContext(const Context& ctx) {
  return awaitConnect([&](ConnectDone done) { connectContextAsync(ctx, std::move(done)); });
}

void Connection::connectContextAsync(const Context& ctx, ConnectDone done) {
  connectAsync(ctx, [self = client_.shared_from_this(), ctx, done = std::move(done)](Result<void> r) {
    Client& client = *self;
    if (!r && isRetryableConnectError(r.error()) && client.InitialAutoReconnect && client.EnableAutoReconnect) {
      client.Log->Errorf("Initial connection failed but reconnecting in background ({})", r.error().message());
      client.dispatchEventAsync(types::events::Disconnected{});
      util::spawn([self, ctx] { self->conn_->autoReconnect(ctx); });
      return done(util::ok());
    }
    done(std::move(r));
  });
}

Result<void> Connection::connect(const Context& ctx) {
  return awaitConnect([&](ConnectDone done) { connectAsync(ctx, std::move(done)); });
}

void Connection::connectAsync(const Context& ctx, ConnectDone done) {
  std::shared_ptr<PendingConnect> c;
  {
    std::unique_lock lk(socketLock_);
    c = beginConnectLocked(ctx, std::move(done));
  }
  if (c) dial(c);
}

std::shared_ptr<PendingConnect> Connection::beginConnectLocked(const Context& ctx, ConnectDone done) {
  auto fail = [&done](Error e) {
    util::spawn([done = std::move(done), e = std::move(e)] { done(util::fail(e)); });
    return nullptr;
  };
  if (connecting_) {
    // Waits its turn as it would have waited for the lock, then tries again.
    connecting_->after.push_back(
        [self = client_.shared_from_this(), ctx, done = std::move(done)] { self->conn_->connectAsync(ctx, done); });
    return nullptr;
  }
  if (client_.Store->Deleted()) return fail(Error(store::ErrDeviceDeleted));
  if (socket_) {
    if (socket_->IsConnected()) return fail(Error(ErrAlreadyConnected));
    unlockedDisconnect();
  }
  resetExpectedDisconnect();
  disconnectsBeforeConnect_.store(disconnectRequests_.load());
  socket::HTTPClient http = client_.Store->ID() ? client_.websocketHTTP() : client_.preLoginHTTP();
  auto fs = socket::FrameSocket::New(client_.Log->Sub("Socket"), http, client_.env_.Service);
  if (client_.MessengerConfig) {
    fs->URL = client_.MessengerConfig->WebsocketURL;
    fs->httpHeaders = {{"Origin", client_.MessengerConfig->BaseURL},
                       {"User-Agent", client_.MessengerConfig->UserAgent},
                       {"Cache-Control", "no-cache"},
                       {"Pragma", "no-cache"}};
  }
  auto c = std::make_shared<PendingConnect>();
  c->ctx = ctx;
  c->fs = std::move(fs);
  c->client = client_.shared_from_this();
  c->ephemeral = util::keys::NewKeyPair();
  c->done = std::move(done);
  connecting_ = c;
  return c;
}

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

void Connection::finishConnect(const std::shared_ptr<PendingConnect>& c) {
  Result<void> r = util::ok();
  PendingConnect::Ending ending;
  {
    std::unique_lock lk(socketLock_);
    if (c->ended) return;
    r = c->aborted ? Result<void>(util::fail(ErrConnectInterrupted)) : installNoiseSocketLocked(*c);
    if (r) {
      util::Context connCtx = c->fs->context();
      keepAliveLoop(c->ctx, connCtx);
      handlerQueueLoop(c->ctx, connCtx);
      ending = c->endLocked(connecting_);
    }
  }
  if (!r) return endConnect(c, util::fail(Error::wrap("noise handshake failed", r.error())));
  ending.run(util::ok());
}

void Connection::endConnect(const std::shared_ptr<PendingConnect>& c, Result<void> r) {
  PendingConnect::Ending ending;
  {
    std::unique_lock lk(socketLock_);
    if (c->ended) return;
    // Whatever step it cut short, a Disconnect is why the connect failed.
    if (c->aborted) r = util::fail(ErrConnectInterrupted);
    ending = c->endLocked(connecting_);
  }
  {
    std::lock_guard lk(c->timerMu);
    c->answerTimer.cancel();
  }
  c->fs->Close(0);
  ending.run(std::move(r));
}

PendingConnect::Ending PendingConnect::endLocked(std::shared_ptr<PendingConnect>& current) {
  ended = true;
  if (current.get() == this) current.reset();
  return {std::move(done), std::move(after)};
}

void PendingConnect::Ending::run(Result<void> r) {
  util::spawn([done = std::move(done), r = std::move(r)] { done(r); });
  if (after.empty()) return;
  // In the order they came; each only starts its own step.
  util::spawn([after = std::move(after)] {
    for (const auto& f : after) f();
  });
}

void Connection::unlockedDisconnect() {
  if (socket_) {
    socket_->Stop(true, false);
    socket_.reset();
    clearResponseWaiters(xmlStreamEndNode());
  }
}

void Connection::disconnect() {
  std::shared_ptr<PendingConnect> interrupted;
  {
    std::unique_lock lk(socketLock_);
    disconnectRequests_.fetch_add(1);
    expectDisconnect();
    unlockedDisconnect();
    if (connecting_) {
      connecting_->aborted = true;
      interrupted = connecting_;
    }
  }
  // Closing the socket cuts the step under way short; the connect then fails.
  if (interrupted) interrupted->fs->Close(0);
  client_.receiver_->clearDelayedMessageRequests();
}

void Connection::resetConnection() {
  std::unique_lock lk(socketLock_);
  if (connecting_) {
    connecting_->after.push_back([self = client_.shared_from_this()] { self->conn_->resetConnection(); });
    return;
  }
  forceAutoReconnect_.store(true);
  if (socket_) {
    socket_->Stop(true, true);
    clearResponseWaiters(xmlStreamEndNode());
  }
}

void Connection::onDisconnect(const Context& ctx, const std::shared_ptr<socket::NoiseSocket>& ns, bool remote) {
  ns->Stop(false, false);
  std::unique_lock lk(socketLock_);
  if (ns != socket_) {
    client_.Log->Debugf("Ignoring OnDisconnect on different socket");
    return;
  }
  socket_.reset();
  clearResponseWaiters(xmlStreamEndNode());
  bool expected = isExpectedDisconnect();
  bool forced = false;
  if (!expected) forced = forceAutoReconnect_.exchange(false);
  if (!expected && (remote || forced)) {
    client_.Log->Debugf("Emitting Disconnected event");
    client_.dispatchEventAsync(types::events::Disconnected{});
    util::spawn([self = client_.shared_from_this(), ctx] { self->conn_->autoReconnect(ctx); });
  } else if (remote) {
    client_.Log->Debugf("OnDisconnect() called, but it was expected, so not emitting event");
  } else {
    client_.Log->Debugf("OnDisconnect() called after manual disconnection");
  }
}

void Connection::autoReconnect(const Context& ctx) {
  if (!client_.EnableAutoReconnect || !client_.Store->ID()) return;
  for (;;) {
    // The back-off grows by 2 s per failed attempt up to a ceiling, so a long outage is
    // still retried about once a minute.
    util::Duration delay =
        std::min<util::Duration>(std::chrono::seconds(2) * client_.AutoReconnectErrors.load(), MaxReconnectDelay);
    client_.Log->Debugf("Automatically reconnecting after {}",
                        std::chrono::duration_cast<std::chrono::milliseconds>(delay));
    client_.AutoReconnectErrors.fetch_add(1);
    if (expectedDisconnect_.wait(ctx, client_.clock(), delay)) {
      client_.Log->Debugf("Cancelling automatic reconnect due to expected disconnect");
      return;
    }
    if (ctx.done()) {
      client_.Log->Debugf("Cancelling automatic reconnect due to context cancellation");
      return;
    }
    bool cancelled = false;
    Result<void> r = awaitConnect([&](ConnectDone done) {
      std::shared_ptr<PendingConnect> c;
      {
        // Checked under the connect lock: a Disconnect that came after the wait must not be
        // undone by the connect clearing the mark.
        std::unique_lock lk(socketLock_);
        cancelled = isExpectedDisconnect();
        if (cancelled) return done(util::ok());
        c = beginConnectLocked(ctx, std::move(done));
      }
      if (c) dial(c);
    });
    if (cancelled) {
      client_.Log->Debugf("Cancelling automatic reconnect due to expected disconnect");
      return;
    }
    if (!r && r.error().is(ErrAlreadyConnected)) {
      client_.Log->Debugf("Connect() said we're already connected after autoreconnect sleep");
      return;
    }
    if (r) return;
    if (isExpectedDisconnect()) {
      client_.Log->Debugf("Autoreconnect failed, but disconnect was expected, not reconnecting");
      return;
    }
    client_.Log->Errorf("Error reconnecting after autoreconnect sleep: {}", r.error().message());
    if (client_.AutoReconnectHook && !client_.AutoReconnectHook(r.error())) {
      client_.Log->Debugf("AutoReconnectHook returned false, not reconnecting");
      return;
    }
  }
}

std::shared_ptr<util::Channel<bool>> Connection::getSocketWaitChan() {
  std::shared_lock lk(socketLock_);
  return socketWait_;
}

void Connection::closeSocketWaitChan() {
  std::unique_lock lk(socketLock_);
  socketWait_->close();
  socketWait_ = std::make_shared<util::Channel<bool>>(0);
}

bool Connection::waitForConnection(util::Duration timeout) {
  util::TimePoint deadline = client_.clock().now() + timeout;
  for (;;) {
    std::shared_ptr<util::Channel<bool>> wait;
    {
      std::shared_lock lk(socketLock_);
      if (socket_ && socket_->IsConnected() && client_.isLoggedIn_.load()) return true;
      wait = socketWait_;
    }
    // Woken by the time-out, by a disconnect marked expected or by a completed login.
    auto [ctx, cancel] = util::withDeadline(util::withClock(Context::background(), client_.clock()), deadline);
    uint64_t listener = expectedDisconnect_.onSet([cancel = cancel] { cancel(); });
    auto r = wait->receive(ctx);
    expectedDisconnect_.removeListener(listener);
    cancel();
    if (isExpectedDisconnect()) return false;
    if (!r && !r.error().is(util::ErrChannelClosed)) return false;
  }
}

Result<void> Client::Logout(const Context& ctx) {
  if (MessengerConfig) return util::fail(Error("can't logout with Messenger credentials"));
  auto own = Store->ID();
  if (!own) return util::fail(Error(ErrNotLoggedIn));
  auto q = serverQuery("md", InfoQueryType::Set,
                       {"remove-companion-device", {{"jid", *own}, {"reason", std::string("user_initiated")}}, {}});
  if (auto r = sendIQ(ctx, std::move(q)); !r) return util::fail(Error::wrap("error sending logout request", r.error()));
  Disconnect();
  if (auto r = Store->Delete(ctx); !r) return util::fail(Error::wrap("error deleting data from store", r.error()));
  return util::ok();
}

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

namespace {
// Broken pipe; network down, unreachable or reset, connection aborted or reset, no buffer
// space; timed out, refused, host down or unreachable.
bool isTransientErrno(int e) {
  return e == EPIPE || (e >= ENETDOWN && e <= ENOBUFS) || (e >= ETIMEDOUT && e <= EHOSTUNREACH);
}
}  // namespace

bool isRetryableConnectError(const util::Error& err) {
  // A transport failure after the dial (a reset during the handshake) passes too.
  if (auto* n = err.as<socket::NetworkError>(); n && isTransientErrno(n->Errno)) return true;
  if (auto* s = err.as<socket::ErrWithStatusCode>()) {
    return s->StatusCode == 408 || (s->StatusCode >= 500 && s->StatusCode <= 504);
  }
  return err.is(socket::ErrDialFailed);
}

}  // namespace parlo
