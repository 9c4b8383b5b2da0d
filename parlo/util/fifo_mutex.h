#pragma once

#include <cstddef>

#include "parlo/util/mutex.h"
#include "parlo/util/thread_annotations.h"

namespace parlo::util {

// A mutex granted in the order it was asked for: unlock hands it straight to the thread that
// has waited longest, so a thread that comes later (or the one that just let go) cannot take
// it first. A plain mutex lets whoever runs first take it, and under load a waiter woken on
// a busy machine can lose it again and again: for a lock held over a disk flush, as a
// session's is from its encryption to its commit, that is a caller waiting many flushes
// while others wait one. Costs a hand-over per contended unlock, nothing when uncontended.
//
// Meets Lockable (lock, try_lock, unlock); not recursive. Thread rules: any thread may lock;
// only the holder unlocks.
class CAPABILITY("mutex") FifoMutex {
 public:
  FifoMutex() = default;
  FifoMutex(const FifoMutex&) = delete;
  FifoMutex& operator=(const FifoMutex&) = delete;

  void lock() ACQUIRE() {
    MutexLock lk(mu_);
    if (!held_ && head_ == nullptr) {
      held_ = true;
      return;
    }
    Waiter me;
    (tail_ != nullptr ? tail_->next : head_) = &me;
    tail_ = &me;
    while (!me.granted) me.cv.wait(lk);
  }

  bool try_lock() TRY_ACQUIRE(true) {
    MutexLock lk(mu_);
    if (held_ || head_ != nullptr) return false;
    held_ = true;
    return true;
  }

  // Threads waiting for the lock now.
  size_t waiting() const {
    MutexLock lk(mu_);
    size_t n = 0;
    for (const Waiter* w = head_; w != nullptr; w = w->next) ++n;
    return n;
  }

  void unlock() RELEASE() {
    MutexLock lk(mu_);
    Waiter* next = head_;
    if (next == nullptr) {
      held_ = false;
      return;
    }
    // The lock stays held: it passes to the first waiter.
    head_ = next->next;
    if (head_ == nullptr) tail_ = nullptr;
    next->granted = true;
    // Under mu_: the waiter's record lives on its stack until it has seen the grant.
    next->cv.notify_one();
  }

 private:
  struct Waiter {
    CondVar cv;
    // Both under the FifoMutex's mu_ (which a member of the record cannot name).
    Waiter* next = nullptr;
    bool granted = false;
  };
  mutable Mutex mu_;
  bool held_ GUARDED_BY(mu_) = false;
  // The waiters, the longest waiting first.
  Waiter* head_ GUARDED_BY(mu_) = nullptr;
  Waiter* tail_ GUARDED_BY(mu_) = nullptr;
};

}  // namespace parlo::util
