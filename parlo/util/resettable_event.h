#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>

#include "parlo/util/clock.h"
#include "parlo/util/context.h"

namespace parlo::util {

// Set, clear and wait on one flag; set wakes every waiter.
class ResettableEvent {
 public:
  void set();
  void clear();
  bool isSet() const;
  // True when set before the time-out (on clock) passed or ctx ended.
  bool wait(const Context& ctx, Clock& clock, Duration timeout) const;
  // Calls fn each time the event is set, until removeListener; when it is set already, fn runs
  // at once instead and is not kept. Quick callbacks only.
  uint64_t onSet(std::function<void()> fn);
  void removeListener(uint64_t id);

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool set_ = false;
  uint64_t nextListener_ = 0;
  std::map<uint64_t, std::function<void()>> listeners_;
};

}  // namespace parlo::util
