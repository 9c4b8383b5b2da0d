#include "pkg/amqp/connection.h"

#include "pkg/amqp/reply.h"

#include <amqp.h>
#include <amqp_ssl_socket.h>
#include <amqp_tcp_socket.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <vector>
#include "parlo/util/mutex.h"

namespace meridian::amqp {

using parlo::util::Error;
using parlo::util::fail;
using parlo::util::ok;
using parlo::util::Result;

namespace {

std::string closeText(uint16_t code, const amqp_bytes_t& text) {
  return "Exception (" + std::to_string(code) + ") Reason: \"" +
         std::string(static_cast<const char*>(text.bytes), text.len) + "\"";
}

}  // namespace

std::string replyText(const amqp_rpc_reply_t& r) {
  switch (r.reply_type) {
    case AMQP_RESPONSE_NORMAL:
      return "normal response";
    case AMQP_RESPONSE_NONE:
      return "missing RPC reply type";
    case AMQP_RESPONSE_LIBRARY_EXCEPTION:
      return amqp_error_string2(r.library_error);
    case AMQP_RESPONSE_SERVER_EXCEPTION:
      if (r.reply.id == AMQP_CONNECTION_CLOSE_METHOD) {
        auto* m = static_cast<amqp_connection_close_t*>(r.reply.decoded);
        return closeText(m->reply_code, m->reply_text);
      }
      if (r.reply.id == AMQP_CHANNEL_CLOSE_METHOD) {
        auto* m = static_cast<amqp_channel_close_t*>(r.reply.decoded);
        return closeText(m->reply_code, m->reply_text);
      }
      return "server exception";
  }
  return "unknown reply";
}

Result<std::unique_ptr<Connection>> Connection::dial(std::string_view url, std::chrono::seconds heartbeat) {
  std::vector<char> text(url.begin(), url.end());
  text.push_back('\0');
  amqp_connection_info info;
  amqp_default_connection_info(&info);
  if (amqp_parse_url(text.data(), &info) != AMQP_STATUS_OK) return fail(Error("invalid AMQP URL"));
  std::string address = std::string(info.host) + ":" + std::to_string(info.port);
  // "amqp://host/" names the default virtual host, as "amqp://host" does.
  std::string vhost = info.vhost == nullptr || *info.vhost == '\0' ? "/" : info.vhost;

  amqp_connection_state_t conn = amqp_new_connection();
  if (conn == nullptr) return fail(Error("failed to allocate AMQP connection"));
  amqp_socket_t* socket = info.ssl ? amqp_ssl_socket_new(conn) : amqp_tcp_socket_new(conn);
  if (socket == nullptr) {
    amqp_destroy_connection(conn);
    return fail(Error("failed to create AMQP socket"));
  }
  if (info.ssl) {
    amqp_ssl_socket_set_verify_peer(socket, 1);
    amqp_ssl_socket_set_verify_hostname(socket, 1);
  }
  timeval dialTimeout{30, 0};
  int status = amqp_socket_open_noblock(socket, info.host, info.port, &dialTimeout);
  if (status != AMQP_STATUS_OK) {
    amqp_destroy_connection(conn);
    return fail(Error("dial tcp " + address + ": " + amqp_error_string2(status)));
  }
  amqp_rpc_reply_t r = amqp_login(conn, vhost.c_str(), 0, AMQP_DEFAULT_FRAME_SIZE, static_cast<int>(heartbeat.count()),
                                  AMQP_SASL_METHOD_PLAIN, info.user, info.password);
  if (r.reply_type != AMQP_RESPONSE_NORMAL) {
    std::string why = replyText(r);
    amqp_destroy_connection(conn);
    return fail(Error(why));
  }
  return std::unique_ptr<Connection>(new Connection(conn, heartbeat));
}

Connection::Connection(amqp_connection_state_t_* conn, std::chrono::seconds heartbeat)
    : conn_(conn), wakeFd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  int brokerLimit = amqp_get_channel_max(conn);
  channelLimit_ =
      brokerLimit > 0 && brokerLimit < maxOpenChannels ? static_cast<uint16_t>(brokerLimit) : maxOpenChannels;
  heartbeat_ = std::thread([this, heartbeat] { pump(heartbeat); });
}

Connection::~Connection() {
  // The broker's refusal of a polite close changes nothing: the connection is destroyed next.
  (void)close();
  amqp_destroy_connection(conn_);
  if (wakeFd_ >= 0) ::close(wakeFd_);
}

void Connection::pump(std::chrono::seconds heartbeat) {
  // The library answers and sends heartbeats only while it is called; with nothing to send,
  // a short look for frames every few seconds keeps the broker from closing the connection.
  auto every = std::max<std::chrono::milliseconds>(std::chrono::milliseconds(500), heartbeat / 6);
  parlo::util::MutexLock lk(mu_);
  while (!closed_) {
    if (reader_) {
      // Waits for data without the lock, so publishers go on writing meanwhile. Frames that
      // a user's request pulled into the library's buffers meanwhile are read on the next
      // round at the latest.
      int fd = amqp_get_sockfd(conn_);
      lk.unlock();
      pollfd p[2] = {{fd, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
      (void)::poll(p, wakeFd_ >= 0 ? 2 : 1, 5);
      if (wakeFd_ >= 0 && (p[1].revents & POLLIN) != 0) {
        uint64_t count = 0;
        (void)::read(wakeFd_, &count, sizeof count);
      }
      lk.lock();
      if (closed_) break;
      if (!reader_(conn_)) closed_ = true;
      continue;
    }
    if (stop_.wait_for(lk, every, [&]() REQUIRES(mu_) { return closed_ || reader_; })) {
      if (closed_) break;
      continue;
    }
    amqp_frame_t frame;
    timeval immediately{0, 0};
    int status = amqp_simple_wait_frame_noblock(conn_, &frame, &immediately);
    if (status != AMQP_STATUS_OK && status != AMQP_STATUS_TIMEOUT) {
      closed_ = true;  // the connection is gone; users see isClosed() and reconnect
      break;
    }
  }
  if (stopped_) stopped_();
}

void Connection::withConnection(const std::function<void(amqp_connection_state_t_*)>& fn) {
  parlo::util::MutexLock lk(mu_);
  fn(conn_);
}

void Connection::setReader(std::function<bool(amqp_connection_state_t_*)> reader, std::function<void()> stopped) {
  parlo::util::MutexLock lk(mu_);
  reader_ = std::move(reader);
  stopped_ = std::move(stopped);
  stop_.notify_all();
}

void Connection::wake() {
  if (wakeFd_ < 0) return;
  const uint64_t one = 1;
  (void)::write(wakeFd_, &one, sizeof one);
}

std::shared_ptr<void> Connection::sharedState(const std::function<std::shared_ptr<void>()>& make) {
  parlo::util::MutexLock lk(stateMu_);
  if (!state_) state_ = make();
  return state_;
}

std::optional<uint16_t> Connection::takeChannel() {
  parlo::util::MutexLock lk(channelsMu_);
  uint16_t ch = 0;
  if (!freeChannels_.empty()) {
    ch = freeChannels_.back();
    freeChannels_.pop_back();
  } else if (nextFresh_ <= channelLimit_) {
    ch = nextFresh_++;
  } else {
    return std::nullopt;
  }
  ++channelsTaken_;
  return ch;
}

void Connection::releaseChannel(uint16_t channel) {
  parlo::util::MutexLock lk(channelsMu_);
  freeChannels_.push_back(channel);
}

uint64_t Connection::channelsTaken() const {
  parlo::util::MutexLock lk(channelsMu_);
  return channelsTaken_;
}

bool Connection::isClosed() const { return closed_; }

void Connection::markBroken() {
  {
    parlo::util::MutexLock lk(mu_);
    closed_ = true;
    stop_.notify_all();
  }
  wake();
}

Result<void> Connection::close() {
  parlo::util::MutexLock lk(mu_);
  bool wasOpen = !closed_;
  closed_ = true;
  stop_.notify_all();
  lk.unlock();
  wake();
  if (heartbeat_.joinable() && heartbeat_.get_id() != std::this_thread::get_id()) heartbeat_.join();
  if (!wasOpen) return ok();
  lk.lock();
  amqp_rpc_reply_t r = amqp_connection_close(conn_, AMQP_REPLY_SUCCESS);
  if (r.reply_type != AMQP_RESPONSE_NORMAL) return fail(Error(replyText(r)));
  return ok();
}

}  // namespace meridian::amqp
