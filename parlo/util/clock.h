#pragma once

#include <chrono>
#include <functional>
#include <memory>

namespace parlo::util {

class Context;

using Duration = std::chrono::steady_clock::duration;
using TimePoint = std::chrono::steady_clock::time_point;
using WallTime = std::chrono::system_clock::time_point;

// A scheduled callback. Cancelling after it ran, or twice, does nothing.
class Timer {
 public:
  Timer() = default;
  // True when the callback had not run yet and now never will.
  bool cancel();
  bool active() const { return state_ != nullptr; }

  // For Clock implementations: a pending timer and the state the clock keeps for it, and
  // running that state's callback unless it was cancelled.
  struct State;
  static Timer create(std::function<void()> fn, std::shared_ptr<State>& state);
  static void fire(const std::shared_ptr<State>& state);

 private:
  explicit Timer(std::shared_ptr<State> s) : state_(std::move(s)) {}
  std::shared_ptr<State> state_;
};

// Time as the library sees it. Everything that waits seconds or minutes takes a Clock so
// tests can inject a FakeClock and move time by hand.
class Clock {
 public:
  virtual ~Clock() = default;
  // Monotonic time, for deadlines and intervals.
  virtual TimePoint now() const = 0;
  // Calendar time, for timestamps.
  virtual WallTime wallNow() const = 0;
  // Runs fn once at or after `when`, on a thread owned by the clock. fn must not block long:
  // it shares that thread with every other timer.
  virtual Timer schedule(TimePoint when, std::function<void()> fn) = 0;

  Timer scheduleAfter(Duration d, std::function<void()> fn) { return schedule(now() + d, std::move(fn)); }

  // Waits for d, or less when ctx ends first. True when the full time passed.
  bool sleepFor(const Context& ctx, Duration d);
  bool sleepUntil(const Context& ctx, TimePoint when);

  // The process's real clock (steady and system clocks, one timer thread).
  static Clock& real();
};

}  // namespace parlo::util
