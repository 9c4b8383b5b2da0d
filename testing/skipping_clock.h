#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "parlo/util/clock.h"

namespace meridian::testing {

// Time that jumps to the end of every wait at once and notes how long each wait was, so the
// service's fixed pauses cost the tests nothing and can still be checked.
class SkippingClock final : public parlo::util::Clock {
 public:
  parlo::util::TimePoint now() const override {
    std::lock_guard lk(mu_);
    return now_;
  }
  parlo::util::WallTime wallNow() const override { return std::chrono::system_clock::now(); }
  parlo::util::Timer schedule(parlo::util::TimePoint when, std::function<void()> fn) override {
    {
      std::lock_guard lk(mu_);
      if (when > now_) {
        waits_.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(when - now_));
        now_ = when;
      }
    }
    std::shared_ptr<parlo::util::Timer::State> state;
    parlo::util::Timer t = parlo::util::Timer::create(std::move(fn), state);
    parlo::util::Timer::fire(state);
    return t;
  }
  std::vector<std::chrono::milliseconds> waits() const {
    std::lock_guard lk(mu_);
    return waits_;
  }

 private:
  mutable std::mutex mu_;
  parlo::util::TimePoint now_ = std::chrono::steady_clock::now();
  std::vector<std::chrono::milliseconds> waits_;
};

}  // namespace meridian::testing
