#include "parlo/util/worker_pool.h"
#include "testing/eventually.h"

using meridian::testing::eventually;

#include <atomic>
#include <functional>
#include <latch>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <sched.h>

#include <gtest/gtest.h>

namespace parlo::util {
namespace {

using namespace std::chrono_literals;

TEST(WorkerPool, BlockingJobsDoNotStarveEachOther) {
  // Every job waits until all of them are running: a fixed-size pool would deadlock here.
  constexpr int kJobs = 64;
  WorkerPool pool;
  std::latch allRunning(kJobs);
  std::latch finished(kJobs);
  for (int i = 0; i < kJobs; ++i) {
    ASSERT_TRUE(pool.spawn([&] {
      allRunning.arrive_and_wait();
      finished.count_down();
    }));
  }
  finished.wait();
  EXPECT_GE(pool.threadCount(), size_t(kJobs));
}

TEST(WorkerPool, IdleThreadsAreReused) {
  WorkerPool pool;
  for (int i = 0; i < 200; ++i) {
    // Spawn only once the last job's thread is back to idle: that thread must take the job.
    while (pool.idleCount() != pool.threadCount()) std::this_thread::yield();
    std::latch done(1);
    pool.spawn([&] { done.count_down(); });
    done.wait();
  }
  EXPECT_EQ(pool.threadCount(), size_t(1));
}

TEST(WorkerPool, ABurstOfShortJobsStaysOnTheCoreThreads) {
  WorkerPool pool({.minThreads = 0, .coreThreads = 2, .starvationInterval = std::chrono::milliseconds(50)});
  constexpr int kJobs = 20000;
  std::latch done(kJobs);
  for (int i = 0; i < kJobs; ++i) pool.spawn([&] { done.count_down(); });
  done.wait();
  // Jobs kept moving, so the supervisor had no reason to add threads (a stalled interval
  // on a loaded machine may add a few).
  EXPECT_LE(pool.threadCount(), size_t(6));
}

TEST(WorkerPool, CeilingQueuesInsteadOfGrowing) {
  WorkerPool pool({.minThreads = 0, .maxThreads = 2, .idleTimeout = 30s});
  std::atomic<int> running{0}, peak{0}, done{0};
  for (int i = 0; i < 20; ++i) {
    pool.spawn([&] {
      int now = ++running;
      int p = peak.load();
      while (now > p && !peak.compare_exchange_weak(p, now)) {
      }
      std::this_thread::sleep_for(2ms);
      --running;
      ++done;
    });
  }
  pool.shutdown();
  EXPECT_EQ(done.load(), 20);
  EXPECT_LE(peak.load(), 2);
}

TEST(WorkerPool, IdleThreadsRetire) {
  WorkerPool pool({.minThreads = 1, .maxThreads = 64, .idleTimeout = 20ms});
  std::latch started(8);
  std::latch release(1);
  for (int i = 0; i < 8; ++i) {
    pool.spawn([&] {
      started.count_down();
      release.wait();
    });
  }
  started.wait();
  EXPECT_GE(pool.threadCount(), size_t(8));
  release.count_down();
  eventually([&] { return pool.threadCount() <= 1; }, std::chrono::milliseconds(2500));
  EXPECT_EQ(pool.threadCount(), size_t(1));
}

// A trickle of short jobs, each arriving well inside the idle time-out of every thread, is
// served by the thread that went idle last: the threads a burst added still retire instead
// of each being kept alive by its turn at the work.
TEST(WorkerPool, ATrickleOfJobsLetsTheThreadsOfABurstRetire) {
  WorkerPool pool({.minThreads = 0, .maxThreads = 64, .idleTimeout = 300ms});
  std::latch started(8);
  std::latch release(1);
  for (int i = 0; i < 8; ++i) {
    pool.spawn([&] {
      started.count_down();
      release.wait();
    });
  }
  started.wait();
  ASSERT_GE(pool.threadCount(), size_t(8));
  release.count_down();
  std::atomic<int> ran{0};
  // 1.5 s of a job every 10 ms: with the work spread round the threads, each would get one
  // every 80 ms and none would ever reach 300 ms idle.
  for (int i = 0; i < 150; ++i) {
    pool.spawn([&] { ++ran; });
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_LE(pool.threadCount(), size_t(3));
  pool.shutdown();
  EXPECT_EQ(ran.load(), 150);
}

// The end of a burst is told once its threads retire, once per burst however many retire,
// outside the pool's lock (the call asks the pool its size, which would deadlock under it);
// threads that end with a shutdown tell nothing.
TEST(WorkerPool, TheEndOfABurstIsToldOnceItsThreadsRetire) {
  std::atomic<int> calls{0};
  WorkerPool* pool = nullptr;
  WorkerPool p({.minThreads = 1, .maxThreads = 64, .idleTimeout = 400ms, .afterShrinking = [&] {
                  (void)pool->threadCount();
                  ++calls;
                }});
  pool = &p;
  // Eight jobs that hold their threads until released; calls told before the release. The
  // latches are shared with the jobs, which may still be leaving them when this returns.
  auto burst = [&] {
    auto started = std::make_shared<std::latch>(8);
    auto release = std::make_shared<std::latch>(1);
    for (int i = 0; i < 8; ++i) {
      p.spawn([started, release] {
        started->count_down();
        release->wait();
      });
    }
    started->wait();
    const int before = calls.load();
    release->count_down();
    return before;
  };
  for (int round = 1; round <= 2; ++round) {
    EXPECT_EQ(burst(), round - 1);
    eventually([&] { return p.threadCount() <= 1 && calls.load() >= round; }, std::chrono::milliseconds(5000));
    EXPECT_EQ(calls.load(), round);
  }
  (void)burst();
  p.shutdown();
  EXPECT_EQ(calls.load(), 2);
}

// Threads whose last jobs end a little apart retire a little apart: the end of the burst is
// told once the last of them has gone, not while the others are still there.
TEST(WorkerPool, TheEndOfABurstIsToldAfterItsLastThreadRetires) {
  std::mutex mu;
  std::vector<size_t> seen;
  WorkerPool* pool = nullptr;
  WorkerPool p({.minThreads = 1, .maxThreads = 64, .idleTimeout = 400ms, .afterShrinking = [&] {
                  const size_t n = pool->threadCount();
                  std::lock_guard l(mu);
                  seen.push_back(n);
                }});
  pool = &p;
  constexpr int kJobs = 6;
  auto started = std::make_shared<std::latch>(kJobs);
  std::vector<std::shared_ptr<std::latch>> release;
  for (int i = 0; i < kJobs; ++i) {
    release.push_back(std::make_shared<std::latch>(1));
    p.spawn([started, r = release.back()] {
      started->count_down();
      r->wait();
    });
  }
  started->wait();
  for (auto& r : release) {
    r->count_down();
    std::this_thread::sleep_for(50ms);
  }
  eventually(
      [&] {
        std::lock_guard l(mu);
        return !seen.empty() && seen.back() <= 1;
      },
      std::chrono::milliseconds(5000));
  p.shutdown();
  std::lock_guard l(mu);
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back(), 1u);
}

TEST(WorkerPool, EscapedExceptionIsReportedAndThePoolGoesOn) {
  std::mutex mu;
  std::string reported;
  WorkerPool::setPanicHandler([&](std::string_view what) {
    std::lock_guard lk(mu);
    reported = what;
  });
  WorkerPool pool({.minThreads = 1, .maxThreads = 1, .idleTimeout = 30s});
  pool.spawn([] { throw std::runtime_error("handler blew up"); });
  std::latch after(1);
  pool.spawn([&] { after.count_down(); });
  after.wait();
  pool.shutdown();
  WorkerPool::setPanicHandler(nullptr);
  EXPECT_EQ(reported, "handler blew up");
}

// Keeps its thread on a processor for a while, as work that computes does.
void computeFor(std::chrono::milliseconds length) {
  const auto end = std::chrono::steady_clock::now() + length;
  while (std::chrono::steady_clock::now() < end) {
  }
}

TEST(WorkerPool, JobsBusyOnEveryCoreStartNoThreadsForTheQueue) {
  WorkerPool pool({.coreThreads = 2, .starvationInterval = 1ms});
  constexpr int kQueued = 8;
  std::latch done(2 + kQueued);
  for (int i = 0; i < 2; ++i) {
    pool.spawn([&] {
      computeFor(150ms);
      done.count_down();
    });
  }
  for (int i = 0; i < kQueued; ++i) pool.spawn([&] { done.count_down(); });
  done.wait();
  // More threads would only have shared the same two processors' worth of work.
  EXPECT_EQ(pool.threadCount(), size_t(2));
}

// A lock that a job on a pool holds while it does something, and jobs that wait for it in a
// WaitForRunningWork. Each job counts done down as it ends.
struct HeldLock {
  std::mutex mu;
  // Returns once the holder has the lock.
  void holdOn(WorkerPool& pool, std::latch& done, std::function<void()> whileHeld) {
    std::latch held(1);
    pool.spawn([&, whileHeld] {
      std::lock_guard g(mu);
      held.count_down();
      whileHeld();
      done.count_down();
    });
    held.wait();
  }
  void waitOn(WorkerPool& pool, std::latch& done) {
    pool.spawn([&] {
      {
        const WorkerPool::WaitForRunningWork waiting;
        mu.lock();
      }
      mu.unlock();
      done.count_down();
    });
  }
};

// A job computing with the lock held, one waiting for it and a few short jobs queued behind
// them; returns once all have run.
void runBehindABusyHolder(WorkerPool& pool) {
  HeldLock lock;
  constexpr int kQueued = 4;
  std::latch done(2 + kQueued);
  lock.holdOn(pool, done, [] { computeFor(150ms); });
  lock.waitOn(pool, done);
  for (int i = 0; i < kQueued; ++i) pool.spawn([&] { done.count_down(); });
  done.wait();
}

TEST(WorkerPool, AJobWaitingForALockARunningJobHoldsStartsNoThread) {
  WorkerPool pool({.coreThreads = 2, .starvationInterval = 1ms});
  runBehindABusyHolder(pool);
  // The waiter needed only the running holder, and the queue only a free thread.
  EXPECT_EQ(pool.threadCount(), size_t(2));
}

TEST(WorkerPool, JobsWaitingForRunningWorkCountAsBusy) {
  // A core's worth of jobs busy, one computing and one waiting for it: the two stuck beside
  // them are not what holds the queue up, which waits for them to finish with no thread added.
  WorkerPool pool({.minThreads = 4, .coreThreads = 2, .starvationInterval = 1ms});
  std::latch stuck(2), release(1);
  for (int i = 0; i < 2; ++i) {
    pool.spawn([&] {
      stuck.count_down();
      release.wait();
    });
  }
  stuck.wait();
  runBehindABusyHolder(pool);
  EXPECT_EQ(pool.threadCount(), size_t(4));
  release.count_down();
}

TEST(WorkerPool, AJobWaitingForAQueuedJobStillGetsAThread) {
  // The holder of the lock waits for a job queued behind the one waiting for the lock: only a
  // thread past the core lets either finish.
  WorkerPool pool({.coreThreads = 2, .starvationInterval = 1ms});
  HeldLock lock;
  std::latch answered(1), done(3);
  lock.holdOn(pool, done, [&] { answered.wait(); });
  lock.waitOn(pool, done);
  pool.spawn([&] {
    answered.count_down();
    done.count_down();
  });
  EXPECT_TRUE(eventually([&] { return done.try_wait(); }, 30s));
  EXPECT_GE(pool.threadCount(), size_t(3));
}

TEST(WorkerPool, UsableCoresFollowTheAffinityMask) {
  cpu_set_t all;
  CPU_ZERO(&all);
  ASSERT_EQ(::sched_getaffinity(0, sizeof all, &all), 0);
  EXPECT_LE(usableCores(), static_cast<size_t>(CPU_COUNT(&all)));
  // On a thread allowed one processor, that is all there is.
  size_t pinned = 0;
  std::thread([&] {
    cpu_set_t one;
    CPU_ZERO(&one);
    for (int c = 0; c < CPU_SETSIZE; ++c) {
      if (CPU_ISSET(c, &all)) {
        CPU_SET(c, &one);
        break;
      }
    }
    if (::sched_setaffinity(0, sizeof one, &one) == 0) pinned = usableCores();
  }).join();
  EXPECT_EQ(pinned, size_t(1));
}

TEST(WorkerPool, CpuMaxCores) {
  const struct {
    const char* cpuMax;
    size_t cores;
  } cases[] = {
      {"max 100000", 0},
      {"200000 100000", 2},
      {"150000 100000", 2},
      {"50000 100000", 1},
      {"100000 100000", 1},
      {"0 100000", 0},
      {"", 0},
      {"garbage", 0},
      {"400000 0", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(cpuMaxCores(c.cpuMax), c.cores) << c.cpuMax;
}

TEST(WorkerPool, ShutdownWaitsForRunningJobsAndRefusesNewOnes) {
  WorkerPool pool;
  std::atomic<bool> finished{false};
  std::latch started(1);
  pool.spawn([&] {
    started.count_down();
    std::this_thread::sleep_for(30ms);
    finished = true;
  });
  started.wait();
  pool.shutdown();
  EXPECT_TRUE(finished.load());
  EXPECT_FALSE(pool.spawn([] {}));
  EXPECT_EQ(pool.threadCount(), size_t(0));
}

}  // namespace
}  // namespace parlo::util
