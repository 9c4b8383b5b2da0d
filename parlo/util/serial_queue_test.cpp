#include "parlo/util/serial_queue.h"

#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace parlo::util {
namespace {

TEST(SerialQueue, RunsOneAtATimeInPostOrder) {
  constexpr int kPosters = 6, kEach = 2000;
  SerialQueue q;
  std::atomic<int> inFlight{0};
  std::atomic<int> overlaps{0};
  std::vector<int> seen;  // touched only by queue jobs, which never overlap
  std::vector<int> last(kPosters, -1);
  std::atomic<int> outOfOrder{0};
  std::vector<std::thread> posters;
  for (int p = 0; p < kPosters; ++p) {
    posters.emplace_back([&, p] {
      for (int i = 0; i < kEach; ++i) {
        q.post([&, p, i] {
          if (++inFlight > 1) ++overlaps;
          if (i <= last[p]) ++outOfOrder;
          last[p] = i;
          seen.push_back(p);
          --inFlight;
        });
      }
    });
  }
  for (auto& t : posters) t.join();
  q.waitIdle();
  EXPECT_EQ(overlaps.load(), 0);
  EXPECT_EQ(outOfOrder.load(), 0);
  EXPECT_EQ(seen.size(), size_t(kPosters * kEach));
}

TEST(SerialQueue, AThrowingJobDoesNotStopTheQueue) {
  WorkerPool::setPanicHandler([](std::string_view) {});
  SerialQueue q;
  std::vector<int> order;
  q.post([&] { order.push_back(1); });
  q.post([] { throw std::runtime_error("bad node"); });
  q.post([&] { order.push_back(3); });
  q.waitIdle();
  WorkerPool::setPanicHandler(nullptr);
  EXPECT_EQ(order, (std::vector<int>{1, 3}));
}

TEST(SerialQueue, KnowsItsOwnThreadAndRefusesAfterClose) {
  SerialQueue q;
  std::atomic<bool> inside{false};
  q.post([&] { inside = q.runningHere(); });
  q.waitIdle();
  EXPECT_TRUE(inside.load());
  EXPECT_FALSE(q.runningHere());
  q.close();
  EXPECT_FALSE(q.post([] {}));
}

TEST(SerialQueue, QueuesDoNotHoldEachOtherUp) {
  // A job blocked on one queue must not delay another queue's jobs.
  SerialQueue a, b;
  std::atomic<bool> release{false};
  std::atomic<bool> bRan{false};
  a.post([&] {
    while (!release) std::this_thread::yield();
  });
  b.post([&] { bRan = true; });
  b.waitIdle();
  EXPECT_TRUE(bRan.load());
  release = true;
  a.waitIdle();
}

}  // namespace
}  // namespace parlo::util
