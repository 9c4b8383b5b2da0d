#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "parlo/util/bytes.h"
#include "parlo/util/context.h"
#include "parlo/util/error.h"

namespace parlo::socket {

using HTTPHeaders = std::vector<std::pair<std::string, std::string>>;

class WebSocketConn;
// Makes a WebSocket connection in place of the network: given the URL, the request headers
// and the bound on one incoming message, hands done the connection or why there is none.
using DialFunction =
    std::function<void(const util::Context&, const std::string& url, const HTTPHeaders& headers, size_t readLimit,
                       std::function<void(util::Result<std::shared_ptr<WebSocketConn>>)> done)>;

// Text set once and then only read, which every copy shares: a setting copied into each client
// and each of its connections (the trusted certificates, one PEM for the whole process) costs
// its bytes once rather than once a copy. Reads as a const std::string; empty is no text.
class SharedText {
 public:
  SharedText() = default;
  SharedText(std::string text)  // NOLINT(google-explicit-constructor): set like the string it replaced
      : text_(text.empty() ? nullptr : std::make_shared<const std::string>(std::move(text))) {}
  SharedText(const char* text) : SharedText(std::string(text)) {}  // NOLINT(google-explicit-constructor)

  const std::string& str() const {
    static const std::string kEmpty;
    return text_ ? *text_ : kEmpty;
  }
  operator const std::string&() const { return str(); }  // NOLINT(google-explicit-constructor)
  bool empty() const { return text_ == nullptr; }

 private:
  std::shared_ptr<const std::string> text_;
};

// How connections are made: an optional proxy and the TLS trust. Copyable settings, no state;
// a copy shares the certificates' text with the original.
struct HTTPClient {
  // Empty for a direct connection; otherwise "socks5://[user:pass@]host:port" or
  // "http://[user:pass@]host:port" (an HTTP CONNECT tunnel).
  std::string Proxy;
  // PEM certificates trusted instead of the system's roots; empty for the system's roots.
  SharedText TrustedCAs;
  // Bound on the whole dial (TCP, proxy, TLS and upgrade).
  std::chrono::milliseconds DialTimeout{20000};
  // Bytes that may wait to be written; a message past it is refused with ErrWriteQueueFull.
  // A message is always taken while nothing waits, whatever its size.
  size_t WriteQueueLimit = 32u << 20;
  // Bound on each message's write once it has started; past it the write fails with
  // ErrWriteTimeout.
  std::chrono::milliseconds WriteTimeout{30000};
  // WebSocket connections only: when set, made by it instead of a socket (a service in the
  // same process that serves its own clients without one); the fields above then do not
  // apply.
  DialFunction Dial;
};

// The connection ended in the middle of the stream, without a WebSocket close: the server,
// a proxy or the network closed it (what the dial or a read failed with).
inline const util::ErrorCode ErrConnectionEOF{"EOF"};
// The other side stopped taking what is written: the queue of waiting messages passed the
// connection's limit. The connection is dropped with the write, since the messages queued on
// it (Noise frames in nonce order) can no longer all arrive.
inline const util::ErrorCode ErrWriteQueueFull{"websocket write queue is full"};
// A write did not finish within the connection's write time-out; the connection is dropped.
inline const util::ErrorCode ErrWriteTimeout{"websocket write timed out"};
// A SOCKS5 proxy refused the user name and password of the proxy address.
inline const util::ErrorCode ErrProxyAuthFailed{"socks5: username/password authentication failed"};

// The detail of a failure the operating system reported for the connection's socket (a
// reset, a refused or timed-out connect): its error number.
struct NetworkError : util::ErrorDetail {
  explicit NetworkError(int errnum) : Errno(errnum) {}
  int Errno;
};

// The dial error's detail when the server answered the opening request over HTTP without
// upgrading: its status code.
struct ErrWithStatusCode : util::ErrorDetail {
  explicit ErrWithStatusCode(int status) : StatusCode(status) {}
  int StatusCode;
};

// One client WebSocket connection over TLS on the shared I/O runtime. All operations may be
// called from any thread; callbacks run on an I/O thread and must not block.
class WebSocketConn {
 public:
  enum class MessageType { Text = 1, Binary = 2 };
  struct Message {
    MessageType type;
    std::shared_ptr<util::Bytes> data;
  };
  using DialHandler = std::function<void(util::Result<std::shared_ptr<WebSocketConn>>)>;
  using ReadHandler = std::function<void(util::Result<Message>)>;
  using WriteHandler = std::function<void(util::Result<void>)>;

  // Dials a "wss://" (or "ws://") URL with the given request headers. Ending ctx aborts the
  // dial. readLimit bounds one incoming message (a larger one fails the read with close
  // status 1009).
  static void Dial(const util::Context& ctx, const std::string& url, const HTTPHeaders& headers,
                   const HTTPClient& client, size_t readLimit, DialHandler done);

  virtual ~WebSocketConn() = default;
  // Reads the next whole message. One read at a time.
  virtual void AsyncRead(ReadHandler done) = 0;
  // Queues one binary message; messages go out in the order they were queued. Once a write
  // failed with ErrWriteQueueFull or ErrWriteTimeout, that error fails every later one.
  virtual void AsyncWrite(std::shared_ptr<const util::Bytes> data, WriteHandler done) = 0;
  // Sends a close frame with the code and an empty reason; done gets the result.
  virtual void Close(int code, WriteHandler done) = 0;
  // Drops the connection at once, failing pending reads and writes.
  virtual void Drop() = 0;
};

}  // namespace parlo::socket
