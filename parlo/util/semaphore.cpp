#include "parlo/util/semaphore.h"

namespace parlo::util {

Result<void> WeightedSemaphore::Acquire(const Context& ctx, int64_t n) {
  // The wake-up takes the mutex, so it cannot fall between the check and the wait.
  auto woken = ctx.onDone([this] {
    MutexLock lk(mu_);
    cv_.notify_all();
  });
  MutexLock lk(mu_);
  cv_.wait(lk, [&]() REQUIRES(mu_) { return free_ >= n || ctx.done(); });
  if (ctx.done()) return fail(ctx.err().value_or(Error(ErrCanceled)));
  free_ -= n;
  return ok();
}

void WeightedSemaphore::Release(int64_t n) {
  {
    MutexLock lk(mu_);
    free_ += n;
  }
  cv_.notify_all();
}

}  // namespace parlo::util
