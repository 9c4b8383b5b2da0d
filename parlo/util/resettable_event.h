#pragma once

#include <cstdint>
#include <functional>
#include <map>

#include "parlo/util/clock.h"
#include "parlo/util/context.h"
#include "parlo/util/mutex.h"
#include "parlo/util/thread_annotations.h"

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
  mutable Mutex mu_;
  mutable CondVar cv_;
  bool set_ GUARDED_BY(mu_) = false;
  uint64_t nextListener_ GUARDED_BY(mu_) = 0;
  std::map<uint64_t, std::function<void()>> listeners_ GUARDED_BY(mu_);
};

}  // namespace parlo::util
