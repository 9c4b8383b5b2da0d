#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "parlo/socket/frame.h"
#include "parlo/socket/service_settings.h"
#include "parlo/socket/websocket.h"
#include "parlo/util/context.h"
#include "parlo/util/log/log.h"

namespace parlo::socket {

inline const util::ErrorCode ErrSocketClosed{"frame socket is closed"};
inline const util::ErrorCode ErrSocketAlreadyOpen{"frame socket is already open"};
inline const util::ErrorCode ErrDialFailed{"failed to dial whatsapp web websocket"};

// The connection's framed WebSocket: the 4-byte connection header in front of the first frame
// sent, 3-byte big-endian frame lengths, frames split and joined across WebSocket messages. It
// knows nothing of what the frames hold.
//
// Received frames wait in order until taken: by ReceiveFrame (the handshake), or by the
// consumer given to ConsumeFrames (the Noise socket), which runs one frame at a time on the
// worker pool. While frames wait, the socket reads no further message (backpressure). After
// DiscardFrames, frames are dropped and reading goes on, so a stopped consumer never stalls the
// reader. No thread is held per connection: reads and writes run on the shared I/O runtime.
class FrameSocket : public std::enable_shared_from_this<FrameSocket> {
 public:
  using DisconnectCallback = std::function<void(const util::Context&, bool remote)>;
  using FrameConsumer = std::function<void(Frame)>;
  using SendDone = std::function<void(util::Result<void>)>;
  using FillBody = std::function<util::Result<void>(util::MutableByteView)>;

  // An unconnected socket aimed at the service's endpoint with its "Origin" header.
  static std::shared_ptr<FrameSocket> New(util::log::LoggerPtr log, HTTPClient client,
                                          const ServiceSettings& settings = {});
  ~FrameSocket();
  FrameSocket(const FrameSocket&) = delete;
  FrameSocket& operator=(const FrameSocket&) = delete;

  // May be replaced before Connect.
  std::string URL;
  HTTPHeaders httpHeaders;
  HTTPClient httpClient;
  // Sent in front of the next frame; the connection header until the first send clears it.
  // Read by the handshake as its prologue before any frame is sent.
  util::Bytes Header;

  // Dials and starts reading. Blocks until the dial ends; call it from a task, not an I/O
  // thread. Cancelling ctx later drops the connection (reported as remote).
  util::Result<void> Connect(const util::Context& ctx);
  // Sends one frame and waits for the write (from a task, not an I/O thread). Callers must not
  // send concurrently. A write cut off by a failed read reports ErrSocketClosed wrapping it.
  util::Result<void> SendFrame(util::ByteView data);
  // Queues one frame whose body fill writes in place; done gets the write's result. Frames
  // leave in the order they were queued.
  void SendFrameAsync(size_t bodySize, const FillBody& fill, SendDone done);
  // 0 or less drops the connection at once; a positive code sends a WebSocket close with it.
  // A second Close does nothing.
  void Close(int code);
  bool IsConnected() const;
  // Cancelled by Close; the connection's loops end with it.
  util::Context context() const;

  // Waits up to timeout for the next frame. ErrSocketClosed once closed and drained (wrapping
  // the read failure that ended the connection, if one did), util::ErrTimeout when nothing
  // came in time.
  util::Result<Frame> ReceiveFrame(std::chrono::milliseconds timeout);
  // From now on every frame (waiting ones first) goes to consumer, one at a time.
  void ConsumeFrames(FrameConsumer consumer);
  // Drops waiting and later frames and lets reading go on.
  void DiscardFrames();

  // Called on a task of its own when the connection closes; may be empty.
  void SetOnDisconnect(DisconnectCallback cb);
  const util::log::LoggerPtr& logger() const { return log_; }

 private:
  FrameSocket(util::log::LoggerPtr log, HTTPClient client, const ServiceSettings& settings);
  enum class Mode { Pull, Push, Discard };

  void readNext(const std::shared_ptr<WebSocketConn>& conn);
  void onRead(const std::shared_ptr<WebSocketConn>& conn, util::Result<WebSocketConn::Message> r);
  void deliverLoop();
  // Why the connection ended, when a failed read ended it.
  std::optional<util::Error> readError();
  // With dmu_ held: the connection to resume reading on, when nothing waits any more.
  std::shared_ptr<WebSocketConn> resumeLocked();

  util::log::LoggerPtr log_;
  mutable std::mutex lock_;
  util::Context parentCtx_;
  util::Context cancelCtx_;
  util::CancelFunc cancel_;
  util::Registration parentDone_;
  std::atomic<std::shared_ptr<WebSocketConn>> conn_;
  std::atomic<bool> closed_{false};

  // Read pump only.
  FrameAssembler assembler_;

  // State below is protected by dmu_.
  std::mutex dmu_;
  std::condition_variable dcv_;
  std::deque<Frame> pending_;
  Mode mode_ = Mode::Pull;
  FrameConsumer consumer_;
  bool delivering_ = false;
  std::shared_ptr<WebSocketConn> pausedConn_;
  std::optional<util::Error> readError_;

  std::mutex cbMu_;
  DisconnectCallback onDisconnect_;
};

}  // namespace parlo::socket
