#include "parlo/util/clock.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "parlo/util/context.h"

namespace parlo::util {

struct Timer::State {
  std::mutex mu;
  bool pending = true;
  std::function<void()> fn;

  // Takes the callback if it has neither run nor been cancelled.
  std::function<void()> take() {
    std::lock_guard lk(mu);
    if (!pending) return nullptr;
    pending = false;
    return std::move(fn);
  }
};

bool Timer::cancel() {
  if (!state_) return false;
  // The callback (and whatever it captured) is released now, not when its time comes.
  return static_cast<bool>(state_->take());
}

Timer Timer::create(std::function<void()> fn, std::shared_ptr<State>& state) {
  state = std::make_shared<State>();
  state->fn = std::move(fn);
  return Timer(state);
}

void Timer::fire(const std::shared_ptr<State>& state) {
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
      std::lock_guard lk(mu_);
      if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
      bool earliest = queue_.empty() || when < queue_.begin()->first;
      queue_.emplace(when, std::move(st));
      if (earliest) cv_.notify_one();
    }
    return t;
  }

 private:
  void run() {
    std::unique_lock lk(mu_);
    for (;;) {
      if (queue_.empty()) {
        cv_.wait(lk);
        continue;
      }
      auto when = queue_.begin()->first;
      if (std::chrono::steady_clock::now() < when) {
        cv_.wait_until(lk, when);
        continue;
      }
      auto st = std::move(queue_.begin()->second);
      queue_.erase(queue_.begin());
      lk.unlock();
      Timer::fire(st);
      lk.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::multimap<TimePoint, std::shared_ptr<Timer::State>> queue_;
  std::thread thread_;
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
    std::mutex mu;
    std::condition_variable cv;
    bool woken = false;
    void wake() {
      std::lock_guard lk(mu);
      woken = true;
      cv.notify_all();
    }
  };
  auto w = std::make_shared<Waiter>();
  Timer t = schedule(when, [w] { w->wake(); });
  Registration reg = ctx.onDone([w] { w->wake(); });
  {
    std::unique_lock lk(w->mu);
    w->cv.wait(lk, [&] { return w->woken; });
  }
  t.cancel();
  return now() >= when;
}

bool Clock::sleepFor(const Context& ctx, Duration d) { return sleepUntil(ctx, now() + d); }

}  // namespace parlo::util
