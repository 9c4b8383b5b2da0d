// One HTTP connection from its accept to its close (or its hand-over to a WebSocket session):
// reading requests, running their chains and writing the answers.
#include <malloc.h>
#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/websocket/rfc6455.hpp>

#include "pkg/console/console.h"
#include "pkg/server/http_connection.h"

namespace meridian::server {

namespace websocket = beast::websocket;
using parlo::util::Error;
using parlo::util::fail;
using parlo::util::Result;

namespace {

// How long a refused request's unread body is read and dropped before the connection closes.
constexpr std::chrono::seconds kDrainLimit{1};

// Header text goes out as it is, so line breaks in it would start new headers (or a body).
void appendHeaderText(std::string& out, std::string_view text) {
  for (char c : text) out += (c == '\r' || c == '\n' || c == '\0') ? ' ' : c;
}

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

// Reads a request, runs its chain and writes its answer, then waits for the next one on a
// kept-alive connection. Every step runs on the socket's loop, the chains on the server's
// worker pool unless the engine marks them as never waiting.
// Alive while one of its operations is pending: each holds a shared pointer to it.
class HttpSession : public Connection {
 public:
  HttpSession(tcp::socket socket, std::shared_ptr<HttpServer::State> state)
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
  std::shared_ptr<HttpSession> self() { return std::static_pointer_cast<HttpSession>(shared_from_this()); }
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
    if (!inlineSteps && takeBufferedBody()) return admitAndServe();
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

  // Feeds the parser a body that came whole with the header (its length known, no 100
  // Continue awaited); true when it did. The admission then need not come back to this loop
  // to have the body read: it was read with the header.
  bool takeBufferedBody() {
    if (beast::iequals(parser_->get()[http::field::expect], "100-continue")) return false;
    const auto length = parser_->content_length();
    if (!length || buffer_.size() < *length) return false;
    while (!parser_->is_done()) {
      beast::error_code ec;
      const size_t used = parser_->put(buffer_.data(), ec);
      buffer_.consume(used);
      // A fault is met again, and answered, by the body's own read.
      if (ec || used == 0) return false;
    }
    return true;
  }

  // The route's group steps and then its chain, one task on the worker pool for both, for a
  // request whose body is already read. A refused caller gets the answer it gets when its body
  // is never read, and the connection closes after it, as then.
  void admitAndServe() {
    auto read = takeMessage();
    if (!read) {
      busy_ = false;
      return answerAndClose(400, "400 Bad Request", "text/plain; charset=utf-8");
    }
    auto [caller, callerGone] = parlo::util::withCancel(parlo::util::Context());
    read->req.caller = std::move(caller);
    watchCaller(std::move(callerGone));
    bool spawned = state_->spawn([self = self(), read = std::move(*read)]() mutable {
      const Admission admission = self->state_->engine.admit(read.req);
      Response res = serveChain(self->state_->engine, read.req, &admission);
      net::post(self->stream_.get_executor(),
                [self, res = std::move(res), refused = admission.refused, keepAlive = read.keepAlive, head = read.head,
                 version = read.version]() mutable {
                  if (refused) {
                    self->upgradeRequest_.reset();
                    self->drainOnClose_ = true;
                  }
                  self->write(std::move(res), keepAlive && !refused, head, version);
                });
    });
    if (!spawned) {
      busy_ = false;
      stopWatchingCaller();
      answerAndClose(503, "503 Service Unavailable", "text/plain; charset=utf-8");
    }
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

  // A whole request as the parser read it, for the engine.
  struct ReadRequest {
    Request req;
    bool keepAlive = false;
    bool head = false;
    unsigned version = 11;
  };

  // The parser's message as the engine's request, its body moved in, and the parser let go;
  // nothing when the path is malformed.
  std::optional<ReadRequest> takeMessage() {
    auto msg = parser_->release();
    parser_.reset();
    auto req = toRequest(msg);
    if (!req) return std::nullopt;
    req->body = std::move(msg.body());
    ReadRequest out{std::move(*req), msg.keep_alive(), msg.method() == http::verb::head, msg.version()};
    // The handshake answer needs the request as Beast read it.
    if (websocket::is_upgrade(msg)) {
      upgradeRequest_ = std::move(msg);
    } else {
      upgradeRequest_.reset();
    }
    return out;
  }

  void onRead(beast::error_code ec) {
    if (ec) return onReadError(ec);
    auto read = takeMessage();
    if (!read) return answerAndClose(400, "400 Bad Request", "text/plain; charset=utf-8");
    dispatch(std::move(read->req), read->keepAlive, read->head, read->version, std::exchange(admission_, nullptr));
  }

  // The request's chain, after `admission` when its group steps ran apart; a step that throws
  // is answered 500.
  static Response serveChain(const Engine& engine, Request& r, const Admission* a) {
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
  }

  // Runs the request's chain (on the worker pool unless it never waits) and writes its answer.
  void dispatch(Request req, bool keepAlive, bool head, unsigned version, std::shared_ptr<Admission> admission) {
    busy_ = true;
    auto self = this->self();
    if (state_->engine.runsInline(req) || (admission && admission->refused)) {
      return write(serveChain(state_->engine, req, admission.get()), keepAlive, head, version);
    }
    auto [caller, callerGone] = parlo::util::withCancel(parlo::util::Context());
    req.caller = std::move(caller);
    watchCaller(std::move(callerGone));
    bool spawned = state_->spawn(
        [self, req = std::move(req), admission = std::move(admission), keepAlive, head, version]() mutable {
          Response res = serveChain(self->state_->engine, req, admission.get());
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
};

void HttpSession::startWebSocket(std::shared_ptr<WebSocketUpgrade> upgrade) {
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
  startWebSocketSession(std::move(stream_), state_, std::move(upgrade), std::move(req));
}

}  // namespace

void startHttpSession(tcp::socket socket, std::shared_ptr<HttpServer::State> state) {
  std::make_shared<HttpSession>(std::move(socket), std::move(state))->start();
}

}  // namespace meridian::server
