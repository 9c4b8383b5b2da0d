// The only translation unit that includes Boost.Beast: its templates are slow to compile.
#include "pkg/server/http_server.h"

#include <malloc.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "parlo/util/io_runtime.h"
#include "parlo/util/worker_pool.h"
#include "pkg/console/console.h"
#include "pkg/server/websocket_frame.h"

namespace meridian::server {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;
using parlo::util::Error;
using parlo::util::fail;
using parlo::util::ok;
using parlo::util::Result;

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

namespace {

// A frame write that has not finished within this closes the connection, so a listener that
// stopped reading cannot hold its writers for ever.
constexpr std::chrono::seconds kWebSocketWriteLimit{30};
// How long a refused request's unread body is read and dropped before the connection closes.
constexpr std::chrono::seconds kDrainLimit{1};
// Messages from WebSocket peers are read only to be discarded; this bounds what one may send.
constexpr size_t kWebSocketReadLimit = size_t{1} << 20;
// A listener silent this long is closed; it is pinged halfway through.
constexpr std::chrono::seconds kWebSocketIdleLimit{300};
// Queued frames written in one go at most.
constexpr size_t kWebSocketBatch = 64;

// Header text goes out as it is, so line breaks in it would start new headers (or a body).
void appendHeaderText(std::string& out, std::string_view text) {
  for (char c : text) out += (c == '\r' || c == '\n' || c == '\0') ? ' ' : c;
}

}  // namespace

// A body at least this large is written from where it lies instead of being copied behind
// the head; after it the allocator hands freed memory back to the system.
constexpr size_t kLargeBody = size_t{1} << 20;

// The whole answer as one buffer: one write per response, without the serializer's
// buffer-sequence machinery, which showed up as a tenth of the CPU time per request. A large
// body is left out (`withBody` false) and written as a second buffer.
// A chunked answer (`chunked`) names no length: its body follows in chunks.
std::string serializeResponse(const Response& res, unsigned version, bool keepAlive, bool head, bool withBody,
                              bool chunked = false) {
  std::string out;
  out.reserve(256 + (withBody ? res.body.size() : 0));
  out += version == 10 ? "HTTP/1.0 " : "HTTP/1.1 ";
  out += std::to_string(res.status);
  out += ' ';
  out += http::obsolete_reason(static_cast<http::status>(res.status));
  out += "\r\n";
  for (const auto& [k, v] : res.headers.all()) {
    if (beast::iequals(k, "Content-Length") || beast::iequals(k, "Transfer-Encoding") ||
        beast::iequals(k, "Connection")) {
      continue;
    }
    appendHeaderText(out, k);
    out += ": ";
    appendHeaderText(out, v);
    out += "\r\n";
  }
  bool bodyAllowed = res.status >= 200 && res.status != 204 && res.status != 304;
  if (bodyAllowed && chunked) {
    out += "Transfer-Encoding: chunked\r\n";
  } else if (bodyAllowed) {
    out += "Content-Length: ";
    out += std::to_string(res.body.size());
    out += "\r\n";
  }
  if (version == 10 && keepAlive) out += "Connection: keep-alive\r\n";
  if (version != 10 && !keepAlive) out += "Connection: close\r\n";
  out += "\r\n";
  if (bodyAllowed && !head && withBody) out += res.body;
  return out;
}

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

  std::mutex mu;
  std::condition_variable changed;
  std::unordered_map<Connection*, std::weak_ptr<Connection>> sessions;
  std::atomic<bool> closing{false};
  bool serving = false;
  std::optional<Error> acceptError;
  // Set while accepting waits for a connection to end (the connection limit is reached).
  bool acceptPaused = false;
  bool limitLogged = false;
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

class WebSocketSession;

class Session : public Connection {
 public:
  Session(tcp::socket socket, std::shared_ptr<HttpServer::State> state)
      : Connection(state), stream_(std::move(socket)), state_(std::move(state)) {
    beast::error_code ec;
    auto ep = stream_.socket().remote_endpoint(ec);
    if (!ec) {
      auto addr = ep.address();
      if (addr.is_v6() && addr.to_v6().is_v4_mapped()) {
        addr = net::ip::make_address_v4(net::ip::v4_mapped, addr.to_v6());
      }
      remote_ = addr.to_string();
    }
  }

  void start() {
    silentSince.store(std::chrono::steady_clock::now().time_since_epoch().count(), std::memory_order_relaxed);
    track();
    net::dispatch(stream_.get_executor(), [self = self()] { self->readNext(); });
  }

  void closeIfIdle() override {
    net::post(stream_.get_executor(), [self = self()] {
      if (!self->busy_) self->close();
    });
  }

  void forceClose() override {
    net::post(stream_.get_executor(), [self = self()] { self->close(); });
  }

 private:
  std::shared_ptr<Session> self() { return std::static_pointer_cast<Session>(shared_from_this()); }
  void startWebSocket(std::shared_ptr<WebSocketUpgrade> upgrade);

  void readNext() {
    if (state_->isClosing()) return close();
    if (served_ > 0) {
      // A client waits for a place that this idle connection holds.
      if (state_->clientWaiting.load(std::memory_order_acquire)) return close();
      idleSince.store(std::chrono::steady_clock::now().time_since_epoch().count(), std::memory_order_relaxed);
    }
    parser_.emplace();
    parser_->body_limit(state_->opts.bodyLimit);
    parser_->header_limit(static_cast<std::uint32_t>(state_->opts.headerLimit));
    // A kept-alive connection's next request may first wait the idle limit.
    stream_.expires_after(served_ == 0 ? state_->opts.headerTimeout : state_->opts.idleTimeout);
    http::async_read_header(stream_, buffer_, *parser_,
                            [self = self()](beast::error_code ec, size_t) { self->onHeader(ec); });
  }

  void onHeader(beast::error_code ec) {
    idleSince.store(0, std::memory_order_relaxed);
    silentSince.store(0, std::memory_order_relaxed);
    if (ec) return onReadError(ec);
    // Nothing is read while the request is decided or served.
    stream_.expires_never();
    if (parser_->is_done()) return onRead({});  // no body to wait for
    // The route's authentication decides on the headers before any of the body is read.
    auto head = toRequest(parser_->get());
    if (!head) return answerAndClose(400, "400 Bad Request", "text/plain; charset=utf-8");
    if (!state_->engine.admits(*head)) return continueToBody();
    busy_ = true;
    auto self = this->self();
    const bool inlineSteps = state_->engine.runsInline(*head);
    auto admit = [self, req = std::move(*head)]() mutable {
      auto admission = std::make_shared<Admission>(self->state_->engine.admit(req));
      net::post(self->stream_.get_executor(), [self, req = std::move(req), admission]() mutable {
        self->onAdmission(std::move(req), std::move(admission));
      });
    };
    if (inlineSteps) return admit();
    if (!state_->spawn(std::move(admit))) {
      busy_ = false;
      answerAndClose(503, "503 Service Unavailable", "text/plain; charset=utf-8");
    }
  }

  void onAdmission(Request req, std::shared_ptr<Admission> admission) {
    busy_ = false;
    if (!admission->refused) {
      admission_ = std::move(admission);
      return continueToBody();
    }
    // Refused: the chain gives its answer without the body, which is never read, so the
    // connection cannot carry another request.
    const auto& msg = parser_->get();
    const bool head = msg.method() == http::verb::head;
    const unsigned version = msg.version();
    parser_.reset();
    upgradeRequest_.reset();
    drainOnClose_ = true;
    dispatch(std::move(req), false, head, version, std::move(admission));
  }

  void continueToBody() {
    auto& req = parser_->get();
    if (beast::iequals(req[http::field::expect], "100-continue")) {
      static const std::string_view cont = "HTTP/1.1 100 Continue\r\n\r\n";
      net::async_write(stream_, net::buffer(cont.data(), cont.size()), [self = self()](beast::error_code wec, size_t) {
        if (wec) return self->close();
        self->readBody();
      });
      return;
    }
    readBody();
  }

  // The body in pieces, each within the body limit of silence, so a large upload may take
  // as long as it keeps moving.
  void readBody() {
    stream_.expires_after(state_->opts.bodyTimeout);
    http::async_read_some(stream_, buffer_, *parser_, [self = self()](beast::error_code ec, size_t) {
      if (ec || self->parser_->is_done()) {
        self->stream_.expires_never();
        return self->onRead(ec);
      }
      self->readBody();
    });
  }

  void onReadError(beast::error_code ec) {
    if (ec == http::error::body_limit) {
      return answerAndClose(
          413, fmt::format("{{\"error\":\"request body too large: the limit is {} bytes\"}}", state_->opts.bodyLimit),
          "application/json; charset=utf-8");
    }
    if (ec == http::error::header_limit) {
      return answerAndClose(431, "431 Request Header Fields Too Large", "text/plain; charset=utf-8");
    }
    if (ec == http::error::end_of_stream || ec == net::error::operation_aborted || ec == net::error::eof ||
        ec == net::error::connection_reset || ec == beast::error::timeout || !parser_ || !parser_->got_some()) {
      return close();
    }
    answerAndClose(400, "400 Bad Request", "text/plain; charset=utf-8");
  }

  // The request line and headers as the engine sees them; nothing when the path is malformed.
  std::optional<Request> toRequest(const http::request<http::string_body>& msg) const {
    Request req;
    req.method = std::string(msg.method_string());
    req.target = std::string(msg.target());
    size_t q = req.target.find('?');
    auto path = decodePath(std::string_view(req.target).substr(0, q));
    if (!path || path->empty() || path->front() != '/') return std::nullopt;
    req.path = std::move(*path);
    if (q != std::string::npos) req.rawQuery = req.target.substr(q + 1);
    for (const auto& f : msg) req.headers.add(f.name_string(), f.value());
    req.remoteAddress = remote_;
    return req;
  }

  void onRead(beast::error_code ec) {
    if (ec) return onReadError(ec);
    auto msg = parser_->release();
    parser_.reset();
    auto req = toRequest(msg);
    if (!req) return answerAndClose(400, "400 Bad Request", "text/plain; charset=utf-8");
    req->body = std::move(msg.body());
    bool keepAlive = msg.keep_alive();
    bool head = msg.method() == http::verb::head;
    unsigned version = msg.version();
    // The handshake answer needs the request as Beast read it.
    if (websocket::is_upgrade(msg)) {
      upgradeRequest_ = std::move(msg);
    } else {
      upgradeRequest_.reset();
    }
    dispatch(std::move(*req), keepAlive, head, version, std::exchange(admission_, nullptr));
  }

  // Runs the request's chain (on the worker pool unless it never waits) and writes its answer.
  void dispatch(Request req, bool keepAlive, bool head, unsigned version, std::shared_ptr<Admission> admission) {
    busy_ = true;
    auto self = this->self();
    auto serve = [](const Engine& engine, Request& r, const Admission* a) {
      Response res;
      try {
        if (a != nullptr) {
          engine.serve(r, res, *a);
        } else {
          engine.serve(r, res);
        }
      } catch (const std::exception& e) {
        console::Log(console::LevelErr, "[HTTP] request failed: {}", e.what());
        res = Response{};
        res.status = 500;
      }
      return res;
    };
    if (state_->engine.runsInline(req) || (admission && admission->refused)) {
      return write(serve(state_->engine, req, admission.get()), keepAlive, head, version);
    }
    auto [caller, callerGone] = parlo::util::withCancel(parlo::util::Context());
    req.caller = std::move(caller);
    watchCaller(std::move(callerGone));
    bool spawned = state_->spawn(
        [self, serve, req = std::move(req), admission = std::move(admission), keepAlive, head, version]() mutable {
          Response res = serve(self->state_->engine, req, admission.get());
          net::post(self->stream_.get_executor(), [self, res = std::move(res), keepAlive, head, version]() mutable {
            self->write(std::move(res), keepAlive, head, version);
          });
        });
    if (!spawned) {
      busy_ = false;
      stopWatchingCaller();
      answerAndClose(503, "503 Service Unavailable", "text/plain; charset=utf-8");
    }
  }

  // While the chain runs nothing is read, so the caller's close would go unseen until the
  // answer is written: the socket is watched for it meanwhile. Bytes that arrive are left
  // for the next read (a pipelined request), which ends the watch.
  void watchCaller(parlo::util::CancelFunc gone) {
    const uint64_t watch = ++callerWatch_;
    stream_.socket().async_wait(tcp::socket::wait_read, [self = self(), watch, gone](beast::error_code ec) {
      if (watch != self->callerWatch_) return;
      if (ec) {
        if (ec != net::error::operation_aborted) gone();
        return;
      }
      char byte = 0;
      const ssize_t n = ::recv(self->stream_.socket().native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) return gone();
      if (n < 0) self->watchCaller(gone);
    });
  }

  void stopWatchingCaller() {
    ++callerWatch_;
    beast::error_code ec;
    stream_.socket().cancel(ec);
  }

  void write(Response res, bool keepAlive, bool head, unsigned version) {
    ++served_;
    stopWatchingCaller();
    if (res.upgrade) return startWebSocket(std::move(res.upgrade));
    keepAlive = keepAlive && !state_->isClosing();
    if (res.stream) return writeStreamed(std::move(res), keepAlive, head, version);
    const bool large = res.body.size() >= kLargeBody;
    auto out = std::make_shared<std::string>(serializeResponse(res, version, keepAlive, head, !large));
    if (large) {
      bool bodyAllowed = res.status >= 200 && res.status != 204 && res.status != 304;
      auto body = std::make_shared<std::string>(bodyAllowed && !head ? std::move(res.body) : std::string());
      const std::array<net::const_buffer, 2> buffers{net::buffer(*out), net::buffer(*body)};
      net::async_write(stream_, buffers, [self = self(), out, body, keepAlive](beast::error_code ec, size_t) mutable {
        body.reset();
        out.reset();
        // Large answers are built and dropped in bursts; without this the process keeps
        // the peak of their memory for good.
        ::malloc_trim(0);
        self->afterWrite(ec, keepAlive);
      });
      return;
    }
    net::async_write(stream_, net::buffer(*out), [self = self(), out, keepAlive](beast::error_code ec, size_t) {
      self->afterWrite(ec, keepAlive);
    });
  }

  // A body made in pieces goes out chunked, one piece at a time: the next piece is made (on
  // the worker pool, where making it may wait on the database) only once the one before is
  // written, so a request holds one piece, not the whole answer.
  void writeStreamed(Response res, bool keepAlive, bool head, unsigned version) {
    auto stream = std::make_shared<BodyStream>(std::move(res.stream));
    res.stream = nullptr;
    const bool bodyAllowed = res.status >= 200 && res.status != 204 && res.status != 304;
    if (!bodyAllowed) return write(std::move(res), keepAlive, head, version);
    if (version == 10 || head) {
      // No chunks in HTTP/1.0, and HEAD names the whole length: the pieces are gathered.
      --served_;
      bool spawned = state_->spawn([self = self(), stream, res = std::move(res), keepAlive, head, version]() mutable {
        Result<bool> more = true;
        while (more && *more) more = nextPiece(*stream, res.body);
        net::post(self->stream_.get_executor(),
                  [self, res = std::move(res), more = std::move(more), keepAlive, head, version]() mutable {
                    if (!more) return self->cutShort(more.error());
                    self->write(std::move(res), keepAlive, head, version);
                  });
      });
      if (!spawned) cutShort(Error("no worker for the answer's body"));
      return;
    }
    auto out = std::make_shared<std::string>(serializeResponse(res, version, keepAlive, head, false, true));
    net::async_write(stream_, net::buffer(*out), [self = self(), out, stream, keepAlive](beast::error_code ec, size_t) {
      if (ec) return self->afterWrite(ec, keepAlive);
      self->makePiece(stream, keepAlive);
    });
  }

  static Result<bool> nextPiece(BodyStream& stream, std::string& out) {
    try {
      return stream(out);
    } catch (const std::exception& e) {
      return fail(Error(e.what()));
    }
  }

  void makePiece(std::shared_ptr<BodyStream> stream, bool keepAlive) {
    bool spawned = state_->spawn([self = self(), stream, keepAlive] {
      auto piece = std::make_shared<std::string>();
      Result<bool> more = nextPiece(*stream, *piece);
      net::post(self->stream_.get_executor(), [self, stream, piece, more = std::move(more), keepAlive]() mutable {
        self->writePiece(std::move(stream), std::move(piece), std::move(more), keepAlive);
      });
    });
    if (!spawned) cutShort(Error("no worker for the answer's body"));
  }

  void writePiece(std::shared_ptr<BodyStream> stream, std::shared_ptr<std::string> piece, Result<bool> more,
                  bool keepAlive) {
    if (!more) return cutShort(more.error());
    const bool last = !*more;
    // An empty chunk would end the body: an empty piece is only its size line left out.
    auto head = std::make_shared<std::string>(piece->empty() ? "" : fmt::format("{:x}\r\n", piece->size()));
    static const std::string_view kChunkEnd = "\r\n";
    static const std::string_view kBodyEnd = "0\r\n\r\n";
    std::array<net::const_buffer, 4> buffers{
        net::buffer(*head), net::buffer(*piece),
        piece->empty() ? net::const_buffer() : net::buffer(kChunkEnd.data(), kChunkEnd.size()),
        last ? net::buffer(kBodyEnd.data(), kBodyEnd.size()) : net::const_buffer()};
    net::async_write(stream_, buffers,
                     [self = self(), stream, piece, head, last, keepAlive](beast::error_code ec, size_t) mutable {
                       piece.reset();
                       if (ec || last) return self->afterWrite(ec, keepAlive);
                       self->makePiece(std::move(stream), keepAlive);
                     });
  }

  // The answer has begun and its body cannot be made: the connection closes without the
  // body's end.
  void cutShort(const Error& why) {
    console::Log(console::LevelErr, "[HTTP] answer cut short: {}", why.message());
    busy_ = false;
    close();
  }

  void afterWrite(beast::error_code ec, bool keepAlive) {
    busy_ = false;
    if (!ec && drainOnClose_) return drainAndClose();
    if (ec || !keepAlive) return close();
    readNext();
  }

  void answerAndClose(int status, std::string body, std::string_view contentType) {
    auto out = std::make_shared<http::response<http::string_body>>(static_cast<http::status>(status), 11);
    out->set(http::field::content_type, contentType);
    out->keep_alive(false);
    out->body() = std::move(body);
    out->prepare_payload();
    busy_ = true;
    http::async_write(stream_, *out, [self = self(), out](beast::error_code, size_t) {
      self->busy_ = false;
      self->close();
    });
  }

  void close() {
    beast::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
    stream_.socket().close(ec);
  }

  // After an answer sent while the client may still be sending a body: closing at once
  // with unread data resets the connection, and the client may lose the answer. The rest is
  // read and dropped for a moment first.
  void drainAndClose() {
    beast::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
    stream_.expires_after(kDrainLimit);
    drainNext();
  }

  void drainNext() {
    stream_.async_read_some(net::buffer(drain_), [self = self()](beast::error_code ec, size_t) {
      if (ec) return self->close();
      self->drainNext();
    });
  }

  beast::tcp_stream stream_;
  std::shared_ptr<HttpServer::State> state_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  std::string remote_;
  bool busy_ = false;
  std::optional<http::request<http::string_body>> upgradeRequest_;
  // What the route's group steps decided on the headers of the request being read.
  std::shared_ptr<Admission> admission_;
  bool drainOnClose_ = false;
  // Answers written on this connection.
  size_t served_ = 0;
  // Which watch of the caller's close is current; an older one's wake-up is ignored.
  uint64_t callerWatch_ = 0;
  std::array<char, 16384> drain_{};
  friend class WebSocketSession;
};

// The handle the application holds: it does not keep the connection alive, so a listener
// table that outlives the server holds only dead handles.
class WebSocketHandle final : public WebSocket {
 public:
  explicit WebSocketHandle(std::weak_ptr<WebSocketSession> s) : session_(std::move(s)) {}
  SendOutcome send(std::string_view text) override;
  void close() override;

 private:
  std::weak_ptr<WebSocketSession> session_;
};

// Beast answers the handshake; the frames after it are written and read here. An event is
// written straight from the thread that sends it whenever nothing else is being written:
// the sender learns its result without waiting for the I/O thread, which is the cost that
// dominated delivery to listeners. Only what the socket does not take at once (and the
// answers to the peer's pings and close) goes through the I/O thread, in queue order.
class WebSocketSession final : public Connection {
 public:
  WebSocketSession(beast::tcp_stream stream, std::shared_ptr<HttpServer::State> state,
                   std::shared_ptr<WebSocketUpgrade> upgrade)
      : Connection(state),
        ws_(std::move(stream)),
        socket_(ws_.get_executor()),
        writeTimer_(ws_.get_executor()),
        idleTimer_(ws_.get_executor()),
        state_(std::move(state)),
        upgrade_(std::move(upgrade)),
        reader_(kWebSocketReadLimit) {}

  ~WebSocketSession() override {
    for (auto& p : queue_) {
      if (p.done) p.done->set_value(fail(Error("websocket: close sent")));
    }
  }

  void start(http::request<http::string_body> req) {
    track();
    handle_ = std::make_shared<WebSocketHandle>(self());
    beast::get_lowest_layer(ws_).expires_never();
    // Only the handshake's limit is Beast's: after it the stream below is taken over.
    websocket::stream_base::timeout limits = websocket::stream_base::timeout::suggested(beast::role_type::server);
    limits.idle_timeout = websocket::stream_base::none();
    limits.keep_alive_pings = false;
    ws_.set_option(limits);
    auto r = std::make_shared<http::request<http::string_body>>(std::move(req));
    ws_.async_accept(*r, [self = self(), r](beast::error_code ec) { self->onAccept(ec); });
  }

  // On shutdown a listener is told the server is going away (1001) rather than cut off; the
  // connection closes once the listener answers, or when the shutdown's deadline forces it.
  void closeIfIdle() override {
    net::post(socket_.get_executor(), [self = self()] {
      bool open = false;
      {
        std::lock_guard lk(self->wmu_);
        open = self->fd_ >= 0;
      }
      // Still in the handshake, or reading has ended: there is nobody to tell.
      if (self->ended_ || !open) return self->closeSocket();
      self->goingAway_ = true;
      self->queueControl(wsframe::closeFrame(1001), true);
    });
  }
  void forceClose() override {
    net::post(socket_.get_executor(), [self = self()] { self->closeSocket(); });
  }

  SendOutcome send(std::string_view text) {
    std::unique_lock lk(wmu_);
    if (closing_ || fd_ < 0) return SendOutcome(fail(Error("websocket: close sent")));
    if (writer_ != Writer::Free || !queue_.empty()) {
      std::promise<Result<void>> done;
      SendOutcome out(done.get_future());
      queue_.push_back({wsframe::frame(wsframe::kText, text), std::move(done), false});
      return out;
    }
    writer_ = Writer::Direct;
    // The descriptor stays open while this sender holds the writer's place.
    const int fd = fd_;
    lk.unlock();

    char head[10];
    const size_t headSize = wsframe::header(wsframe::kText, text.size(), head);
    const size_t total = headSize + text.size();
    size_t sent = 0;
    int err = 0;
    while (sent < total) {
      iovec parts[2];
      int count = 0;
      if (sent < headSize) parts[count++] = {head + sent, headSize - sent};
      size_t from = sent > headSize ? sent - headSize : 0;
      parts[count++] = {const_cast<char*>(text.data()) + from, text.size() - from};
      msghdr msg{};
      msg.msg_iov = parts;
      msg.msg_iovlen = static_cast<size_t>(count);
      ssize_t n = ::sendmsg(fd, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n >= 0) {
        sent += static_cast<size_t>(n);
      } else if (errno != EINTR) {
        err = errno;
        break;
      }
    }

    lk.lock();
    if (err == EAGAIN || err == EWOULDBLOCK) {
      // The socket is full: the rest goes out from the I/O thread, first in line, and the
      // sender waits for it.
      std::promise<Result<void>> done;
      SendOutcome out(done.get_future());
      std::string rest;
      rest.reserve(total - sent);
      if (sent < headSize) rest.append(head + sent, headSize - sent);
      rest.append(text.substr(sent > headSize ? sent - headSize : 0));
      queue_.push_front({std::move(rest), std::move(done), false});
      writer_ = Writer::Io;
      if (closeWhenFree_) postClose();
      lk.unlock();
      net::post(socket_.get_executor(), [self = self()] { self->drain(); });
      return out;
    }
    releaseDirect();
    lk.unlock();
    if (err != 0) {
      postClose();
      return SendOutcome(fail(Error("websocket: " + std::error_code(err, std::system_category()).message())));
    }
    return SendOutcome(ok());
  }

 private:
  // Who writes to the socket now: nobody, a sender on its own thread, or the I/O thread.
  enum class Writer { Free, Direct, Io };
  struct Pending {
    std::string bytes;
    std::optional<std::promise<Result<void>>> done;
    // The close frame: the connection closes once it is written.
    bool closeAfter = false;
  };

  std::shared_ptr<WebSocketSession> self() { return std::static_pointer_cast<WebSocketSession>(shared_from_this()); }

  void onAccept(beast::error_code ec) {
    if (ec) {
      ended_ = true;
      auto up = upgrade_;
      Error err("websocket: " + ec.message());
      if (up->onFail) state_->spawn([up, err] { up->onFail(err); });
      return closeSocket();
    }
    socket_ = beast::get_lowest_layer(ws_).release_socket();
    {
      std::lock_guard lk(wmu_);
      fd_ = socket_.native_handle();
    }
    // Reading starts once the application has registered the connection, so its onClose
    // never runs before its onOpen.
    bool spawned = state_->spawn([self = self()] {
      if (self->upgrade_->onOpen) self->upgrade_->onOpen(self->handle_);
      net::post(self->socket_.get_executor(), [self] {
        self->readNext();
        self->watchIdle();
      });
    });
    if (!spawned) closeSocket();
  }

  void readNext() {
    socket_.async_read_some(net::buffer(readBuf_), [self = self()](beast::error_code ec, size_t n) {
      if (ec) {
        self->closeSocket();
        return self->endReading();
      }
      self->heard_ = true;
      self->reader_.feed(self->readBuf_.data(), n);
      for (;;) {
        auto step = self->reader_.next();
        switch (step.kind) {
          case wsframe::ClientReader::Step::More:
            return self->readNext();
          case wsframe::ClientReader::Step::Ping:
            self->queueControl(wsframe::frame(wsframe::kPong, step.payload), false);
            continue;
          case wsframe::ClientReader::Step::Close:
            // The listener's answer to our own close: nothing is left to say.
            if (self->goingAway_) {
              self->closeSocket();
              return self->endReading();
            }
            // The close is answered; the connection closes once the answer is out.
            self->queueControl(step.code == 0 ? wsframe::frame(wsframe::kClose, {}) : wsframe::closeFrame(step.code),
                               true);
            return self->endReading();
          case wsframe::ClientReader::Step::Fail:
            self->queueControl(wsframe::closeFrame(step.code), true);
            return self->endReading();
        }
      }
    });
  }

  // A listener that sends nothing for half the idle limit is pinged; one silent for the
  // whole limit is closed.
  void watchIdle() {
    idleTimer_.expires_after(kWebSocketIdleLimit / 2);
    idleTimer_.async_wait([self = self()](beast::error_code ec) {
      if (ec || self->ended_) return;
      if (self->heard_) {
        self->heard_ = false;
        self->pinged_ = false;
      } else if (!self->pinged_) {
        self->pinged_ = true;
        self->queueControl(wsframe::frame(wsframe::kPing, {}), false);
      } else {
        self->closeSocket();
        return self->endReading();
      }
      self->watchIdle();
    });
  }

  void endReading() {
    if (ended_) return;
    ended_ = true;
    idleTimer_.cancel();
    // The session stays alive until onClose has returned, so a server that waits for its
    // connections to end also waits for their onClose.
    bool spawned = state_->spawn([self = self()] {
      if (self->upgrade_->onClose) self->upgrade_->onClose(self->handle_);
      net::post(self->socket_.get_executor(), [self] {});
    });
    if (!spawned && upgrade_->onClose) upgrade_->onClose(handle_);
  }

  // On the I/O thread: a frame of the server's own, behind what is queued.
  void queueControl(std::string bytes, bool closeAfter) {
    std::unique_lock lk(wmu_);
    if (closing_) return;
    if (closeAfter) closing_ = true;
    queue_.push_back({std::move(bytes), std::nullopt, closeAfter});
    if (writer_ != Writer::Free) return;
    writer_ = Writer::Io;
    lk.unlock();
    drain();
  }

  // Under wmu_, by a sender that wrote on its own thread.
  void releaseDirect() {
    writer_ = queue_.empty() ? Writer::Free : Writer::Io;
    if (writer_ == Writer::Io) net::post(socket_.get_executor(), [self = self()] { self->drain(); });
    if (closeWhenFree_) postClose();
  }

  void postClose() {
    net::post(socket_.get_executor(), [self = self()] { self->closeSocket(); });
  }

  // On the I/O thread, which holds the writer's place: writes what is queued, several frames
  // in one write, each still a message of its own.
  void drain() {
    std::unique_lock lk(wmu_);
    if (fd_ < 0) {
      failQueued(lk);
      return;
    }
    if (queue_.empty()) {
      writer_ = Writer::Free;
      return;
    }
    batch_.clear();
    for (auto& p : queue_) {
      batch_.push_back(net::buffer(p.bytes));
      if (p.closeAfter || batch_.size() == kWebSocketBatch) break;
    }
    lk.unlock();
    writeTimer_.expires_after(kWebSocketWriteLimit);
    writeTimer_.async_wait([self = self()](beast::error_code ec) {
      if (!ec) self->closeSocket();
    });
    net::async_write(socket_, batch_, [self = self()](beast::error_code ec, size_t) { self->onWritten(ec); });
  }

  void onWritten(beast::error_code ec) {
    writeTimer_.cancel();
    std::vector<Pending> done;
    {
      std::lock_guard lk(wmu_);
      for (size_t i = 0; i < batch_.size(); ++i) {
        done.push_back(std::move(queue_.front()));
        queue_.pop_front();
      }
    }
    bool closeNow = static_cast<bool>(ec);
    bool closeSent = false;
    for (auto& p : done) {
      if (p.done) p.done->set_value(ec ? fail(Error("websocket: " + ec.message())) : ok());
      closeSent = closeSent || p.closeAfter;
    }
    if (closeSent && !closeNow && goingAway_) {
      // Our own close is out: reading goes on until the listener's answer (or its end), so
      // its close is read rather than met with a reset.
      beast::error_code sec;
      socket_.shutdown(tcp::socket::shutdown_send, sec);
    } else if (closeNow || closeSent) {
      closeSocket();
    }
    drain();
  }

  // Fails what is queued; under wmu_, by the writer, once the socket is closed.
  void failQueued(std::unique_lock<std::mutex>& lk) {
    auto left = std::move(queue_);
    queue_.clear();
    writer_ = Writer::Free;
    lk.unlock();
    for (auto& p : left) {
      if (p.done) p.done->set_value(fail(Error("websocket: close sent")));
    }
  }

  // On the I/O thread. A sender writing on its own thread keeps the descriptor until it is
  // done, so its number is never reused under it.
  void closeSocket() {
    beast::error_code ec;
    if (beast::get_lowest_layer(ws_).socket().is_open()) {
      beast::get_lowest_layer(ws_).socket().shutdown(tcp::socket::shutdown_both, ec);
      beast::get_lowest_layer(ws_).socket().close(ec);
    }
    std::unique_lock lk(wmu_);
    closing_ = true;
    if (fd_ < 0) return;
    socket_.shutdown(tcp::socket::shutdown_both, ec);
    if (writer_ == Writer::Direct) {
      closeWhenFree_ = true;
      return;
    }
    fd_ = -1;
    socket_.close(ec);
    writeTimer_.cancel();
    idleTimer_.cancel();
    if (writer_ == Writer::Free) failQueued(lk);
  }

  websocket::stream<beast::tcp_stream> ws_;
  tcp::socket socket_;
  net::steady_timer writeTimer_;
  net::steady_timer idleTimer_;
  std::shared_ptr<HttpServer::State> state_;
  std::shared_ptr<WebSocketUpgrade> upgrade_;
  std::shared_ptr<WebSocketHandle> handle_;

  // The I/O thread's own.
  std::array<char, 8192> readBuf_{};
  wsframe::ClientReader reader_;
  std::vector<net::const_buffer> batch_;
  bool ended_ = false;
  bool heard_ = false;
  bool pinged_ = false;
  // The server's own close (going away) was queued: the listener's close answers it.
  bool goingAway_ = false;

  // The writing side, shared with the senders.
  std::mutex wmu_;
  int fd_ = -1;
  Writer writer_ = Writer::Free;
  std::deque<Pending> queue_;
  // A close is queued or done: no further events are taken.
  bool closing_ = false;
  // The socket is to close once the sender writing on its own thread is done.
  bool closeWhenFree_ = false;
};

SendOutcome WebSocketHandle::send(std::string_view text) {
  if (auto s = session_.lock()) return s->send(text);
  return SendOutcome(fail(Error("websocket: close sent")));
}

void WebSocketHandle::close() {
  if (auto s = session_.lock()) s->forceClose();
}

void Session::startWebSocket(std::shared_ptr<WebSocketUpgrade> upgrade) {
  if (!upgradeRequest_) {
    busy_ = false;
    if (upgrade->onFail) {
      state_->spawn([upgrade] {
        upgrade->onFail(
            Error("websocket: the client is not using the websocket protocol: 'upgrade' token not found in "
                  "'Connection' header"));
      });
    }
    return answerAndClose(400, "Bad Request", "text/plain; charset=utf-8");
  }
  auto req = std::move(*upgradeRequest_);
  upgradeRequest_.reset();
  // The HTTP session ends here; the connection lives on as a WebSocket session.
  std::make_shared<WebSocketSession>(std::move(stream_), state_, std::move(upgrade))->start(std::move(req));
}

Connection::~Connection() {
  std::lock_guard lk(table_->mu);
  table_->sessions.erase(this);
  table_->changed.notify_all();
  if (table_->acceptPaused && !table_->isClosing() && table_->sessions.size() < table_->opts.maxConnections) {
    table_->acceptPaused = false;
    table_->clientWaiting.store(false, std::memory_order_release);
    net::post(table_->acceptor->get_executor(), [s = table_] {
      if (!s->isClosing()) s->accept(s);
    });
  }
}

bool HttpServer::State::roomForAnother() {
  std::lock_guard lk(mu);
  if (sessions.size() < opts.maxConnections) return true;
  acceptPaused = true;
  if (!limitLogged) {
    limitLogged = true;
    console::Log(console::LevelWarn,
                 "[HTTP] {} connections are open, the limit; new ones wait for the longest-idle kept-alive "
                 "connection to close, or for one to end",
                 sessions.size());
  }
  return false;
}

void HttpServer::State::watchListenQueue(const std::shared_ptr<State>& self) {
  acceptor->async_wait(tcp::acceptor::wait_read, [self](beast::error_code ec) {
    if (ec || self->isClosing()) return;
    self->makeRoom(self);
  });
}

void HttpServer::State::makeRoom(const std::shared_ptr<State>& self) {
  std::shared_ptr<Connection> idlest;
  // The earliest time a silent connection passes the grace, while none has yet.
  std::optional<int64_t> nextSilent;
  {
    std::lock_guard lk(mu);
    if (!acceptPaused) return;
    clientWaiting.store(true, std::memory_order_release);
    const int64_t now = std::chrono::steady_clock::now().time_since_epoch().count();
    const int64_t grace = std::chrono::duration_cast<std::chrono::nanoseconds>(opts.silentGrace).count();
    int64_t oldest = 0;
    Connection* pick = nullptr;
    for (auto& [conn, weak] : sessions) {
      int64_t since = conn->idleSince.load(std::memory_order_relaxed);
      if (since == 0) {
        const int64_t silent = conn->silentSince.load(std::memory_order_relaxed);
        if (silent == 0) continue;
        if (now - silent < grace) {
          if (!nextSilent || silent + grace < *nextSilent) nextSilent = silent + grace;
          continue;
        }
        since = silent;
      }
      if (pick == nullptr || since < oldest) {
        oldest = since;
        pick = conn;
      }
    }
    if (pick != nullptr) idlest = sessions[pick].lock();
  }
  // Without an idle connection, the first one to fall idle, pass the grace in silence or end
  // makes the room. The reference is dropped outside the lock: the last one runs the
  // destructor, which takes it.
  if (idlest) return idlest->closeIfIdle();
  if (!nextSilent) return;
  if (!roomRetry) roomRetry.emplace(acceptor->get_executor());
  roomRetry->expires_at(std::chrono::steady_clock::time_point(std::chrono::nanoseconds(*nextSilent)));
  roomRetry->async_wait([self](beast::error_code ec) {
    if (ec || self->isClosing()) return;
    self->makeRoom(self);
  });
}

void HttpServer::State::retryAccept(const std::shared_ptr<State>& self, const beast::error_code& ec) {
  if (!exhaustionLogged) {
    exhaustionLogged = true;
    console::Log(console::LevelErr, "[HTTP] accept failed: {}; retrying with a pause until it works again",
                 ec.message());
  }
  // The waiting connection keeps the listener readable: accepting again at once would spin.
  acceptBackoff = std::clamp(acceptBackoff * 2, std::chrono::milliseconds(5), std::chrono::milliseconds(1000));
  if (!acceptRetry) acceptRetry.emplace(acceptor->get_executor());
  acceptRetry->expires_after(acceptBackoff);
  acceptRetry->async_wait([self](beast::error_code wec) {
    if (wec || self->isClosing()) return;
    self->accept(self);
  });
}

void Connection::track() {
  std::lock_guard lk(table_->mu);
  table_->sessions.emplace(this, weak_from_this());
}

std::vector<std::shared_ptr<Connection>> HttpServer::State::liveSessions() {
  std::vector<std::shared_ptr<Connection>> out;
  std::lock_guard lk(mu);
  out.reserve(sessions.size());
  for (auto& [_, weak] : sessions) {
    if (auto s = weak.lock()) out.push_back(std::move(s));
  }
  return out;
}

bool HttpServer::State::waitForSessions(std::optional<std::chrono::steady_clock::time_point> until) {
  std::unique_lock lk(mu);
  auto ended = [&] { return sessions.empty(); };
  if (!until) {
    changed.wait(lk, ended);
    return true;
  }
  return changed.wait_until(lk, *until, ended);
}

void HttpServer::State::accept(const std::shared_ptr<State>& self) {
  try {
    acceptNext(self);
  } catch (const boost::system::system_error& e) {
    // Starting the accept needed a descriptor of its own.
    retryAccept(self, e.code());
  }
}

void HttpServer::State::acceptNext(const std::shared_ptr<State>& self) {
  acceptor->async_accept(nextContext(), [self](beast::error_code ec, tcp::socket socket) {
    if (ec) {
      if (ec == net::error::operation_aborted || self->isClosing()) return;
      if (ec == net::error::connection_aborted) return self->accept(self);
      // Too many open files and the like pass; anything else ends serving.
      if (ec == net::error::no_descriptors || ec == net::error::no_buffer_space || ec == net::error::no_memory ||
          ec.value() == ENFILE) {
        return self->retryAccept(self, ec);
      }
      std::lock_guard lk(self->mu);
      self->acceptError = Error("accept tcp: " + ec.message());
      self->changed.notify_all();
      return;
    }
    self->acceptBackoff = std::chrono::milliseconds(0);
    self->exhaustionLogged = false;
    socket.set_option(tcp::no_delay(true), ec);
    std::make_shared<Session>(std::move(socket), self)->start();
    if (self->roomForAnother()) {
      self->accept(self);
    } else {
      self->watchListenQueue(self);
    }
  });
}

namespace {

// Handlers mostly wait on the database, not the processor: with one thread per core, as many
// requests as cores were in flight and the connection pool behind them sat mostly unused. A
// pool adds threads past its core only when queued work stops moving, which a steady stream of
// short waits never does, so the core itself is sized for the waits. Threads start only when
// work waits for one and retire when idle.
parlo::util::WorkerPoolOptions handlerPoolOptions() {
  parlo::util::WorkerPoolOptions o;
  o.coreThreads = std::max<size_t>(32, std::thread::hardware_concurrency());
  return o;
}

}  // namespace

HttpServer::HttpServer(const Engine& engine, ServerOptions opts)
    : handlers_(std::make_unique<parlo::util::WorkerPool>(handlerPoolOptions())),
      state_(std::make_shared<State>(engine, opts)) {
  state_->handlers = handlers_.get();
}

HttpServer::~HttpServer() {
  {
    std::lock_guard lk(state_->mu);
    state_->closing = true;
    state_->changed.notify_all();
  }
  std::promise<void> done;
  net::post(state_->acceptor->get_executor(), [this, &done] {
    beast::error_code ec;
    state_->acceptor->close(ec);
    state_->acceptRetry.reset();
    state_->roomRetry.reset();
    done.set_value();
  });
  done.get_future().wait();
  // Connections end before the runtimes they live on; a handler still running on the worker
  // pool is waited for.
  for (auto& s : state_->liveSessions()) s->forceClose();
  state_->waitForSessions(std::nullopt);
  state_->acceptor.reset();
  auto runtime = std::move(state_->runtime);
  runtime.reset();
}

Result<void> HttpServer::listen(std::string_view address) {
  size_t colon = address.rfind(':');
  std::string host(colon == std::string_view::npos ? std::string_view() : address.substr(0, colon));
  std::string portText(colon == std::string_view::npos ? address : address.substr(colon + 1));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  auto failure = [&](std::string_view step, const beast::error_code& ec) {
    return fail(Error(fmt::format("listen tcp {}: {}: {}", address, step, ec.message())));
  };
  unsigned long port = 0;
  if (!portText.empty()) {
    char* end = nullptr;
    port = std::strtoul(portText.c_str(), &end, 10);
    if (*end != '\0' || port > 65535) return fail(Error(fmt::format("listen tcp {}: unknown port", address)));
  }
  std::vector<tcp::endpoint> candidates;
  beast::error_code ec;
  if (host.empty()) {
    candidates.emplace_back(tcp::v6(), static_cast<uint16_t>(port));
    candidates.emplace_back(tcp::v4(), static_cast<uint16_t>(port));
  } else {
    tcp::resolver resolver(state_->runtime->context());
    auto results = resolver.resolve(host, portText.empty() ? "0" : portText, ec);
    if (ec) return failure("lookup", ec);
    for (const auto& r : results) candidates.push_back(r.endpoint());
  }
  beast::error_code last;
  for (const auto& ep : candidates) {
    tcp::acceptor& a = *state_->acceptor;
    a.open(ep.protocol(), ec);
    if (ec) {
      last = ec;
      continue;
    }
    a.set_option(net::socket_base::reuse_address(true), ec);
    if (ep.protocol() == tcp::v6() && host.empty()) a.set_option(net::ip::v6_only(false), ec);
    a.bind(ep, ec);
    if (!ec) a.listen(net::socket_base::max_listen_connections, ec);
    if (!ec) return ok();
    last = ec;
    beast::error_code ignored;
    a.close(ignored);
    // An address in use on one family is in use on the other too; report it as it is.
    if (ec == net::error::address_in_use) break;
  }
  return failure("bind", last);
}

uint16_t HttpServer::port() const {
  beast::error_code ec;
  auto ep = state_->acceptor->local_endpoint(ec);
  return ec ? 0 : ep.port();
}

Result<void> HttpServer::serve() {
  {
    std::lock_guard lk(state_->mu);
    if (state_->closing) return fail(Error(ErrServerClosed));
    state_->serving = true;
  }
  net::post(state_->acceptor->get_executor(), [s = state_] { s->accept(s); });
  std::unique_lock lk(state_->mu);
  state_->changed.wait(lk, [&] { return state_->closing || state_->acceptError.has_value(); });
  if (state_->closing) return fail(Error(ErrServerClosed));
  return fail(*state_->acceptError);
}

Result<void> HttpServer::shutdown(std::chrono::steady_clock::duration deadline) {
  auto until = std::chrono::steady_clock::now() + deadline;
  {
    std::lock_guard lk(state_->mu);
    state_->closing = true;
    state_->changed.notify_all();
  }
  std::promise<void> closed;
  net::post(state_->acceptor->get_executor(), [s = state_, &closed] {
    beast::error_code ec;
    s->acceptor->close(ec);
    s->acceptRetry.reset();
    s->roomRetry.reset();
    closed.set_value();
  });
  closed.get_future().wait();

  for (auto& s : state_->liveSessions()) s->closeIfIdle();
  if (state_->waitForSessions(until)) return ok();
  for (auto& s : state_->liveSessions()) s->forceClose();
  return fail(Error("context deadline exceeded"));
}

}  // namespace meridian::server
