#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <shared_mutex>

#include "parlo/util/thread_annotations.h"

namespace parlo::util {

// The standard mutexes with the capability attributes clang's `-Wthread-safety` reads (the
// standard library's carry none), so that a field marked GUARDED_BY(mu_) is checked to be
// touched only under mu_. They cost what the standard types cost: each holds one and forwards
// to it. Not copyable or movable, like those.
//
// Thread rules: those of std::mutex and std::shared_mutex. The scoped locks belong to the
// thread that made them, like std::unique_lock.

class CondVar;
class MutexLock;

// An exclusive lock over std::mutex. lock/unlock/try_lock make it a standard Lockable, so the
// standard algorithms (std::scoped_lock over two) still take it.
class CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock() ACQUIRE() { mu_.lock(); }
  void unlock() RELEASE() { mu_.unlock(); }
  bool try_lock() TRY_ACQUIRE(true) { return mu_.try_lock(); }

  // Tells the analysis the calling thread holds this lock where it cannot see that (a callback
  // that only ever runs under it). Checks nothing at run time.
  void assertHeld() const ASSERT_CAPABILITY(this) {}

 private:
  friend class MutexLock;
  std::mutex mu_;
};

// A reader-writer lock over std::shared_mutex.
class CAPABILITY("shared mutex") SharedMutex {
 public:
  SharedMutex() = default;
  SharedMutex(const SharedMutex&) = delete;
  SharedMutex& operator=(const SharedMutex&) = delete;

  void lock() ACQUIRE() { mu_.lock(); }
  void unlock() RELEASE() { mu_.unlock(); }
  bool try_lock() TRY_ACQUIRE(true) { return mu_.try_lock(); }
  void lock_shared() ACQUIRE_SHARED() { mu_.lock_shared(); }
  void unlock_shared() RELEASE_SHARED() { mu_.unlock_shared(); }
  bool try_lock_shared() TRY_ACQUIRE_SHARED(true) { return mu_.try_lock_shared(); }

  void assertHeld() const ASSERT_CAPABILITY(this) {}
  void assertReaderHeld() const ASSERT_SHARED_CAPABILITY(this) {}

 private:
  std::shared_mutex mu_;
};

// Holds a Mutex for its scope, like std::unique_lock: it can let go early (unlock) and take it
// again (lock), and a CondVar waits with it. Made with std::adopt_lock it takes over a lock the
// thread already holds (after a successful try_lock).
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mu) ACQUIRE(mu) : lock_(mu.mu_) {}
  MutexLock(Mutex& mu, std::adopt_lock_t) REQUIRES(mu) : lock_(mu.mu_, std::adopt_lock) {}
  ~MutexLock() RELEASE() {}
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  // Only while held, and lock only after unlock (the analysis checks both where it can see).
  void unlock() RELEASE() { lock_.unlock(); }
  void lock() ACQUIRE() { lock_.lock(); }

 private:
  friend class CondVar;
  std::unique_lock<std::mutex> lock_;
};

// Holds a SharedMutex exclusively for its scope.
class SCOPED_CAPABILITY WriterLock {
 public:
  explicit WriterLock(SharedMutex& mu) ACQUIRE(mu) : mu_(mu) { mu_.lock(); }
  ~WriterLock() RELEASE() { mu_.unlock(); }
  WriterLock(const WriterLock&) = delete;
  WriterLock& operator=(const WriterLock&) = delete;

 private:
  SharedMutex& mu_;
};

// Holds a SharedMutex shared for its scope.
class SCOPED_CAPABILITY ReaderLock {
 public:
  explicit ReaderLock(SharedMutex& mu) ACQUIRE_SHARED(mu) : mu_(mu) { mu_.lock_shared(); }
  ~ReaderLock() RELEASE() { mu_.unlock_shared(); }
  ReaderLock(const ReaderLock&) = delete;
  ReaderLock& operator=(const ReaderLock&) = delete;

 private:
  SharedMutex& mu_;
};

// A condition variable that waits with a MutexLock: std::condition_variable underneath (not
// the slower std::condition_variable_any), on the std::unique_lock the MutexLock holds. The
// lock is held again whenever a wait returns, as with the standard one.
//
// A predicate runs with the lock held, but the analysis reads a lambda as a function of its
// own: one that reads guarded fields says so with REQUIRES(mu_) after its parameter list.
class CondVar {
 public:
  CondVar() = default;
  CondVar(const CondVar&) = delete;
  CondVar& operator=(const CondVar&) = delete;

  void notify_one() noexcept { cv_.notify_one(); }
  void notify_all() noexcept { cv_.notify_all(); }

  void wait(MutexLock& lock) { cv_.wait(lock.lock_); }
  template <class Predicate>
  void wait(MutexLock& lock, Predicate pred) NO_THREAD_SAFETY_ANALYSIS {  // pred runs locked
    cv_.wait(lock.lock_, std::move(pred));
  }

  template <class Rep, class Period>
  std::cv_status wait_for(MutexLock& lock, const std::chrono::duration<Rep, Period>& rel) {
    return cv_.wait_for(lock.lock_, rel);
  }
  template <class Rep, class Period, class Predicate>
  bool wait_for(MutexLock& lock, const std::chrono::duration<Rep, Period>& rel,
                Predicate pred) NO_THREAD_SAFETY_ANALYSIS {  // pred runs locked
    return cv_.wait_for(lock.lock_, rel, std::move(pred));
  }

  template <class Clock, class Duration>
  std::cv_status wait_until(MutexLock& lock, const std::chrono::time_point<Clock, Duration>& at) {
    return cv_.wait_until(lock.lock_, at);
  }
  template <class Clock, class Duration, class Predicate>
  bool wait_until(MutexLock& lock, const std::chrono::time_point<Clock, Duration>& at,
                  Predicate pred) NO_THREAD_SAFETY_ANALYSIS {  // pred runs locked
    return cv_.wait_until(lock.lock_, at, std::move(pred));
  }

 private:
  std::condition_variable cv_;
};

}  // namespace parlo::util
