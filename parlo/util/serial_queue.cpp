#include "parlo/util/serial_queue.h"

#include <thread>

#include "parlo/util/mutex.h"
#include "parlo/util/ring_queue.h"

namespace parlo::util {

struct SerialQueue::State {
  explicit State(WorkerPool& p) : pool(p) {}
  WorkerPool& pool;
  mutable Mutex mu;
  CondVar idle;
  RingQueue<std::function<void()>> jobs GUARDED_BY(mu);
  bool running GUARDED_BY(mu) = false;
  bool closed GUARDED_BY(mu) = false;
  std::thread::id runner GUARDED_BY(mu);
};

SerialQueue::SerialQueue(WorkerPool& pool) : s_(std::make_shared<State>(pool)) {}

bool SerialQueue::post(std::function<void()> job) {
  MutexLock lk(s_->mu);
  if (s_->closed) return false;
  s_->jobs.push_back(std::move(job));
  if (s_->running) return true;
  s_->running = true;
  lk.unlock();
  auto s = s_;
  if (!s->pool.spawn([s] { drain(s); })) {
    // The pool is gone (process shutting down): run here rather than lose the order.
    drain(s);
  }
  return true;
}

void SerialQueue::drain(const std::shared_ptr<State>& s) {
  MutexLock lk(s->mu);
  s->runner = std::this_thread::get_id();
  while (!s->jobs.empty()) {
    auto job = std::move(s->jobs.front());
    s->jobs.pop_front();
    lk.unlock();
    try {
      job();
    } catch (const std::exception& e) {
      WorkerPool::reportPanic(e.what());
    } catch (...) {
      WorkerPool::reportPanic("unknown exception");
    }
    job = nullptr;
    lk.lock();
  }
  s->running = false;
  s->runner = std::thread::id();
  s->idle.notify_all();
}

void SerialQueue::close() {
  MutexLock lk(s_->mu);
  s_->closed = true;
}

void SerialQueue::waitIdle() {
  MutexLock lk(s_->mu);
  s_->idle.wait(lk, [&]() REQUIRES(s_->mu) { return !s_->running && s_->jobs.empty(); });
}

bool SerialQueue::runningHere() const {
  MutexLock lk(s_->mu);
  return s_->running && s_->runner == std::this_thread::get_id();
}

size_t SerialQueue::pending() const {
  MutexLock lk(s_->mu);
  return s_->jobs.size();
}

}  // namespace parlo::util
