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
  // Written as branches, not inside ASSERT_TRUE, so that the lock analysis sees who holds it.
  if (!m.try_lock()) FAIL() << "a fresh lock was refused";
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
    EXPECT_TRUE(eventually([&] { return m.waiting() == i + 1; }, 30s));
  }
  m.unlock();
  // Passed to the first waiter, which holds it until told to go: nobody else may take it.
  EXPECT_FALSE(m.try_lock());
  letFirstGo.set_value();
  for (auto& t : waiters) t.join();
  EXPECT_EQ(order, (std::vector<size_t>{0, 1, 2, 3}));
  EXPECT_EQ(m.waiting(), 0u);
  if (m.try_lock())
    m.unlock();
  else
    ADD_FAILURE() << "the lock stayed taken after every waiter let go";
}

}  // namespace
}  // namespace parlo::util
