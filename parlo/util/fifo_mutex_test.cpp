#include "parlo/util/fifo_mutex.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include "testing/eventually.h"

namespace parlo::util {
namespace {

using namespace std::chrono_literals;
using meridian::testing::eventually;

// Waiters get the lock in the order they asked for it, and the thread that lets it go cannot
// take it back ahead of them.
TEST(FifoMutexTest, UnlockHandsTheLockToTheLongestWaiter) {
  FifoMutex m;
  ASSERT_TRUE(m.try_lock());
  EXPECT_FALSE(m.try_lock());

  constexpr size_t kWaiters = 4;
  std::vector<size_t> order;
  std::promise<void> letFirstGo;
  auto firstMayGo = letFirstGo.get_future();
  std::vector<std::thread> waiters;
  for (size_t i = 0; i < kWaiters; ++i) {
    waiters.emplace_back([&, i] {
      m.lock();
      order.push_back(i);
      if (i == 0) firstMayGo.wait();
      m.unlock();
    });
    ASSERT_TRUE(eventually([&] { return m.waiting() == i + 1; }, 30s));
  }
  m.unlock();
  // Passed to the first waiter, which holds it until told to go: nobody else may take it.
  EXPECT_FALSE(m.try_lock());
  letFirstGo.set_value();
  for (auto& t : waiters) t.join();
  EXPECT_EQ(order, (std::vector<size_t>{0, 1, 2, 3}));
  EXPECT_EQ(m.waiting(), 0u);
  EXPECT_TRUE(m.try_lock());
  m.unlock();
}

}  // namespace
}  // namespace parlo::util
