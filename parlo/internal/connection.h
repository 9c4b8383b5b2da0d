#pragma once

// The connection of one client: the noise socket and its lock, the disconnect marks and the
// automatic reconnect, the keep-alive, the handshake, the requests waiting for their answers and
// the queue of received nodes waiting for their handlers. The public lifecycle operations are
// Client's; sending a node or a request goes through Client's request steps.
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "parlo/client.h"
#include "parlo/internal/client_core.h"
#include "parlo/socket/frame_socket.h"
#include "parlo/socket/noise_handshake.h"
#include "parlo/socket/noise_socket.h"
#include "parlo/util/channel.h"
#include "parlo/util/resettable_event.h"

namespace parlo {

using ConnectDone = std::function<void(Result<void>)>;

// The marker node that pending requests receive when the connection ends.
const binary::Node& xmlStreamEndNode();

// Info-query time-out when a request sets none, and how long a cut-off request waits for a
// reconnect before it is sent once more.
inline constexpr util::Duration DefaultRequestTimeout = std::chrono::seconds(75);
inline constexpr util::Duration RetryReconnectWait = std::chrono::seconds(5);

// Whether the node that ended a wait for an answer is the connection's end (the stream's end or
// a stream error) rather than the answer.
bool endsConnection(const binary::Node& node);
// Whether a node that ended a request says the session is gone for good.
bool isAuthErrorDisconnect(const binary::Node& node);
// The server-certificate check of the handshake against the root key, at wall time now.
Result<void> verifyServerCert(util::ByteView certChain, util::ByteView staticKey, const util::keys::Key32& rootKey,
                              util::WallTime now);

// A connect under way, from the dial to the start of the connection's loops. Its steps run
// as continuations on the I/O runtime and short tasks of the pool; no thread waits for it.
struct PendingConnect {
  Context ctx;
  std::shared_ptr<socket::FrameSocket> fs;
  // Kept alive until the connect ends, as a caller waiting for it would.
  std::shared_ptr<void> client;
  util::keys::KeyPair ephemeral;
  // Used by one step at a time.
  socket::NoiseHandshake nh;

  // Taken by whichever of the server's answer and the answer's time-out comes first.
  std::atomic<bool> answerTaken{false};
  util::Mutex timerMu;
  util::Timer answerTimer GUARDED_BY(timerMu);

  // State below is protected by the connection's socketLock_.
  bool ended = false;
  // A Disconnect came: the connect must fail, whatever its steps did meanwhile.
  bool aborted = false;
  ConnectDone done;
  // The lifecycle calls that came meanwhile, run once the connect ended, as they would have
  // run after waiting for the connect lock.
  std::vector<std::function<void()>> after;

  // What is left to run once the connect ended: done on a task of its own, the calls that
  // came meanwhile in order on another.
  struct Ending {
    ConnectDone done;
    std::vector<std::function<void()>> after;
    void run(Result<void> r);
  };
  // With socketLock_ held: marks the connect ended and no longer current.
  Ending endLocked(std::shared_ptr<PendingConnect>& current);
};

class Connection {
 public:
  explicit Connection(ClientCore& core);
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  // Receiver is built after this part and uses it too: the client sets it once, before any task runs.
  void setReceiver(Receiver& receiver) { receiver_ = &receiver; }

  // A request waiting for its answer: room for one node, or a callback for waiters that
  // must not hold a thread (the keep-alive ping).
  struct Waiter {
    util::Channel<NodePtr> ch{1};
    std::function<void(const NodePtr&)> onAnswer;
    Result<NodePtr> wait(const Context& ctx, util::Clock& clock, util::Duration timeout);
    void deliver(const Context& ctx, const NodePtr& node);
    // The request could not be written: a wait not answered yet ends with this error.
    void fail(const util::Error& e);
    bool failed();

   private:
    util::Mutex failedMu_;
    std::optional<util::Error> failed_ GUARDED_BY(failedMu_);
  };
  struct KeepAlive;
  struct HandlerQueue;
  struct NodeRun;
  using NodeHandler = std::function<void(const Context&, const NodePtr&)>;
  // Each part registers the handlers of the tags it owns while the client is built, before any
  // connect; the table is read-only afterwards.
  void setNodeHandler(std::string tag, NodeHandler handler);

  // The bodies of Client::ConnectContext(Async), Disconnect, ResetConnection and
  // WaitForConnection.
  Result<void> connectContext(const Context& ctx);
  void connectContextAsync(const Context& ctx, ConnectDone done);
  void disconnect();
  void resetConnection();
  bool waitForConnection(util::Duration timeout);

  // The disconnect marks.
  void expectDisconnect();
  void resetExpectedDisconnect();
  bool isExpectedDisconnect() const { return expectedDisconnect_.isSet(); }
  // With socketLock_ held: the connect to dial (outside the lock), or null when it failed at
  // once or waits for the one under way; done is taken either way.
  std::shared_ptr<PendingConnect> beginConnectLocked(const Context& ctx, ConnectDone done) REQUIRES(socketLock_);
  void dial(const std::shared_ptr<PendingConnect>& c);
  void unlockedDisconnect() REQUIRES(socketLock_);
  void autoReconnect(const Context& ctx);
  bool isConnected() const;
  void closeSocketWaitChan();
  std::shared_ptr<socket::NoiseSocket> currentSocket() const;
  void handlerQueueLoop(const Context& evtCtx, const Context& connCtx);
  void enqueueNode(const Context& ctx, NodePtr node);

  // Requests.
  std::string generateRequestID();
  std::shared_ptr<Waiter> waitResponse(const std::string& id, std::function<void(const NodePtr&)> onAnswer = {});
  void cancelResponse(const std::string& id, const std::shared_ptr<Waiter>& w);
  bool receiveResponse(const Context& ctx, const NodePtr& node);
  void clearResponseWaiters(const binary::Node& node);
  Result<std::pair<std::shared_ptr<Waiter>, util::Bytes>> sendIQAsyncAndGetData(
      const Context& ctx, InfoQuery& query, std::function<void(const NodePtr&)> onAnswer = {});
  Result<NodePtr> retryFrame(const Context& ctx, const std::string& kind, const std::string& id,
                             const util::Bytes& data, const NodePtr& origResp, util::Duration timeout);

 private:
  friend class DangerousInternalClient;
  // Runs the handler registered for tag on the node, outside the queue; none registered, nothing.
  void runNodeHandler(std::string_view tag, const Context& ctx, const NodePtr& node);

  // Connection. A connect holds socketLock_ only for its short steps; a second connect or a
  // reset that comes meanwhile runs once it ended, a Disconnect ends it. done runs on a task
  // of the pool.
  Result<void> connect(const Context& ctx);
  void connectAsync(const Context& ctx, ConnectDone done);
  // Installs the handshake's noise socket and starts the loops, or fails.
  void finishConnect(const std::shared_ptr<PendingConnect>& c);
  void endConnect(const std::shared_ptr<PendingConnect>& c, Result<void> r);
  void onDisconnect(const Context& ctx, const std::shared_ptr<socket::NoiseSocket>& ns, bool remote);
  std::shared_ptr<util::Channel<bool>> getSocketWaitChan();

  // Handshake: from the client hello to the finish sent; sent gets the result (the answer's
  // time-out runs on the client's clock). Then, with socketLock_ held, installNoiseSocketLocked
  // makes the connection's socket. doHandshake waits for both.
  void handshake(const std::shared_ptr<PendingConnect>& c, ConnectDone sent);
  void onServerHello(const std::shared_ptr<PendingConnect>& c, Result<socket::Frame> frame, const ConnectDone& sent);
  Result<void> installNoiseSocketLocked(PendingConnect& c) REQUIRES(socketLock_);
  Result<void> doHandshake(const Context& ctx, const std::shared_ptr<socket::FrameSocket>& fs,
                           const util::keys::KeyPair& ephemeral);

  // Frame intake (one decrypted frame of the connection) and the handler queue.
  void handleFrame(const Context& ctx, util::ByteView data);
  void runNextNode();
  // The queue's next node, marked busy and with its slow-handler ticks started; null when
  // the queue is busy, empty or closed.
  std::shared_ptr<NodeRun> takeNextNode(Context& evtCtx);
  // Runs the node's handler; true when this run moved the queue on (not the slow path).
  bool handleNodeRun(const Context& evtCtx, NodeRun& run);
  static bool releaseNode(const std::shared_ptr<HandlerQueue>& hq, NodeRun& r);

  // Keep-alive; one ping outside the loop: (answered, whether to go on).
  void keepAliveLoop(const Context& ctx, const Context& connCtx);
  std::pair<bool, bool> sendKeepAlive(const Context& connCtx);
  friend class Client;
  friend class Linking;
  friend class qrChannel;
  ClientCore& core_;
  Receiver* receiver_ = nullptr;

  // socketLock_ guards socket_, socketWait_ and connecting_: shared to read the current
  // socket, exclusive to install or drop one or to begin or end a connect.
  mutable util::SharedMutex socketLock_;
  std::shared_ptr<socket::NoiseSocket> socket_ GUARDED_BY(socketLock_);
  std::shared_ptr<util::Channel<bool>> socketWait_ GUARDED_BY(socketLock_);
  std::shared_ptr<PendingConnect> connecting_ GUARDED_BY(socketLock_);

  // Read without a lock from any task.
  util::ResettableEvent expectedDisconnect_;
  std::atomic<bool> forceAutoReconnect_{false};
  // Counts the caller's Disconnect calls, so a restart the server asked for earlier does not
  // reconnect a client that was disconnected since.
  std::atomic<uint64_t> disconnectRequests_{0};
  // Disconnect calls made before the current connection was opened: a restart asked for on
  // that connection is dropped once a later Disconnect came, even when its node is handled late.
  std::atomic<uint64_t> disconnectsBeforeConnect_{0};

  // responseWaitersLock_ guards responseWaiters_ (request id to its waiter).
  util::Mutex responseWaitersLock_;
  std::map<std::string, std::shared_ptr<Waiter>> responseWaiters_ GUARDED_BY(responseWaitersLock_);
  // Set in the constructor; the counter is read and written without a lock.
  std::string uniqueID_;
  std::atomic<uint64_t> idCounter_{0};

  // The handler of a tag, or null. Read-only once the client is built, so any thread may ask.
  const NodeHandler* nodeHandler(std::string_view tag) const;

  // Filled while the client is built, read-only afterwards: a dozen tags, kept sorted in one
  // block rather than a tree node each, as every idle client holds its table.
  std::vector<std::pair<std::string, NodeHandler>> nodeHandlers_;
  std::shared_ptr<HandlerQueue> handlerQueue_;
};

}  // namespace parlo
