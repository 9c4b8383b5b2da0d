/*
 * Carries length-prefixed frames over one WebSocket connection, from dial to close. A read is
 * started only once the frames of the message before it have been taken, so a slow reader holds
 * back the service instead of filling memory. Received frames wait in pending_ and leave it by a
 * blocking or asynchronous receive, or through a consumer. Dialing and closing are ordered by
 * lock_ and the receive side by dmu_; where both are needed, lock_ is taken first. User callbacks
 * for frames run with dmu_ released, so they may call back into the socket.
 */
#include "parlo/socket/frame_socket.h"

#include <fmt/format.h>

#include "parlo/util/channel.h"
#include "parlo/util/mutex.h"
#include "parlo/util/worker_pool.h"

namespace parlo::socket {

using util::Error;
using util::Result;

// The socket must be owned by a shared_ptr, because dialing, sending and closing call
// shared_from_this to keep it alive until their callbacks have run.
std::shared_ptr<FrameSocket> FrameSocket::New(util::log::LoggerPtr log, HTTPClient client,
                                              const ServiceSettings& settings) {
  return std::shared_ptr<FrameSocket>(new FrameSocket(std::move(log), std::move(client), settings));
}

FrameSocket::FrameSocket(util::log::LoggerPtr log, HTTPClient client, const ServiceSettings& settings)
    : URL(settings.WebSocketURL),
      httpHeaders{{"Origin", settings.Origin}},
      httpClient(std::move(client)),
      Header(WAConnHeader.begin(), WAConnHeader.end()),
      log_(log ? std::move(log) : util::log::Noop()) {}

// Drops the connection without calling the disconnect callback. A pending read holds the socket
// only weakly, so it does not put off this destructor.
FrameSocket::~FrameSocket() {
  if (auto c = conn_.exchange(nullptr)) c->Drop();
}

void FrameSocket::ConnectAsync(const util::Context& ctx, ConnectDone done) {
  util::Context dialCtx;
  {
    util::MutexLock lk(lock_);
    if (conn_.load() || dialing_) return done(util::fail(ErrSocketAlreadyOpen));
    parentCtx_ = ctx;
    std::tie(cancelCtx_, cancel_) = util::withCancel(ctx);
    dialCtx = cancelCtx_;
    // Covers the time when conn_ is still empty, so that a second connect is refused while the
    // first is dialing.
    dialing_ = true;
  }
  log_->Debugf("Dialing {}", URL);
  // The dial runs under the socket's own context, so a Close meanwhile cuts it short.
  WebSocketConn::Dial(dialCtx, URL, httpHeaders, httpClient, FrameMaxSize,
                      [self = shared_from_this(), ctx, done = std::move(done)](
                          Result<std::shared_ptr<WebSocketConn>> conn) { self->onDialed(ctx, std::move(conn), done); });
}

void FrameSocket::onDialed(const util::Context& ctx, Result<std::shared_ptr<WebSocketConn>> conn,
                           const ConnectDone& done) {
  util::MutexLock lk(lock_);
  dialing_ = false;
  // A dial that got through just as the socket was closed counts as cut short.
  if (conn && cancelCtx_.done()) {
    (*conn)->Drop();
    conn = util::fail(*cancelCtx_.err());
  }
  if (!conn) {
    cancel_();
    lk.unlock();
    return done(util::fail(Error::wrap(ErrDialFailed, conn.error())));
  }
  std::shared_ptr<WebSocketConn> c = *conn;
  // Stored before done is called, so the caller can send from within its callback.
  conn_.store(c);
  // Ending the caller's context ends the connection, as the read pump reads under it.
  std::weak_ptr<WebSocketConn> weak = c;
  parentDone_ = ctx.onDone([weak] {
    if (auto cc = weak.lock()) cc->Drop();
  });
  // Released before done runs, as done may call Close, which takes lock_ itself.
  lk.unlock();
  log_->Debugf("Frame websocket read pump starting {}", fmt::ptr(this));
  readNext(c);
  done(util::ok());
}

// Blocks the calling thread until the dial is answered. The channel has room for one result, so
// the callback never has to wait for this thread.
Result<void> FrameSocket::Connect(const util::Context& ctx) {
  util::Channel<Result<void>> dialed(1);
  ConnectAsync(ctx, [dialed](Result<void> r) mutable { dialed.trySend(std::move(r)); });
  return *dialed.receive();
}

// Starts a single read. The next one follows only from onRead or from whoever empties pending_,
// which keeps calls to the assembler one at a time and messages in order.
void FrameSocket::readNext(const std::shared_ptr<WebSocketConn>& conn) {
  std::weak_ptr<FrameSocket> weak = weak_from_this();
  conn->AsyncRead([weak, conn](Result<WebSocketConn::Message> r) {
    if (auto self = weak.lock()) self->onRead(conn, std::move(r));
  });
}

void FrameSocket::onRead(const std::shared_ptr<WebSocketConn>& conn, Result<WebSocketConn::Message> r) {
  if (!r) {
    if (!closed_.load() && !parentCtx_.done()) log_->Errorf("Error reading from websocket: {}", r.error().message());
    {
      // Kept for a reader still waiting for a frame: why there will be none.
      util::MutexLock lk(dmu_);
      // The first error is kept and is set before Close wakes the waiting readers, so they can
      // report the cause.
      if (!readError_) readError_ = r.error();
    }
    log_->Debugf("Frame websocket read pump exiting {}", fmt::ptr(this));
    // A close of our own already ran; any other end is the server's or the network's.
    util::spawn([self = shared_from_this()] { self->Close(0); });
    return;
  }
  if (r->type != WebSocketConn::MessageType::Binary) {
    log_->Warnf("Got unexpected websocket message type {}", static_cast<int>(r->type));
    readNext(conn);
    return;
  }
  std::vector<Frame> frames;
  if (assembler_.Feed(std::move(r->data), frames)) {
    log_->Warnf("Received partial header (report if this happens often)");
  }
  util::MutexLock lk(dmu_);
  // A message that completes no frame leaves nothing for a reader to take, so reading has to go on
  // from here or it would stop for good.
  if (mode_ == Mode::Discard || frames.empty()) {
    lk.unlock();
    readNext(conn);
    return;
  }
  size_t bytes = 0;
  for (auto& f : frames) {
    bytes += f.size;
    pending_.push_back(std::move(f));
  }
  // Marks a read as owed. Whoever takes the last pending frame gets the connection from
  // resumeLocked and starts that read.
  pausedConn_ = conn;
  if (mode_ == Mode::Push) {
    if (!delivering_) {
      delivering_ = true;
      // Small frames (acks, receipts, most messages) are decrypted and decoded right here:
      // handing each to the pool cost a thread wake-up per frame, more than the work itself.
      // Reading stays paused until they are handled, so their order holds either way.
      if (pending_.size() == frames.size() && bytes <= kInlineDeliveryBytes) {
        // deliverLoop takes dmu_ itself.
        lk.unlock();
        deliverLoop();
        return;
      }
      util::spawn([self = shared_from_this()] { self->deliverLoop(); });
    }
  } else if (receiver_) {
    // The receiver is taken out before it is called, so it can ask for the next frame from inside
    // its own call. If the message held three frames, this one gets the first, and reading resumes
    // only after the third is taken.
    FrameDone receiver = std::exchange(receiver_, nullptr);
    auto [f, resume] = takeFrameLocked();
    lk.unlock();
    receiver(std::move(f));
    if (resume) readNext(resume);
  } else {
    dcv_.notify_all();
  }
}

// Hands out the paused connection at most once per pause, and only when pending_ is empty. The
// caller must release dmu_ and then call readNext on it.
std::shared_ptr<WebSocketConn> FrameSocket::resumeLocked() {
  if (!pending_.empty()) return nullptr;
  return std::exchange(pausedConn_, nullptr);
}

std::pair<Frame, std::shared_ptr<WebSocketConn>> FrameSocket::takeFrameLocked() {
  Frame f = std::move(pending_.front());
  pending_.pop_front();
  return {std::move(f), resumeLocked()};
}

Error FrameSocket::noFrameLocked() const {
  if (readError_) return Error::wrap(ErrSocketClosed, *readError_);
  return ErrSocketClosed;
}

// Returns the failure call for a receiver that can no longer get a frame, or null if there is none
// or it may still be served. It is returned instead of run because the caller holds dmu_ and must
// unlock first.
std::function<void()> FrameSocket::abandonedReceiverLocked() {
  if (!receiver_ || (!closed_.load() && mode_ == Mode::Pull)) return nullptr;
  return [done = std::exchange(receiver_, nullptr), why = noFrameLocked()] { done(util::fail(why)); };
}

// Feeds the consumer one frame at a time until pending_ is empty or the mode changes, then
// restarts reading. delivering_ keeps a second loop from starting, which would break the frame
// order.
void FrameSocket::deliverLoop() {
  for (;;) {
    util::MutexLock lk(dmu_);
    if (mode_ != Mode::Push || pending_.empty()) {
      delivering_ = false;
      auto resume = resumeLocked();
      lk.unlock();
      if (resume) readNext(resume);
      return;
    }
    Frame f = std::move(pending_.front());
    pending_.pop_front();
    // Copied because DiscardFrames may clear consumer_ during the call. A frame already taken here
    // still reaches the consumer after a discard.
    FrameConsumer consumer = consumer_;
    lk.unlock();
    consumer(std::move(f));
  }
}

Result<Frame> FrameSocket::ReceiveFrame(std::chrono::milliseconds timeout) {
  util::MutexLock lk(dmu_);
  const bool got = dcv_.wait_for(
      lk, timeout, [&]() REQUIRES(dmu_) { return !pending_.empty() || closed_.load() || mode_ != Mode::Pull; });
  // Buffered frames come before the closed state, so those received ahead of a close can still be
  // read.
  if (!pending_.empty() && mode_ == Mode::Pull) {
    auto [f, resume] = takeFrameLocked();
    lk.unlock();
    if (resume) readNext(resume);
    return std::move(f);
  }
  if (!got) return util::fail(util::ErrTimeout);
  return util::fail(noFrameLocked());
}

void FrameSocket::ReceiveFrameAsync(FrameDone done) {
  util::MutexLock lk(dmu_);
  if (!pending_.empty() && mode_ == Mode::Pull) {
    auto [f, resume] = takeFrameLocked();
    lk.unlock();
    done(std::move(f));
    if (resume) readNext(resume);
    return;
  }
  if (closed_.load() || mode_ != Mode::Pull) {
    const Error why = noFrameLocked();
    lk.unlock();
    return done(util::fail(why));
  }
  // There is one slot for a waiting receiver, so ask again only after this one has been answered.
  receiver_ = std::move(done);
}

void FrameSocket::ConsumeFrames(FrameConsumer consumer) {
  util::MutexLock lk(dmu_);
  // Discarding is final: no consumer can be installed after it.
  if (mode_ == Mode::Discard) return;
  mode_ = Mode::Push;
  consumer_ = std::move(consumer);
  dcv_.notify_all();
  if (!pending_.empty() && !delivering_) {
    delivering_ = true;
    util::spawn([self = shared_from_this()] { self->deliverLoop(); });
  }
  // A receiver still waiting from pull mode would get nothing once frames go to the consumer, so
  // it is failed.
  auto abandoned = abandonedReceiverLocked();
  lk.unlock();
  if (abandoned) abandoned();
}

void FrameSocket::DiscardFrames() {
  util::MutexLock lk(dmu_);
  mode_ = Mode::Discard;
  consumer_ = nullptr;
  pending_.clear();
  dcv_.notify_all();
  // A running deliverLoop restarts reading itself when its current consumer call returns; doing it
  // here would start a read while that frame is still being handled.
  auto resume = delivering_ ? nullptr : resumeLocked();
  auto abandoned = abandonedReceiverLocked();
  lk.unlock();
  if (abandoned) abandoned();
  if (resume) readNext(resume);
}

// The view is read only while this call runs, as the frame is encoded before it returns; the bytes
// need not outlive the call.
void FrameSocket::SendFrameAsync(util::ByteView data, SendDone done) {
  SendFrameAsync(
      data.size(),
      [data](util::MutableByteView out) {
        std::copy(data.begin(), data.end(), out.begin());
        return util::ok();
      },
      [self = shared_from_this(), done = std::move(done)](Result<void> r) {
        if (r) return done(util::ok());
        // A write cut short because a failed read ended the connection failed for that reason.
        if (auto why = self->readError()) return done(util::fail(Error::wrap(ErrSocketClosed, *why)));
        done(std::move(r));
      });
}

Result<void> FrameSocket::SendFrame(util::ByteView data) {
  util::Channel<Result<void>> done(1);
  SendFrameAsync(data, [done](Result<void> r) mutable { done.trySend(std::move(r)); });
  auto r = done.receive();
  return r ? *r : Result<void>(util::fail(ErrSocketClosed));
}

std::optional<Error> FrameSocket::readError() {
  util::MutexLock lk(dmu_);
  return readError_;
}

void FrameSocket::SendFrameAsync(size_t bodySize, const FillBody& fill, SendDone done) {
  auto conn = conn_.load();
  if (!conn) return done(util::fail(ErrSocketClosed));
  // Checked before the header is taken, so an oversized first frame leaves it for the next one.
  if (bodySize >= FrameMaxSize) {
    return done(util::fail(FrameTooLargeError(bodySize)));
  }
  // The connection header goes out once, ahead of the first frame: a first body of 5 bytes makes a
  // message of 4 + 3 + 5 = 12 bytes, and the same body later makes 8.
  util::Bytes header = std::move(Header);
  Header.clear();
  auto frame = EncodeFrame(header, bodySize, fill);
  if (!frame) return done(util::fail(frame.error()));
  conn->AsyncWrite(std::move(*frame), std::move(done));
}

void FrameSocket::Close(int code) {
  util::MutexLock lk(lock_);
  // The exchange lets a single caller do the closing; later calls find null and return.
  auto conn = conn_.exchange(nullptr);
  if (!conn) {
    // Only cancels the dial. onDialed then clears dialing_ and answers the connect with a failure,
    // and no disconnect is reported.
    if (dialing_) cancel_();
    return;
  }
  closed_.store(true);
  if (code <= 0) {
    conn->Drop();
  } else {
    conn->Close(code, [log = log_](Result<void> r) {
      if (!r) log->Warnf("Error sending close to websocket: {}", r.error().message());
    });
  }
  cancel_();
  cancel_ = {};
  parentDone_.reset();
  std::function<void()> abandoned;
  {
    // closed_ is set without dmu_, so taking it before the notify makes sure a reader has either
    // seen the flag or is already waiting; otherwise the wake-up could be lost.
    util::MutexLock dl(dmu_);
    dcv_.notify_all();
    abandoned = abandonedReceiverLocked();
  }
  DisconnectCallback cb;
  {
    util::MutexLock cl(cbMu_);
    cb = onDisconnect_;
  }
  if (cb) {
    // Spawned because lock_ is still held here and the callback may call into the socket. It gets
    // the caller's context, as the socket's own is already cancelled. Code 0 is reported as
    // remote, since the read pump closes with it when the connection fails.
    util::spawn([cb = std::move(cb), ctx = parentCtx_, remote = code == 0] { cb(ctx, remote); });
  }
  lk.unlock();
  if (abandoned) abandoned();
}

// False during a dial too, as conn_ is set only once the dial succeeds.
bool FrameSocket::IsConnected() const { return conn_.load() != nullptr; }

// The context made by the latest connect; after a close it stays available and reads as done.
util::Context FrameSocket::context() const {
  util::MutexLock lk(lock_);
  return cancelCtx_;
}

// Close copies the callback when it runs, so one set after that is not called for that close.
void FrameSocket::SetOnDisconnect(DisconnectCallback cb) {
  util::MutexLock cl(cbMu_);
  onDisconnect_ = std::move(cb);
}

}  // namespace parlo::socket
