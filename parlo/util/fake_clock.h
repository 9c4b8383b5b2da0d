#pragma once

#include <map>

#include "parlo/util/clock.h"
#include "parlo/util/mutex.h"
#include "parlo/util/thread_annotations.h"

namespace parlo::util {

// A clock that moves only when told to. Timers fire on the thread that calls advance(), in
// time order, with now() set to each timer's time while it runs.
class FakeClock final : public Clock {
 public:
  FakeClock();
  TimePoint now() const override;
  WallTime wallNow() const override;
  Timer schedule(TimePoint when, std::function<void()> fn) override;

  void advance(Duration d);
  void advanceTo(TimePoint t);
  // Timers scheduled and not yet fired (cancelled ones count until their time passes).
  size_t pendingTimers() const;
  // Blocks until at least n timers are pending: lets a test wait until another thread has
  // started sleeping before it moves time. False when that did not happen within `realTimeout`.
  bool waitForTimers(size_t n, std::chrono::milliseconds realTimeout = std::chrono::seconds(10)) const;

 private:
  mutable Mutex mu_;
  mutable CondVar changed_;
  TimePoint now_ GUARDED_BY(mu_);
  WallTime wallStart_;
  TimePoint start_;
  std::multimap<TimePoint, std::shared_ptr<Timer::State>> queue_ GUARDED_BY(mu_);
};

}  // namespace parlo::util
