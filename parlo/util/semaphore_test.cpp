// The retry handler's limit: waits that end with a release or with their context.
#include "parlo/util/semaphore.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace parlo::util {
namespace {

TEST(WeightedSemaphoreTest, AWaitEndsWithARelease) {
  WeightedSemaphore sema(1);
  ASSERT_TRUE(sema.Acquire({}));
  std::atomic<bool> second{false};
  std::thread waiter([&] {
    EXPECT_TRUE(sema.Acquire({}));
    second = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(second.load());
  sema.Release();
  waiter.join();
  EXPECT_TRUE(second.load());

  // A wait whose context ends takes nothing.
  auto [ctx, cancel] = withCancel({});
  std::thread cancelled([&, c = ctx] {
    auto r = sema.Acquire(c);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(ErrCanceled));
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  cancel();
  cancelled.join();
  sema.Release();
  EXPECT_TRUE(sema.Acquire({}));
}

}  // namespace
}  // namespace parlo::util
