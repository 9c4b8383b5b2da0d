#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

namespace parlo::util {

struct WorkerPoolOptions {
  // Threads kept even when idle.
  size_t minThreads = 0;
  // A safety ceiling; past it jobs queue until a thread is free.
  size_t maxThreads = 4096;
  // An idle thread above minThreads retires after this long without work.
  std::chrono::milliseconds idleTimeout{30000};
};

// The elastic pool behind every task. A job that blocks keeps its thread, and the next job
// that finds no idle thread gets a new one, so a blocking wait (a 75-second query, a retry
// sleep) never holds up other work. Idle threads retire, so a quiet process keeps few.
class WorkerPool {
 public:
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
  void startThreadLocked();
  void worker();
  void joinRetired(std::unique_lock<std::mutex>& lk);

  const WorkerPoolOptions opts_;
  mutable std::mutex mu_;
  std::condition_variable work_;
  std::condition_variable allDone_;
  std::deque<std::function<void()>> jobs_;
  std::unordered_map<std::thread::id, std::thread> threads_;
  std::vector<std::thread> retired_;
  size_t idle_ = 0;
  bool stopping_ = false;
};

// Runs a job on the shared pool: the library's "start a task".
inline bool spawn(std::function<void()> job) { return WorkerPool::shared().spawn(std::move(job)); }

}  // namespace parlo::util
