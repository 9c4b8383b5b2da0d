#pragma once

#include <condition_variable>
#include <mutex>

#include "parlo/util/context.h"

namespace parlo::util {

// Blocks until done() holds or ctx ends, whichever is first; what done() says then. done() is
// read under mu, and whoever makes it true notifies cv while holding mu or after taking it.
template <class Done>
bool waitUntil(std::mutex& mu, std::condition_variable& cv, const Context& ctx, Done done) {
  auto wake = ctx.onDone([&] {
    std::lock_guard lk(mu);
    cv.notify_all();
  });
  std::unique_lock lk(mu);
  cv.wait(lk, [&] { return done() || ctx.done(); });
  return done();
}

}  // namespace parlo::util
