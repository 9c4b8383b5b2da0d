// Private to the HTTP server's own sources: the listener (http_server.cpp) and the sessions
// it hands sockets to (http_session.cpp, websocket_session.cpp). It carries Boost.Beast, whose
// templates are slow to compile, so no other file includes it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <unordered_map>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "parlo/util/error.h"
#include "parlo/util/io_runtime.h"
#include "parlo/util/mutex.h"
#include "parlo/util/thread_annotations.h"
#include "parlo/util/worker_pool.h"
#include "pkg/server/http_server.h"

namespace meridian::server {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;

// A connection the server tracks until it ends: an HTTP session or a WebSocket one.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  explicit Connection(std::shared_ptr<HttpServer::State> table) : table_(std::move(table)) {}
  // The connection leaves the server's table only here, once the derived parts (the socket and
  // its timers) are destroyed: an empty table lets the server destroy the loops they use.
  virtual ~Connection();
  // Enters the table; called once the connection is owned by a shared pointer.
  void track();
  // Called on shutdown: an idle connection closes now, a busy one after its answer.
  virtual void closeIfIdle() = 0;
  virtual void forceClose() = 0;

  // Since when (steady-clock nanoseconds) a kept-alive connection waits for its next request;
  // 0 while it is not waiting so. Read by the server under its table's lock, which the entry
  // keeps valid.
  std::atomic<int64_t> idleSince{0};
  // Since when (steady-clock nanoseconds) a connection waits for its first whole request
  // head; 0 once one has arrived, or for a connection that never reads one (a WebSocket).
  // Read as idleSince is.
  std::atomic<int64_t> silentSince{0};

 private:
  std::shared_ptr<HttpServer::State> table_;
};

struct HttpServer::State {
  State(const Engine& e, ServerOptions o) : engine(e), opts(o) {
    runtime = std::make_unique<parlo::util::IoRuntime>(opts.ioThreads);
    for (size_t i = 0; i < runtime->threadCount(); ++i) {
      // A loop's socket service and its reactor (descriptors of their own) are made now: made
      // by the first accept onto the loop, they threw out of the acceptor when descriptors had
      // run out.
      tcp::socket warm(runtime->context());
    }
    acceptor.emplace(net::make_strand(runtime->context()));
  }

  // The loop that owns the next accepted connection.
  net::io_context& nextContext() { return runtime->context(); }

  const Engine& engine;
  const ServerOptions opts;
  // Request chains and WebSocket callbacks run here, on threads of the server's own: the
  // process-wide pool also carries the clients' long-running tasks, and requests queued
  // behind those waited for seconds. Owned by the HttpServer, which outlives every
  // connection.
  parlo::util::WorkerPool* handlers = nullptr;
  bool spawn(std::function<void()> job) { return handlers->spawn(std::move(job)); }
  // The server's own loops, apart from the protocol connections' so that requests never wait
  // behind them.
  std::unique_ptr<parlo::util::IoRuntime> runtime;
  std::optional<tcp::acceptor> acceptor;

  parlo::util::Mutex mu;
  parlo::util::CondVar changed;
  std::unordered_map<Connection*, std::weak_ptr<Connection>> sessions GUARDED_BY(mu);
  std::atomic<bool> closing{false};
  bool serving GUARDED_BY(mu) = false;
  std::optional<parlo::util::Error> acceptError GUARDED_BY(mu);
  // Set while accepting waits for a connection to end (the connection limit is reached).
  bool acceptPaused GUARDED_BY(mu) = false;
  bool limitLogged GUARDED_BY(mu) = false;
  // Set while accepting is paused and a client waits in the listen queue: a kept-alive
  // connection that falls idle then closes to make room.
  std::atomic<bool> clientWaiting{false};

  // On the acceptor's strand: the wait after running out of descriptors, and whether that
  // was logged since accepting last worked.
  std::optional<net::steady_timer> acceptRetry;
  std::chrono::milliseconds acceptBackoff{0};
  bool exhaustionLogged = false;
  // On the acceptor's strand: makes room again once the first silent connection has been
  // silent past the grace, when none could give its place up yet.
  std::optional<net::steady_timer> roomRetry;

  void accept(const std::shared_ptr<State>& self);
  void acceptNext(const std::shared_ptr<State>& self);
  // After a connection is accepted: true when another may be, else accepting pauses until
  // a connection ends.
  bool roomForAnother();
  // While accepting is paused: once a client waits in the listen queue, the longest-idle
  // connection (kept alive, or silent past the grace) is closed for it, so fast clients do
  // not wait out idle or silent ones.
  void watchListenQueue(const std::shared_ptr<State>& self);
  void makeRoom(const std::shared_ptr<State>& self);
  // Accepting again after `ec` (out of descriptors and the like) once a growing pause passed.
  void retryAccept(const std::shared_ptr<State>& self, const beast::error_code& ec);
  bool isClosing() const { return closing.load(std::memory_order_acquire); }
  // The connections still alive, taken out under the lock. The caller drops them without the
  // lock held: the last reference to a connection runs its destructor, which takes the lock.
  std::vector<std::shared_ptr<Connection>> liveSessions();
  // Waits until every connection has ended, or until `until`; true when they all have.
  bool waitForSessions(std::optional<std::chrono::steady_clock::time_point> until);
};

// The listener hands each accepted socket to a new HTTP session, which owns its own lifetime
// from then on (the shared pointers its pending operations hold). Called on the acceptor's
// strand; the session goes on on the socket's own loop.
void startHttpSession(tcp::socket socket, std::shared_ptr<HttpServer::State> state);

// An HTTP session whose request was answered with an upgrade hands its stream and that
// request over; the WebSocket session answers the handshake and owns the connection from then
// on. On the stream's loop.
void startWebSocketSession(beast::tcp_stream stream, std::shared_ptr<HttpServer::State> state,
                           std::shared_ptr<WebSocketUpgrade> upgrade, http::request<http::string_body> req);

}  // namespace meridian::server
