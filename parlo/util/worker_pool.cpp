#include "parlo/util/worker_pool.h"

#include <fcntl.h>
#include <malloc.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <fstream>
#include <string>

#include "parlo/util/mutex.h"

namespace parlo::util {

namespace {
Mutex panicMu;
// The pool whose worker this thread is, if any.
thread_local WorkerPool* currentPool = nullptr;
WorkerPool::PanicHandler& panicHandler() {
  static WorkerPool::PanicHandler h;
  return h;
}
}  // namespace

void WorkerPool::setPanicHandler(PanicHandler h) {
  MutexLock lk(panicMu);
  panicHandler() = std::move(h);
}

void WorkerPool::reportPanic(std::string_view what) {
  MutexLock lk(panicMu);
  if (panicHandler()) {
    panicHandler()(what);
  } else {
    std::fprintf(stderr, "task failed: %.*s\n", static_cast<int>(what.size()), what.data());
  }
}

void WorkerPool::runReportingPanics(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::exception& e) {
    reportPanic(e.what());
  } catch (...) {
    reportPanic("unknown exception");
  }
}

size_t cpuMaxCores(std::string_view cpuMax) {
  unsigned long long quota = 0, period = 0;
  const std::string text(cpuMax);
  if (std::sscanf(text.c_str(), "%llu %llu", &quota, &period) != 2 || quota == 0 || period == 0) return 0;
  return static_cast<size_t>((quota + period - 1) / period);
}

size_t usableCores() {
  size_t n = std::max<size_t>(1, std::thread::hardware_concurrency());
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) n = std::max(1, CPU_COUNT(&set));
  // A quota anywhere up the process's cgroup (v2: the line "0::/path") caps it too.
  std::ifstream groups("/proc/self/cgroup");
  std::string line;
  while (std::getline(groups, line)) {
    if (line.rfind("0::", 0) != 0) continue;
    const std::filesystem::path root = "/sys/fs/cgroup";
    const std::string group = line.substr(3);
    auto dir = group.size() > 1 ? (root / group.substr(1)).lexically_normal() : root;
    // A group outside the mount (a namespace's "/..") has no file of its own to read.
    while (dir.native().starts_with(root.native())) {
      std::ifstream max(dir / "cpu.max");
      std::string limit;
      if (std::getline(max, limit)) {
        if (const size_t q = cpuMaxCores(limit); q != 0) n = std::min(n, q);
      }
      if (dir == root) break;
      dir = dir.parent_path();
    }
  }
  return std::max<size_t>(1, n);
}

WorkerPool::WaitForRunningWork::WaitForRunningWork() : pool_(currentPool) {
  if (pool_ != nullptr) pool_->waitingForRunning_.fetch_add(1, std::memory_order_relaxed);
}

WorkerPool::WaitForRunningWork::~WaitForRunningWork() {
  if (pool_ != nullptr) pool_->waitingForRunning_.fetch_sub(1, std::memory_order_relaxed);
}

size_t WorkerPool::runnable(const std::vector<int>& tids) {
  size_t n = 0;
  for (int tid : tids) {
    const std::string path = "/proc/self/task/" + std::to_string(tid) + "/stat";
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    char buf[512];
    const ssize_t got = ::read(fd, buf, sizeof buf - 1);
    ::close(fd);
    if (got <= 0) continue;
    // "tid (name) S ...": the name may hold spaces and parentheses, the state follows the last.
    const std::string_view stat(buf, static_cast<size_t>(got));
    const size_t close = stat.rfind(')');
    if (close == std::string_view::npos || close + 2 >= stat.size()) continue;
    // A disk wait ('D', a commit's flush) needs no other job either.
    if (const char state = stat[close + 2]; state == 'R' || state == 'D') ++n;
  }
  return n;
}

WorkerPool::WorkerPool(WorkerPoolOptions opts) : opts_(opts) {
  core_ = opts_.coreThreads != 0 ? opts_.coreThreads : std::max<size_t>(2, usableCores());
  MutexLock lk(mu_);
  for (size_t i = 0; i < opts_.minThreads; ++i) startThreadLocked();
  supervisor_ = std::thread([this] { supervise(); });
}

WorkerPool::~WorkerPool() { shutdown(); }

WorkerPool& WorkerPool::shared() {
  static WorkerPool* pool = new WorkerPool({.afterShrinking = [] {
#ifdef __GLIBC__
    // A burst (instances linking, a history sync) frees what it took in every allocator arena
    // its threads used, and glibc keeps those pages; once the burst's threads retire they go
    // back to the system, or an idle process would hold the peak of its last burst for good.
    ::malloc_trim(0);
#endif
  }});
  return *pool;
}

bool WorkerPool::spawn(std::function<void()> job) {
  MutexLock lk(mu_);
  if (stopping_) return false;
  jobs_.push_back(std::move(job));
  // Idle threads each take one queued job; below the core size a job none will take gets a
  // thread at once. Above it, the supervisor decides.
  if (jobs_.size() > idle_.size() + waking_ + starting_ && threads_.size() < std::min(core_, opts_.maxThreads)) {
    startThreadLocked();
  }
  std::shared_ptr<Idler> woken;
  if (!idle_.empty()) {
    woken = handOutLocked();
  } else if (supervisorParked_ && threads_.size() >= core_) {
    // No thread is free to take it: the supervisor starts watching for starvation.
    queuedWork_.notify_one();
  }
  joinRetired(lk);
  lk.unlock();
  // Woken under the lock, the thread would wake only to wait for the lock this call still held.
  if (woken) woken->cv.notify_one();
  return true;
}

void WorkerPool::supervise() {
  MutexLock lk(mu_);
  uint64_t seen = dequeued_;
  while (!stopping_) {
    if (jobs_.empty() && owedRetirement_) {
      auto due = *owedRetirement_ + opts_.idleTimeout / 10;
      if (lastShrinking_) due = std::max(due, *lastShrinking_ + opts_.idleTimeout);
      if (std::chrono::steady_clock::now() >= due) {
        owedRetirement_.reset();
        lastShrinking_ = std::chrono::steady_clock::now();
        lk.unlock();
        runReportingPanics(opts_.afterShrinking);
        lk.lock();
        continue;
      }
      // A later retirement moves the time on: it is looked at again when this one comes.
      supervisorParked_ = true;
      queuedWork_.wait_until(lk, due, [&]() REQUIRES(mu_) { return stopping_ || !jobs_.empty(); });
      supervisorParked_ = false;
      seen = dequeued_;
      continue;
    }
    if (jobs_.empty()) {
      supervisorParked_ = true;
      queuedWork_.wait(lk, [&]() REQUIRES(mu_) { return stopping_ || !jobs_.empty() || owedRetirement_; });
      supervisorParked_ = false;
      seen = dequeued_;
      continue;
    }
    queuedWork_.wait_for(lk, opts_.starvationInterval);
    if (stopping_) break;
    // Below the core size spawn() starts threads itself. A thread started or woken that has
    // not run yet is help already on its way: on a machine whose processors are all busy it
    // can take several intervals to be scheduled, and counting its wait as starvation would
    // start thread after thread that only compete for the same processors.
    const auto stalled = [&]() REQUIRES(mu_) {
      return !jobs_.empty() && idle_.empty() && waking_ == 0 && starting_ == 0 && dequeued_ == seen &&
             threads_.size() >= core_;
    };
    if (stalled()) {
      // Nothing was taken for a whole interval. Threads busy on a processor or the disk, or
      // waiting for running work, move on by themselves; only while fewer than the core are,
      // and the rest are stuck in their jobs, does the queued work get threads of its own.
      std::vector<int> tids;
      tids.reserve(tids_.size());
      for (const auto& [id, tid] : tids_) tids.push_back(tid);
      lk.unlock();
      const size_t running = runnable(tids);
      lk.lock();
      const size_t waiting = waitingForRunning_.load(std::memory_order_relaxed);
      if (!stopping_ && stalled() && running + waiting < core_ && running + waiting < threads_.size()) {
        size_t room = opts_.maxThreads > threads_.size() ? opts_.maxThreads - threads_.size() : 0;
        size_t add = std::min({jobs_.size(), room, size_t(4)});
        for (size_t i = 0; i < add; ++i) startThreadLocked();
      }
    }
    seen = dequeued_;
  }
}

std::shared_ptr<WorkerPool::Idler> WorkerPool::handOutLocked() {
  auto w = std::move(idle_.back());
  idle_.pop_back();
  w->handedWork = true;
  ++waking_;
  return w;
}

void WorkerPool::startThreadLocked() {
  std::thread t([this] { worker(); });
  ++starting_;  // the thread takes mu_ before it counts itself started
  auto id = t.get_id();
  threads_.emplace(id, std::move(t));
}

// The analysis cannot follow a caller's lock let go of and taken again through a reference.
void WorkerPool::joinRetired(MutexLock& lk) NO_THREAD_SAFETY_ANALYSIS {
  if (retired_.empty()) return;
  std::vector<std::thread> done;
  done.swap(retired_);
  lk.unlock();
  for (auto& t : done) t.join();
  lk.lock();
}

void WorkerPool::worker() {
  // Shared with whoever hands this thread work, who wakes it after letting go of the lock.
  auto me = std::make_shared<Idler>();
  currentPool = this;
  MutexLock lk(mu_);
  --starting_;
  tids_[std::this_thread::get_id()] = static_cast<int>(::gettid());
  bool retiring = false;
  for (;;) {
    if (!jobs_.empty()) {
      auto job = std::move(jobs_.front());
      jobs_.pop_front();
      ++dequeued_;
      lk.unlock();
      runReportingPanics(job);
      job = nullptr;  // release captures outside the lock
      lk.lock();
      continue;
    }
    if (stopping_) break;
    me->handedWork = false;
    idle_.push_back(me);
    const auto deadline = std::chrono::steady_clock::now() + opts_.idleTimeout;
    bool timedOut = false;
    while (!me->handedWork && !stopping_) {
      if (me->cv.wait_until(lk, deadline) == std::cv_status::timeout) {
        timedOut = !me->handedWork;
        break;
      }
    }
    if (me->handedWork) {
      --waking_;
    } else {
      // Not handed anything: still listed (the oldest idle threads sit at the front).
      idle_.erase(std::find(idle_.begin(), idle_.end(), me));
    }
    if (timedOut && jobs_.empty() && threads_.size() > opts_.minThreads) {
      retiring = true;
      break;
    }
  }
  // Hand our own handle to whoever joins next; a thread cannot join itself. Whoever joins it
  // waits for the call below, so the pool outlives it.
  tids_.erase(std::this_thread::get_id());
  auto self = threads_.find(std::this_thread::get_id());
  retired_.push_back(std::move(self->second));
  threads_.erase(self);
  if (threads_.empty()) allDone_.notify_all();
  if (!retiring || !opts_.afterShrinking) return;
  // Told at the first retirement, the end of a burst would come while most of its threads
  // were still there, holding what they took: the supervisor tells it once they have gone.
  owedRetirement_ = std::chrono::steady_clock::now();
  queuedWork_.notify_one();
}

void WorkerPool::shutdown() {
  MutexLock lk(mu_);
  stopping_ = true;
  for (auto& w : idle_) w->cv.notify_one();
  queuedWork_.notify_all();
  allDone_.wait(lk, [&]() REQUIRES(mu_) { return threads_.empty(); });
  joinRetired(lk);
  if (supervisor_.joinable()) {
    lk.unlock();
    supervisor_.join();
  }
}

size_t WorkerPool::threadCount() const {
  MutexLock lk(mu_);
  return threads_.size();
}

size_t WorkerPool::idleCount() const {
  MutexLock lk(mu_);
  return idle_.size();
}

size_t WorkerPool::queued() const {
  MutexLock lk(mu_);
  return jobs_.size();
}

}  // namespace parlo::util
