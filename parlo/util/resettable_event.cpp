#include "parlo/util/resettable_event.h"

#include <atomic>
#include <memory>
#include <vector>

#include "parlo/util/mutex.h"

namespace parlo::util {

void ResettableEvent::set() {
  std::vector<std::function<void()>> wake;
  {
    MutexLock lk(mu_);
    if (set_) return;
    set_ = true;
    for (auto& [id, fn] : listeners_) wake.push_back(fn);
  }
  cv_.notify_all();
  for (auto& fn : wake) fn();
}

uint64_t ResettableEvent::onSet(std::function<void()> fn) {
  {
    MutexLock lk(mu_);
    if (!set_) {
      listeners_.emplace(++nextListener_, std::move(fn));
      return nextListener_;
    }
  }
  fn();
  return 0;
}

void ResettableEvent::removeListener(uint64_t id) {
  MutexLock lk(mu_);
  listeners_.erase(id);
}

void ResettableEvent::clear() {
  MutexLock lk(mu_);
  set_ = false;
}

bool ResettableEvent::isSet() const {
  MutexLock lk(mu_);
  return set_;
}

bool ResettableEvent::wait(const Context& ctx, Clock& clock, Duration timeout) const {
  MutexLock lk(mu_);
  if (set_ || timeout <= util::Duration::zero()) return set_;
  auto expired = std::make_shared<std::atomic<bool>>(false);
  auto wake = [this, expired] {
    {
      MutexLock g(mu_);
      expired->store(true);
    }
    cv_.notify_all();
  };
  lk.unlock();
  Timer timer = clock.scheduleAfter(timeout, wake);
  Registration reg = ctx.onDone(wake);
  lk.lock();
  cv_.wait(lk, [&]() REQUIRES(mu_) { return set_ || expired->load(); });
  bool result = set_;
  lk.unlock();
  timer.cancel();
  return result;
}

}  // namespace parlo::util
