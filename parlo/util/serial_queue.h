#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

#include "parlo/util/worker_pool.h"

namespace parlo::util {

// Runs jobs one at a time in the order they were posted, on the worker pool, without a
// thread of its own: one object's handlers or frames keep their order while no lock is held
// across a network wait. Jobs still queued when the SerialQueue is destroyed run anyway;
// an owner whose jobs capture `this` calls close() and waitIdle() before it goes away.
class SerialQueue {
 public:
  explicit SerialQueue(WorkerPool& pool = WorkerPool::shared());
  SerialQueue(const SerialQueue&) = delete;
  SerialQueue& operator=(const SerialQueue&) = delete;

  // False once closed.
  bool post(std::function<void()> job);
  // Refuses further jobs; queued ones still run.
  void close();
  // Blocks until nothing is queued or running. Must not be called from one of its own jobs.
  void waitIdle();
  // True when called from a job of this queue.
  bool runningHere() const;
  size_t pending() const;

 private:
  struct State;
  static void drain(const std::shared_ptr<State>& s);
  std::shared_ptr<State> s_;
};

}  // namespace parlo::util
