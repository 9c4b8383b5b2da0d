#pragma once

#include <cstdint>

#include "parlo/util/context.h"
#include "parlo/util/error.h"
#include "parlo/util/mutex.h"
#include "parlo/util/thread_annotations.h"

namespace parlo::util {

// A counting semaphore of a fixed weight whose waits end with their context.
class WeightedSemaphore {
 public:
  explicit WeightedSemaphore(int64_t weight) : free_(weight) {}
  WeightedSemaphore(const WeightedSemaphore&) = delete;
  WeightedSemaphore& operator=(const WeightedSemaphore&) = delete;

  // Takes n units, waiting while they are not free; the context's error when it ends first
  // (nothing is taken then).
  Result<void> Acquire(const Context& ctx, int64_t n = 1);
  void Release(int64_t n = 1);

 private:
  Mutex mu_;
  CondVar cv_;
  int64_t free_ GUARDED_BY(mu_);
};

}  // namespace parlo::util
