/*
 * Runs callbacks at set times on one background thread and builds a cancellable sleep on top.
 * Scheduling puts a shared state into a queue ordered by time; the thread waits for the earliest
 * entry, removes it and fires it. The timer handle shares that state, and whichever of cancelling
 * and firing takes the callback first wins.
 */
#include "parlo/util/clock.h"

#include <map>
#include <thread>

#include "parlo/util/context.h"
#include "parlo/util/mutex.h"

namespace parlo::util {

struct Timer::State {
  explicit State(std::function<void()> f) : fn(std::move(f)) {}
  Mutex mu;
  bool pending GUARDED_BY(mu) = true;
  std::function<void()> fn GUARDED_BY(mu);

  // Takes the callback if it has neither run nor been cancelled.
  std::function<void()> take() {
    MutexLock lk(mu);
    if (!pending) return nullptr;
    pending = false;
    return std::move(fn);
  }
};

// True only if this call stopped the callback. False may mean that it is still running, since
// nothing here waits for it.
bool Timer::cancel() {
  if (!state_) return false;
  // The callback (and whatever it captured) is released now, not when its time comes.
  return static_cast<bool>(state_->take());
}

Timer Timer::create(std::function<void()> fn, std::shared_ptr<State>& state) {
  state = std::make_shared<State>(std::move(fn));
  return Timer(state);
}

void Timer::fire(const std::shared_ptr<State>& state) {
  // take() has released the state's mutex by now, so the callback may cancel its own timer without
  // deadlock.
  if (auto fn = state->take()) fn();
}

namespace {

class RealClock final : public Clock {
 public:
  TimePoint now() const override { return std::chrono::steady_clock::now(); }
  WallTime wallNow() const override { return std::chrono::system_clock::now(); }

  Timer schedule(TimePoint when, std::function<void()> fn) override {
    std::shared_ptr<Timer::State> st;
    Timer t = Timer::create(std::move(fn), st);
    {
      MutexLock lk(mu_);
      if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
      // Only a new earliest time shortens the thread's wait; for later entries it can sleep on.
      bool earliest = queue_.empty() || when < queue_.begin()->first;
      queue_.emplace(when, std::move(st));
      if (earliest) cv_.notify_one();
    }
    return t;
  }

 private:
  void run() {
    MutexLock lk(mu_);
    for (;;) {
      if (queue_.empty()) {
        cv_.wait(lk);
        continue;
      }
      auto when = queue_.begin()->first;
      if (std::chrono::steady_clock::now() < when) {
        // Loops back after waking, because an earlier timer may have been added meanwhile.
        cv_.wait_until(lk, when);
        continue;
      }
      auto st = std::move(queue_.begin()->second);
      queue_.erase(queue_.begin());
      // Callbacks run unlocked so that they can schedule more timers. They run one after another,
      // so a slow one delays the rest.
      lk.unlock();
      Timer::fire(st);
      lk.lock();
    }
  }

  Mutex mu_;
  CondVar cv_;
  std::multimap<TimePoint, std::shared_ptr<Timer::State>> queue_ GUARDED_BY(mu_);
  std::thread thread_ GUARDED_BY(mu_);
};

}  // namespace

Clock& Clock::real() {
  // Never destroyed: timers may be scheduled by threads that outlive static destruction.
  static RealClock* clock = new RealClock();
  return *clock;
}

bool Clock::sleepUntil(const Context& ctx, TimePoint when) {
  if (now() >= when) return true;
  if (ctx.done()) return false;
  struct Waiter {
    Mutex mu;
    CondVar cv;
    bool woken GUARDED_BY(mu) = false;
    void wake() {
      MutexLock lk(mu);
      woken = true;
      cv.notify_all();
    }
  };
  // Shared with both callbacks, since one may still be running after this function returns.
  auto w = std::make_shared<Waiter>();
  Timer t = schedule(when, [w] { w->wake(); });
  Registration reg = ctx.onDone([w] { w->wake(); });
  {
    MutexLock lk(w->mu);
    w->cv.wait(lk, [&]() REQUIRES(w->mu) { return w->woken; });
  }
  t.cancel();
  // The clock decides, not who woke the waiter: a context that ends after the deadline still gives
  // true.
  return now() >= when;
}

bool Clock::sleepFor(const Context& ctx, Duration d) { return sleepUntil(ctx, now() + d); }

}  // namespace parlo::util
