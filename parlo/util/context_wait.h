#pragma once

#include "parlo/util/context.h"
#include "parlo/util/mutex.h"
#include "parlo/util/thread_annotations.h"

namespace parlo::util {

// Blocks until done() holds or ctx ends, whichever is first; what done() says then. done() is
// read under mu, and whoever makes it true notifies cv while holding mu or after taking it.
template <class Done>
bool waitUntil(Mutex& mu, CondVar& cv, const Context& ctx, Done done) EXCLUDES(mu) {
  auto wake = ctx.onDone([&] {
    MutexLock lk(mu);
    cv.notify_all();
  });
  MutexLock lk(mu);
  // done() states the lock it reads under itself (REQUIRES on the caller's lambda); the analysis
  // cannot match that with mu here, so the two calls below, both made holding mu, are not checked.
  cv.wait(lk, [&]() NO_THREAD_SAFETY_ANALYSIS { return done() || ctx.done(); });
  return [&]() NO_THREAD_SAFETY_ANALYSIS { return done(); }();
}

}  // namespace parlo::util
