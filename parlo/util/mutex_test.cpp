// The annotated locks: each excludes, shares and waits as the standard type beneath it does.
#include "parlo/util/mutex.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

namespace parlo::util {
namespace {

// A field under its lock, read by another thread through try_lock while a holder has it: the
// answer says whether the holder's lock shut that thread out.
struct Guarded {
  Mutex mu;
  int value GUARDED_BY(mu) = 0;
};

bool lockedElsewhere(Mutex& mu) {
  return std::async(std::launch::async,
                    [&] {
                      if (!mu.try_lock()) return true;
                      mu.unlock();
                      return false;
                    })
      .get();
}

TEST(MutexLockTest, HoldsTheMutexUntilItLetsGoAndAgainWhenRelocked) {
  Guarded g;
  {
    MutexLock lk(g.mu);
    g.value = 1;
    EXPECT_TRUE(lockedElsewhere(g.mu));
    lk.unlock();
    EXPECT_FALSE(lockedElsewhere(g.mu));
    lk.lock();
    EXPECT_TRUE(lockedElsewhere(g.mu));
    g.value = 2;
  }
  EXPECT_FALSE(lockedElsewhere(g.mu));
  MutexLock lk(g.mu);
  EXPECT_EQ(g.value, 2);
}

TEST(MutexLockTest, AdoptsALockTakenByTryLockAndLetsItGoAtTheEnd) {
  Guarded g;
  if (!g.mu.try_lock()) FAIL() << "nobody else holds it";
  {
    MutexLock lk(g.mu, std::adopt_lock);
    g.value = 3;
    EXPECT_TRUE(lockedElsewhere(g.mu));
  }
  EXPECT_FALSE(lockedElsewhere(g.mu));
  // A lock that is held refuses a second try from the same standard algorithms.
  std::scoped_lock both(g.mu);
  EXPECT_TRUE(lockedElsewhere(g.mu));
}

TEST(SharedMutexTest, ReadersShareWhileAWriterExcludesEveryone) {
  SharedMutex mu;
  // What another thread can take while this one holds what the case says: shared, exclusive.
  auto tries = [&] {
    auto other = [&] {
      std::pair<bool, bool> got{false, false};
      if (mu.try_lock_shared()) {
        mu.unlock_shared();
        got.first = true;
      }
      if (mu.try_lock()) {
        mu.unlock();
        got.second = true;
      }
      return got;
    };
    return std::async(std::launch::async, other).get();
  };
  struct Case {
    const char* held;
    bool otherReads;
    bool otherWrites;
  };
  for (const Case& c : {Case{"nothing", true, true}, Case{"reader", true, false}, Case{"writer", false, false}}) {
    SCOPED_TRACE(c.held);
    std::pair<bool, bool> got;
    if (std::string_view(c.held) == "reader") {
      ReaderLock lk(mu);
      got = tries();
    } else if (std::string_view(c.held) == "writer") {
      WriterLock lk(mu);
      got = tries();
    } else {
      got = tries();
    }
    EXPECT_EQ(got.first, c.otherReads);
    EXPECT_EQ(got.second, c.otherWrites);
  }
}

TEST(CondVarTest, AWaitReturnsLockedOnceThePredicateHolds) {
  Guarded g;
  CondVar cv;
  std::thread setter([&] {
    for (int i = 1; i <= 3; ++i) {
      MutexLock lk(g.mu);
      g.value = i;
      cv.notify_all();
    }
  });
  {
    MutexLock lk(g.mu);
    cv.wait(lk, [&]() REQUIRES(g.mu) { return g.value == 3; });
    EXPECT_EQ(g.value, 3);
    // Still held: the other thread cannot take it.
    EXPECT_TRUE(lockedElsewhere(g.mu));
  }
  setter.join();
}

TEST(CondVarTest, TimedWaitsSayWhetherThePredicateHeld) {
  Guarded g;
  CondVar cv;
  MutexLock lk(g.mu);
  auto isSet = [&]() REQUIRES(g.mu) { return g.value == 1; };
  // Nobody sets it: the waits give up, holding the lock again.
  EXPECT_FALSE(cv.wait_for(lk, std::chrono::milliseconds(1), isSet));
  EXPECT_FALSE(cv.wait_until(lk, std::chrono::steady_clock::now() + std::chrono::milliseconds(1), isSet));
  EXPECT_TRUE(lockedElsewhere(g.mu));
  // Set already: true at once, whatever the time left.
  g.value = 1;
  EXPECT_TRUE(cv.wait_for(lk, std::chrono::hours(1), isSet));
  EXPECT_TRUE(cv.wait_until(lk, std::chrono::steady_clock::now(), isSet));

  // Woken by another thread that sets it under the lock.
  g.value = 0;
  std::thread setter([&] {
    MutexLock other(g.mu);
    g.value = 1;
    cv.notify_one();
  });
  EXPECT_TRUE(cv.wait_for(lk, std::chrono::hours(1), isSet));
  lk.unlock();
  setter.join();
}

}  // namespace
}  // namespace parlo::util
