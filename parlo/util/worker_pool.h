#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>
#include "parlo/util/mutex.h"
#include "parlo/util/thread_annotations.h"

namespace parlo::util {

struct WorkerPoolOptions {
  // Threads kept even when idle.
  size_t minThreads = 0;
  // Threads started as soon as work waits for one (0: the cores the process may use, at
  // least 2). Past these, a thread is added only when queued work has made no progress for a
  // starvation interval and the running jobs are blocked rather than busy: fewer than this
  // many are on a processor, waiting for one or for the disk, or waiting for work already
  // running (WaitForRunningWork), and some are blocked on something else.
  size_t coreThreads = 0;
  std::chrono::microseconds starvationInterval{1000};
  // A safety ceiling; past it jobs queue until a thread is free.
  size_t maxThreads = 4096;
  // An idle thread above minThreads retires after this long without work.
  std::chrono::milliseconds idleTimeout{30000};
  // Called once threads that retired on their idle time-out have gone and no other has
  // followed for a tenth of the time-out, on the pool's own supervising thread, outside the
  // pool's lock and at most once per idle time-out: the burst that needed them is over.
  std::function<void()> afterShrinking{};
};

// The elastic pool behind every task. A job that blocks keeps its thread; when queued jobs
// stop moving because every thread is blocked, the pool adds threads, so a blocking wait (a
// 75-second query, a retry sleep, a job waiting for another job) never holds up other work
// for long. A burst of short jobs stays on a core set of threads. Idle threads retire, so a
// quiet process keeps few: work goes to the thread that went idle last, so a steady trickle
// of jobs keeps only the threads it needs busy while the rest reach their idle time-out.
// Jobs busy on every processor the pool may use, or waiting for a lock that a running job
// holds, are not starved: another thread would only compete with them. A job that waits must
// therefore block (a lock, a condition, a sleep), never spin.
class WorkerPool {
 public:
  // Marks the calling job, for its lifetime, as waiting for work that is already running on
  // another thread and finishes without the pool's help (a lock held by a running job): the
  // pool counts it as busy, and starts no threads while a core's worth of jobs are busy so.
  // Only for waits whose holder never waits for queued jobs while it holds what is waited
  // for; on a thread of no pool it does nothing.
  class WaitForRunningWork {
   public:
    WaitForRunningWork();
    ~WaitForRunningWork();
    WaitForRunningWork(const WaitForRunningWork&) = delete;
    WaitForRunningWork& operator=(const WaitForRunningWork&) = delete;

   private:
    WorkerPool* pool_;
  };

  explicit WorkerPool(WorkerPoolOptions opts = {});
  // Waits for queued and running jobs to finish.
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Runs job on a pool thread. An exception that escapes the job is reported to the panic
  // handler and never ends the thread. False once the pool is shutting down.
  bool spawn(std::function<void()> job);

  // Stops taking jobs and waits for the ones already taken.
  void shutdown();

  size_t threadCount() const;
  size_t idleCount() const;
  size_t queued() const;

  // The process's pool. Never destroyed: tasks may still be running at exit.
  static WorkerPool& shared();

  // Where escaped exceptions are reported (default: standard error). Set once at start-up.
  using PanicHandler = std::function<void(std::string_view what)>;
  static void setPanicHandler(PanicHandler h);
  static void reportPanic(std::string_view what);

 private:
  void startThreadLocked() REQUIRES(mu_);
  void worker();
  // Runs f; what escapes it goes to the panic handler.
  static void runReportingPanics(const std::function<void()>& f);
  void supervise();
  // How many of these threads are on a processor, waiting for one or for the disk (0 when
  // that cannot be read).
  static size_t runnable(const std::vector<int>& tids);
  // Lets go of lk while it joins, and holds it again on return.
  void joinRetired(MutexLock& lk) REQUIRES(mu_);
  // A thread waiting for work, woken on its own so that the most recent one can be chosen.
  struct Idler {
    CondVar cv;
    bool handedWork = false;  // under mu_
  };
  // Hands queued work to the most recently idle thread; the caller wakes it once unlocked.
  std::shared_ptr<Idler> handOutLocked() REQUIRES(mu_);

  const WorkerPoolOptions opts_;
  mutable Mutex mu_;
  CondVar allDone_;
  CondVar queuedWork_;  // wakes the supervisor
  std::thread supervisor_;
  size_t core_ = 2;
  uint64_t dequeued_ GUARDED_BY(mu_) = 0;
  bool supervisorParked_ GUARDED_BY(mu_) = false;
  std::deque<std::function<void()>> jobs_ GUARDED_BY(mu_);
  std::unordered_map<std::thread::id, std::thread> threads_ GUARDED_BY(mu_);
  std::unordered_map<std::thread::id, int> tids_ GUARDED_BY(mu_);  // the system's ids of started threads
  std::atomic<size_t> waitingForRunning_{0};                       // jobs in a WaitForRunningWork
  std::vector<std::thread> retired_ GUARDED_BY(mu_);
  std::deque<std::shared_ptr<Idler>> idle_ GUARDED_BY(mu_);  // the most recently idle at the back
  size_t waking_ GUARDED_BY(mu_) = 0;                        // idle threads handed work that have not yet taken it
  size_t starting_ GUARDED_BY(mu_) = 0;                      // threads started that have not yet run
  bool stopping_ GUARDED_BY(mu_) = false;
  std::optional<std::chrono::steady_clock::time_point> lastShrinking_ GUARDED_BY(mu_);  // the last afterShrinking call
  // The last retirement that afterShrinking has not been called for yet.
  std::optional<std::chrono::steady_clock::time_point> owedRetirement_ GUARDED_BY(mu_);
};

// The processors the process may run on: its affinity mask, within the cgroup's CPU quota
// (cpu.max), at least 1.
size_t usableCores();
// The processors a cgroup v2 cpu.max ("quota period", or "max period") allows, rounded up; 0
// when it sets no limit or cannot be read.
size_t cpuMaxCores(std::string_view cpuMax);

// Runs a job on the shared pool: the library's "start a task".
inline bool spawn(std::function<void()> job) { return WorkerPool::shared().spawn(std::move(job)); }

}  // namespace parlo::util
