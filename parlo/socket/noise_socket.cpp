#include "parlo/socket/noise_socket.h"

#include "parlo/util/channel.h"
#include "parlo/util/mutex.h"

namespace parlo::socket {

using util::Error;
using util::Result;

NoiseSocket::NoiseSocket(std::shared_ptr<FrameSocket> fs, NoiseCipher writeKey, NoiseCipher readKey,
                         FrameHandler onFrame)
    : fs_(std::move(fs)), onFrame_(std::move(onFrame)), writeKey_(std::move(writeKey)), readKey_(std::move(readKey)) {}

std::shared_ptr<NoiseSocket> NoiseSocket::New(const util::Context& ctx, std::shared_ptr<FrameSocket> fs,
                                              NoiseCipher writeKey, NoiseCipher readKey, FrameHandler onFrame,
                                              DisconnectHandler onDisconnect) {
  std::shared_ptr<NoiseSocket> ns(new NoiseSocket(fs, std::move(writeKey), std::move(readKey), std::move(onFrame)));
  std::weak_ptr<NoiseSocket> weak = ns;
  fs->SetOnDisconnect([weak, onDisconnect = std::move(onDisconnect)](const util::Context& c, bool remote) {
    if (auto s = weak.lock(); s && onDisconnect) onDisconnect(c, s, remote);
  });
  fs->ConsumeFrames([weak, ctx](Frame f) {
    if (auto s = weak.lock()) s->receive(ctx, std::move(f));
  });
  // The consumer ends with its context; the reader then goes on without it.
  std::weak_ptr<FrameSocket> weakFs = fs;
  ns->ctxDone_ = ctx.onDone([weakFs] {
    if (auto f = weakFs.lock()) f->DiscardFrames();
  });
  return ns;
}

NoiseSocket::~NoiseSocket() {
  ctxDone_.reset();
  fs_->DiscardFrames();
}

void NoiseSocket::receive(const util::Context& ctx, Frame frame) {
  if (destroyed_.load() || ctx.done()) return;
  auto plain = readKey_.OpenNext(frame.view());
  if (!plain) {
    if (plain.error().is(ErrNonceExhausted)) {
      fs_->logger()->Errorf("Closing connection: {}", plain.error().message());
      fs_->Close(0);
      return;
    }
    fs_->logger()->Warnf("Failed to decrypt frame: {}", plain.error().message());
    return;
  }
  onFrame_(ctx, *plain);
}

Result<void> NoiseSocket::queueLocked(const util::Context& ctx, util::ByteView plaintext, FrameSocket::SendDone done) {
  if (ctx.done()) return util::fail(*ctx.err());
  if (writeKey_.exhausted()) {
    fs_->Close(0);
    return util::fail(ErrNonceExhausted);
  }
  if (!fs_->IsConnected()) {
    // The nonce is spent as a sent frame would spend it. Skip fails only on an exhausted key,
    // refused just above.
    (void)writeKey_.Skip();
    return util::fail(ErrSocketClosed);
  }
  fs_->SendFrameAsync(
      plaintext.size() + util::gcmutil::kTagSize,
      // Filled before SendFrameAsync returns, so still under writeLock_.
      [&](util::MutableByteView out) REQUIRES(writeLock_) { return writeKey_.SealNext(plaintext, out); },
      std::move(done));
  return util::ok();
}

Result<void> NoiseSocket::SendFrame(const util::Context& ctx, util::ByteView plaintext) {
  util::Channel<Result<void>> done(1);
  {
    util::MutexLock lk(writeLock_);
    if (auto r = queueLocked(ctx, plaintext, [done](Result<void> r) mutable { done.trySend(std::move(r)); }); !r)
      return r;
  }
  // Outside the lock: the frame is already queued in its nonce's turn, so a sender that
  // stops waiting cannot let a later frame overtake it.
  auto r = done.receive(ctx);
  if (!r) return util::fail(r.error());
  return *r;
}

void NoiseSocket::QueueFrame(const util::Context& ctx, util::ByteView plaintext,
                             std::function<void(Result<void>)> done) {
  if (!done) done = [](Result<void>) {};
  Result<void> refused = util::ok();
  {
    util::MutexLock lk(writeLock_);
    refused = queueLocked(ctx, plaintext, done);
  }
  // Outside the lock, as the write's own completion would be.
  if (!refused) done(std::move(refused));
}

void NoiseSocket::Stop(bool disconnect, bool allowOnDisconnect) {
  if (destroyed_.exchange(true)) return;
  fs_->DiscardFrames();
  if (!allowOnDisconnect) fs_->SetOnDisconnect(nullptr);
  if (disconnect) fs_->Close(1000);
}

bool NoiseSocket::IsConnected() const { return fs_->IsConnected(); }

void NoiseSocket::setCountersForTesting(uint64_t write, uint64_t read) {
  util::MutexLock lk(writeLock_);
  writeKey_.setCounterForTesting(write);
  readKey_.setCounterForTesting(read);
}

}  // namespace parlo::socket
