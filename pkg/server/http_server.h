#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "parlo/util/error.h"
#include "parlo/util/worker_pool.h"
#include "pkg/server/router.h"

namespace meridian::server {

// The end of serve() after shutdown(), which callers treat as the normal way out.
inline const parlo::util::ErrorCode ErrServerClosed{"http: Server closed"};

struct ServerOptions {
  // Bodies larger than this are refused with 413 and a text that names the limit.
  size_t bodyLimit = size_t{100} << 20;
  // Request line and headers together.
  size_t headerLimit = size_t{1} << 20;
  // I/O threads, each with its own runtime; 0 picks min(4, hardware threads).
  size_t ioThreads = 0;
  // Every read of what a client sends has a time limit; a connection that passes one is
  // closed. The request line and headers must arrive within headerTimeout, a body may fall
  // silent for at most bodyTimeout at a time, and a keep-alive connection may wait at most
  // idleTimeout for its next request.
  std::chrono::steady_clock::duration headerTimeout = std::chrono::seconds(60);
  std::chrono::steady_clock::duration bodyTimeout = std::chrono::seconds(60);
  std::chrono::steady_clock::duration idleTimeout = std::chrono::seconds(120);
  // Open connections at most (HTTP and WebSocket). At the limit, a client waiting in the
  // listen queue gets the place of the longest-idle connection (kept alive, or silent past
  // silentGrace), which is closed; with none idle, it waits until one falls idle or ends.
  size_t maxConnections = 10000;
  // At the limit, a connection that has not sent a whole request head this long after it
  // opened gives its place up as an idle kept-alive one does: silent sockets cannot hold the
  // limit until their header timeout.
  std::chrono::steady_clock::duration silentGrace = std::chrono::seconds(3);
};

// HTTP/1.1 on I/O runtimes of its own, one thread each: a connection stays on one runtime, so
// busy connections do not contend for one scheduler. Connections are read and written there;
// a request's chain runs on the server's own worker pool (so a handler may block without
// holding up other connections, and never waits behind the process's other tasks), except
// chains the engine marks as never waiting, which run in place.
class HttpServer {
 public:
  HttpServer(const Engine& engine, ServerOptions opts = {});
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Binds and listens on "host:port", ":port" or ":" (all interfaces; port 0 or empty lets
  // the system choose).
  parlo::util::Result<void> listen(std::string_view address);
  // The bound port, after listen.
  uint16_t port() const;

  // Accepts connections until shutdown; then fails with ErrServerClosed. Blocks.
  parlo::util::Result<void> serve();

  // Stops accepting, closes idle connections, and waits for requests in progress until the
  // deadline passes; then closes what is left and fails with "context deadline exceeded".
  parlo::util::Result<void> shutdown(std::chrono::steady_clock::duration deadline);

  struct State;

 private:
  // Destroyed after the connections have ended (in the destructor's body), so no job of
  // theirs is left.
  std::unique_ptr<parlo::util::WorkerPool> handlers_;
  std::shared_ptr<State> state_;
};

}  // namespace meridian::server
