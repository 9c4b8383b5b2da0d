/*
 * Polls in the calling thread, sleeping between looks, against a steady clock that wall-clock
 * changes cannot move; the assertion form wraps the plain one.
 */
#include "testing/eventually.h"

#include <thread>

namespace meridian::testing {

bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds within,
                std::chrono::milliseconds step) {
  const auto deadline = std::chrono::steady_clock::now() + within;
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(step);
  }
  // With a zero wait the loop is skipped and this is the single look.
  return condition();
}

::testing::AssertionResult eventually(const std::function<bool()>& condition, std::chrono::milliseconds within,
                                      const std::function<std::string()>& seen, std::chrono::milliseconds step) {
  if (eventually(condition, within, step)) return ::testing::AssertionSuccess();
  // Runs after the last look, so the described state can be newer than the one that failed.
  return ::testing::AssertionFailure() << "not met within " << within.count() << " ms; last seen: " << seen();
}

}  // namespace meridian::testing
