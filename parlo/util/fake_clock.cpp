/*
 * Keeps time as a stored value that only the advance calls move, with waiting timers in a map
 * ordered by due time. schedule adds to that map, and advanceTo takes timers out one at a time and
 * fires them. Both then signal changed_, on which waitForTimers sleeps.
 */
#include "parlo/util/fake_clock.h"

namespace parlo::util {

// Starts at an arbitrary fixed point so tests never depend on the real time of day.
FakeClock::FakeClock()
    : now_(TimePoint(std::chrono::hours(1000))),
      wallStart_(WallTime(std::chrono::seconds(1767225600))),  // 2026-01-01T00:00:00Z
      start_(now_) {}

TimePoint FakeClock::now() const {
  MutexLock lk(mu_);
  return now_;
}

WallTime FakeClock::wallNow() const {
  MutexLock lk(mu_);
  return wallStart_ + std::chrono::duration_cast<WallTime::duration>(now_ - start_);
}

Timer FakeClock::schedule(TimePoint when, std::function<void()> fn) {
  std::shared_ptr<Timer::State> st;
  Timer t = Timer::create(std::move(fn), st);
  {
    MutexLock lk(mu_);
    queue_.emplace(when, std::move(st));
  }
  changed_.notify_all();
  return t;
}

void FakeClock::advance(Duration d) { advanceTo(now() + d); }

void FakeClock::advanceTo(TimePoint target) {
  for (;;) {
    std::shared_ptr<Timer::State> st;
    {
      MutexLock lk(mu_);
      if (queue_.empty() || queue_.begin()->first > target) {
        if (now_ < target) now_ = target;
        break;
      }
      // An overdue timer fires without moving time back. With timers at 3 and 7 and a target of
      // 10, the first sees 3, and one it schedules for 5 still fires before 7.
      if (now_ < queue_.begin()->first) now_ = queue_.begin()->first;
      st = std::move(queue_.begin()->second);
      queue_.erase(queue_.begin());
    }
    // Runs with mu_ released, so the callback can itself call now() or schedule().
    Timer::fire(st);
  }
  changed_.notify_all();
}

size_t FakeClock::pendingTimers() const {
  MutexLock lk(mu_);
  return queue_.size();
}

bool FakeClock::waitForTimers(size_t n, std::chrono::milliseconds realTimeout) const {
  MutexLock lk(mu_);
  return changed_.wait_for(lk, realTimeout, [&]() REQUIRES(mu_) { return queue_.size() >= n; });
}

}  // namespace parlo::util
