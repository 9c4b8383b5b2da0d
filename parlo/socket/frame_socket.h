#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "parlo/socket/frame.h"
#include "parlo/socket/service_settings.h"
#include "parlo/socket/websocket.h"
#include "parlo/util/context.h"
#include "parlo/util/log/log.h"
#include "parlo/util/mutex.h"
#include "parlo/util/ring_queue.h"
#include "parlo/util/thread_annotations.h"

namespace parlo::socket {

inline const util::ErrorCode ErrSocketClosed{"frame socket is closed"};
inline const util::ErrorCode ErrSocketAlreadyOpen{"frame socket is already open"};
inline const util::ErrorCode ErrDialFailed{"failed to dial whatsapp web websocket"};

// The connection's framed WebSocket: the 4-byte connection header in front of the first frame
// sent, 3-byte big-endian frame lengths, frames split and joined across WebSocket messages. It
// knows nothing of what the frames hold.
//
// Received frames wait in order until taken: by ReceiveFrameAsync (the handshake) or
// ReceiveFrame, or by the consumer given to ConsumeFrames (the Noise socket), which runs one
// frame at a time: on the I/O thread that read them when the message's frames are small (so
// the consumer must not block), on the worker pool otherwise. While frames wait, the socket
// reads no further message
// (backpressure). After DiscardFrames, frames are dropped and reading goes on, so a stopped
// consumer never stalls the reader. No thread is held per connection: reads and writes run on
// the shared I/O runtime.
class FrameSocket : public std::enable_shared_from_this<FrameSocket> {
 public:
  using DisconnectCallback = std::function<void(const util::Context&, bool remote)>;
  using FrameConsumer = std::function<void(Frame)>;
  using SendDone = std::function<void(util::Result<void>)>;
  using ConnectDone = std::function<void(util::Result<void>)>;
  using FrameDone = std::function<void(util::Result<Frame>)>;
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

  // Dials and starts reading; done gets the dial's result, on an I/O thread or, when the dial
  // fails at once, on the caller's. Cancelling ctx later drops the connection (reported as
  // remote); a Close during the dial cuts it short, a failed dial (ErrDialFailed).
  void ConnectAsync(const util::Context& ctx, ConnectDone done);
  // ConnectAsync, waiting for the dial; call it from a task, not an I/O thread.
  util::Result<void> Connect(const util::Context& ctx);
  // Queues one frame, copied before the call returns; done gets the write's result, on an I/O
  // thread or the caller's. A write cut off by a failed read reports ErrSocketClosed wrapping it.
  void SendFrameAsync(util::ByteView data, SendDone done);
  // SendFrameAsync, waiting for the write (from a task, not an I/O thread). Callers must not
  // send concurrently.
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
  // The next frame without waiting for it: done runs once, with the frame or with what
  // ReceiveFrame would fail with but the time-out, on the I/O thread that read the frame, on
  // the one that closed the socket or on the caller's. done must be quick. One receive at a
  // time; the caller times it out by closing the socket.
  void ReceiveFrameAsync(FrameDone done);
  // From now on every frame (waiting ones first) goes to consumer, one at a time, in order.
  // consumer must not block: it may run on an I/O thread.
  void ConsumeFrames(FrameConsumer consumer);
  // A message whose frames hold at most this many bytes is handed to the consumer on the I/O
  // thread that read it.
  static constexpr size_t kInlineDeliveryBytes = 32 * 1024;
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
  std::shared_ptr<WebSocketConn> resumeLocked() REQUIRES(dmu_);
  void onDialed(const util::Context& ctx, util::Result<std::shared_ptr<WebSocketConn>> conn, const ConnectDone& done);
  // With dmu_ held and a frame waiting: takes it, and the connection to resume reading on.
  std::pair<Frame, std::shared_ptr<WebSocketConn>> takeFrameLocked() REQUIRES(dmu_);
  // With dmu_ held: why a receive gets no frame, once the socket closed or stopped pulling.
  util::Error noFrameLocked() const REQUIRES(dmu_);
  // With dmu_ held: the failure of the waiting ReceiveFrameAsync, to call without the lock,
  // when no frame is coming to it any more.
  std::function<void()> abandonedReceiverLocked() REQUIRES(dmu_);

  util::log::LoggerPtr log_;
  mutable util::Mutex lock_;
  util::Context parentCtx_;
  util::Context cancelCtx_ GUARDED_BY(lock_);
  util::CancelFunc cancel_ GUARDED_BY(lock_);
  util::Registration parentDone_ GUARDED_BY(lock_);
  std::atomic<std::shared_ptr<WebSocketConn>> conn_;
  std::atomic<bool> closed_{false};
  // A dial is under way (guarded by lock_): Close then ends it.
  bool dialing_ GUARDED_BY(lock_) = false;

  // Read pump only.
  FrameAssembler assembler_;

  // State below is protected by dmu_.
  util::Mutex dmu_;
  util::CondVar dcv_;
  util::RingQueue<Frame> pending_ GUARDED_BY(dmu_);
  Mode mode_ GUARDED_BY(dmu_) = Mode::Pull;
  FrameConsumer consumer_ GUARDED_BY(dmu_);
  bool delivering_ GUARDED_BY(dmu_) = false;
  std::shared_ptr<WebSocketConn> pausedConn_ GUARDED_BY(dmu_);
  std::optional<util::Error> readError_ GUARDED_BY(dmu_);
  FrameDone receiver_ GUARDED_BY(dmu_);

  util::Mutex cbMu_;
  DisconnectCallback onDisconnect_ GUARDED_BY(cbMu_);
};

}  // namespace parlo::socket
