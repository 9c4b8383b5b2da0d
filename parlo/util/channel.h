#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>

#include "parlo/util/context.h"
#include "parlo/util/error.h"
#include "parlo/util/mutex.h"
#include "parlo/util/ring_queue.h"
#include "parlo/util/thread_annotations.h"

namespace parlo::util {

inline const ErrorCode ErrChannelClosed{"channel closed"};
inline const ErrorCode ErrTimeout{"timed out"};

// A multi-producer, multi-consumer queue between tasks. A Channel is a handle: copies share
// one queue, as channels do in the code this library talks to.
//
// capacity 0 is a rendezvous: send returns once a receiver has taken the value, or once the
// channel closes with the value still queued (it succeeds then: receivers drain it).
// Channel<T>::unbounded() never makes a sender wait.
// Closing wakes every waiter; values already queued can still be received, after which
// receive reports the close.
template <class T>
class Channel {
 public:
  static constexpr size_t kUnbounded = std::numeric_limits<size_t>::max();

  explicit Channel(size_t capacity = 0) : s_(std::make_shared<Shared>(capacity)) {}
  static Channel unbounded() { return Channel(kUnbounded); }

  // Blocks while full. False when the channel was closed before the value was queued (the
  // value is dropped).
  bool send(T v) { return sendImpl(nullptr, std::move(v)).has_value(); }
  // As send, but gives up when ctx ends (with its error), and fails with ErrChannelClosed when
  // the channel was closed before the value was queued. A rendezvous send that gives up takes
  // its value back; one whose value was queued when the channel closed succeeds, as above.
  Result<void> send(const Context& ctx, T v) { return sendImpl(&ctx, std::move(v)); }
  // Never waits: false when full, closed, or (rendezvous) no receiver is waiting.
  bool trySend(T v) {
    MutexLock lk(s_->mu);
    if (s_->closed) return false;
    if (s_->capacity == 0 ? s_->waitingReceivers <= s_->queue.size() : s_->queue.size() >= s_->capacity) return false;
    s_->queue.push_back(Item{std::move(v), ++s_->pushed});
    const bool wake = s_->waitingReceivers > 0;
    lk.unlock();
    if (wake) s_->notEmpty.notify_one();
    return true;
  }

  // Blocks until a value arrives; nothing once the channel is closed and drained.
  std::optional<T> receive() {
    auto r = receiveImpl(nullptr);
    if (!r) return std::nullopt;
    return std::move(*r);
  }
  // As receive, but gives up when ctx ends (its error) or on close (ErrChannelClosed).
  Result<T> receive(const Context& ctx) { return receiveImpl(&ctx); }
  // Waits at most d of real time (ErrTimeout).
  Result<T> receiveFor(Duration d) {
    auto [ctx, cancel] = withTimeout(Context::background(), d);
    auto r = receiveImpl(&ctx);
    cancel();
    if (!r && r.error().is(ErrDeadlineExceeded)) return fail(ErrTimeout);
    return r;
  }
  std::optional<T> tryReceive() {
    MutexLock lk(s_->mu);
    if (s_->queue.empty()) return std::nullopt;
    return popLocked(lk);
  }

  // Idempotent.
  void close() {
    {
      MutexLock lk(s_->mu);
      s_->closed = true;
    }
    s_->notEmpty.notify_all();
    s_->notFull.notify_all();
  }

  bool closed() const {
    MutexLock lk(s_->mu);
    return s_->closed;
  }
  size_t size() const {
    MutexLock lk(s_->mu);
    return s_->queue.size();
  }
  size_t capacity() const { return s_->capacity; }

 private:
  struct Item {
    T value;
    uint64_t ticket;
  };
  struct Shared {
    explicit Shared(size_t cap) : capacity(cap) {}
    const size_t capacity;
    mutable Mutex mu;  // guards what follows
    CondVar notEmpty;
    CondVar notFull;  // also "your value was taken" for rendezvous senders
    RingQueue<Item> queue GUARDED_BY(mu);
    uint64_t pushed GUARDED_BY(mu) = 0;
    uint64_t popped GUARDED_BY(mu) = 0;
    size_t waitingReceivers GUARDED_BY(mu) = 0;  // inside receive, waiting or about to
    size_t waitingSenders GUARDED_BY(mu) = 0;    // blocked on notFull
    bool closed GUARDED_BY(mu) = false;
  };

  // Wakes every waiter on `cv` (the senders' or the receivers' side, whichever ctx's owner
  // waits on) when ctx ends, so each rechecks ctx.done(); the other side is not woken.
  Registration watch(const Context* ctx, CondVar& cv) {
    if (ctx == nullptr) return {};
    std::weak_ptr<Shared> weak = s_;
    return ctx->onDone([weak, &cv] {
      if (auto s = weak.lock()) {
        { MutexLock lk(s->mu); }
        cv.notify_all();
      }
    });
  }

  // Lets go of lk before waking senders, which the analysis cannot follow through a reference.
  T popLocked(MutexLock& lk) REQUIRES(s_->mu) NO_THREAD_SAFETY_ANALYSIS {
    T v = std::move(s_->queue.front().value);
    s_->queue.pop_front();
    ++s_->popped;
    const bool wake = s_->waitingSenders > 0;
    const bool rendezvous = s_->capacity == 0;
    lk.unlock();
    if (wake) {
      // A rendezvous sender waits for its own ticket, so every one of them must look.
      if (rendezvous) {
        s_->notFull.notify_all();
      } else {
        s_->notFull.notify_one();
      }
    }
    return v;
  }

  Result<void> sendImpl(const Context* ctx, T v) {
    Registration reg = watch(ctx, s_->notFull);
    MutexLock lk(s_->mu);
    const size_t slots = s_->capacity == 0 ? 1 : s_->capacity;
    auto stop = [&]() REQUIRES(s_->mu) -> std::optional<Error> {
      if (s_->closed) return Error(ErrChannelClosed);
      if (ctx && ctx->done()) return ctx->err();
      return std::nullopt;
    };
    for (;;) {
      if (auto e = stop()) {
        // Pass on a wake-up this sender may have taken from another.
        const bool pass = s_->waitingSenders > 0;
        lk.unlock();
        if (pass) s_->notFull.notify_one();
        return fail(*e);
      }
      if (s_->capacity == kUnbounded || s_->queue.size() < slots) break;
      ++s_->waitingSenders;
      s_->notFull.wait(lk);
      --s_->waitingSenders;
    }
    uint64_t ticket = ++s_->pushed;
    s_->queue.push_back(Item{std::move(v), ticket});
    const bool wake = s_->waitingReceivers > 0;
    if (s_->capacity != 0) {
      lk.unlock();
      if (wake) s_->notEmpty.notify_one();
      return {};
    }
    if (wake) s_->notEmpty.notify_one();

    // Rendezvous: wait until a receiver has taken this value.
    for (;;) {
      if (s_->popped >= ticket || s_->closed) return {};
      if (ctx && ctx->done()) {
        if (s_->queue.remove_first([ticket](const Item& i) { return i.ticket == ticket; })) return fail(*ctx->err());
        return {};  // taken meanwhile
      }
      ++s_->waitingSenders;
      s_->notFull.wait(lk);
      --s_->waitingSenders;
    }
  }

  Result<T> receiveImpl(const Context* ctx) {
    Registration reg = watch(ctx, s_->notEmpty);
    MutexLock lk(s_->mu);
    ++s_->waitingReceivers;
    for (;;) {
      if (!s_->queue.empty()) {
        --s_->waitingReceivers;
        return popLocked(lk);
      }
      std::optional<Error> e;
      if (s_->closed) {
        e = Error(ErrChannelClosed);
      } else if (ctx != nullptr && ctx->done()) {
        e = ctx->err();
      }
      if (e) {
        --s_->waitingReceivers;
        lk.unlock();
        s_->notEmpty.notify_one();
        return fail(*e);
      }
      s_->notEmpty.wait(lk);
    }
  }

  std::shared_ptr<Shared> s_;
};

}  // namespace parlo::util
