// One WebSocket connection from its handshake to its close: events written to the listener,
// its pings and close answered.
#include <sys/socket.h>
#include <sys/uio.h>

#include <array>
#include <cerrno>
#include <deque>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/websocket.hpp>

#include "parlo/util/mutex.h"
#include "pkg/server/http_connection.h"
#include "pkg/server/websocket_frame.h"

namespace meridian::server {

namespace websocket = beast::websocket;
using parlo::util::Error;
using parlo::util::fail;
using parlo::util::ok;
using parlo::util::Result;

namespace {

// A frame write that has not finished within this closes the connection, so a listener that
// stopped reading cannot hold its writers for ever.
constexpr std::chrono::seconds kWebSocketWriteLimit{30};
// Messages from WebSocket peers are read only to be discarded; this bounds what one may send.
constexpr size_t kWebSocketReadLimit = size_t{1} << 20;
// A listener silent this long is closed; it is pinged halfway through.
constexpr std::chrono::seconds kWebSocketIdleLimit{300};
// Queued frames written in one go at most.
constexpr size_t kWebSocketBatch = 64;

class WebSocketSession;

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
        parlo::util::MutexLock lk(self->wmu_);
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
    parlo::util::MutexLock lk(wmu_);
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
      parlo::util::MutexLock lk(wmu_);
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
    parlo::util::MutexLock lk(wmu_);
    if (closing_) return;
    if (closeAfter) closing_ = true;
    queue_.push_back({std::move(bytes), std::nullopt, closeAfter});
    if (writer_ != Writer::Free) return;
    writer_ = Writer::Io;
    lk.unlock();
    drain();
  }

  // By a sender that wrote on its own thread.
  void releaseDirect() REQUIRES(wmu_) {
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
    parlo::util::MutexLock lk(wmu_);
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
      parlo::util::MutexLock lk(wmu_);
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

  // Fails what is queued, by the writer, once the socket is closed. Lets go of lk before the
  // waiters hear, which the analysis cannot follow through a reference.
  void failQueued(parlo::util::MutexLock& lk) REQUIRES(wmu_) NO_THREAD_SAFETY_ANALYSIS {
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
    parlo::util::MutexLock lk(wmu_);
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
  parlo::util::Mutex wmu_;
  int fd_ GUARDED_BY(wmu_) = -1;
  Writer writer_ GUARDED_BY(wmu_) = Writer::Free;
  std::deque<Pending> queue_ GUARDED_BY(wmu_);
  // A close is queued or done: no further events are taken.
  bool closing_ GUARDED_BY(wmu_) = false;
  // The socket is to close once the sender writing on its own thread is done.
  bool closeWhenFree_ GUARDED_BY(wmu_) = false;
};

SendOutcome WebSocketHandle::send(std::string_view text) {
  if (auto s = session_.lock()) return s->send(text);
  return SendOutcome(fail(Error("websocket: close sent")));
}

void WebSocketHandle::close() {
  if (auto s = session_.lock()) s->forceClose();
}

}  // namespace

void startWebSocketSession(beast::tcp_stream stream, std::shared_ptr<HttpServer::State> state,
                           std::shared_ptr<WebSocketUpgrade> upgrade, http::request<http::string_body> req) {
  std::make_shared<WebSocketSession>(std::move(stream), std::move(state), std::move(upgrade))->start(std::move(req));
}

}  // namespace meridian::server
