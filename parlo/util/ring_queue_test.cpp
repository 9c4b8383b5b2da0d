#include "parlo/util/ring_queue.h"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace parlo::util {
namespace {

TEST(RingQueue, EmptyQueueHoldsNoSlots) {
  RingQueue<std::string> q;
  EXPECT_TRUE(q.empty());
  EXPECT_EQ(q.size(), 0u);
  EXPECT_EQ(q.capacity(), 0u);
}

// Items come out in the order they went in, whatever the pattern of pushes and pops: the
// ring wraps around and grows with items on both sides of its end.
TEST(RingQueue, KeepsOrderAcrossWrapsAndGrowth) {
  struct Case {
    const char* name;
    int pushesPerRound;
    int popsPerRound;
    int rounds;
  };
  const Case cases[] = {
      {"one in one out", 1, 1, 50},
      {"two in one out", 2, 1, 40},
      {"three in two out", 3, 2, 60},
      {"five in four out", 5, 4, 30},
  };
  for (const auto& c : cases) {
    RingQueue<std::string> q;
    int next = 0, expected = 0;
    for (int r = 0; r < c.rounds; ++r) {
      for (int i = 0; i < c.pushesPerRound; ++i) q.push_back(std::to_string(next++));
      EXPECT_EQ(q.back(), std::to_string(next - 1)) << c.name;
      for (int i = 0; i < c.popsPerRound; ++i) {
        ASSERT_FALSE(q.empty()) << c.name;
        EXPECT_EQ(q.front(), std::to_string(expected++)) << c.name;
        q.pop_front();
      }
      EXPECT_EQ(q.size(), static_cast<size_t>(next - expected)) << c.name;
    }
    while (!q.empty()) {
      EXPECT_EQ(q.front(), std::to_string(expected++)) << c.name;
      q.pop_front();
    }
    EXPECT_EQ(expected, next) << c.name;
  }
}

// A queue a burst grew lets its ring go once drained; one used a little keeps its few slots.
TEST(RingQueue, DrainedQueueGivesBackWhatABurstGrew) {
  RingQueue<int> burst;
  for (int i = 0; i < 1000; ++i) burst.push_back(i);
  EXPECT_GE(burst.capacity(), 1000u);
  for (int i = 0; i < 999; ++i) burst.pop_front();
  EXPECT_EQ(burst.front(), 999);
  EXPECT_GE(burst.capacity(), 1000u) << "a queue still in use keeps its ring";
  burst.pop_front();
  EXPECT_EQ(burst.capacity(), 0u);
  burst.push_back(7);
  EXPECT_EQ(burst.front(), 7);

  RingQueue<int> small;
  for (int round = 0; round < 10; ++round) {
    small.push_back(round);
    small.push_back(round + 1);
    small.pop_front();
    small.pop_front();
  }
  EXPECT_EQ(small.capacity(), 2u);
}

// The oldest match goes, wherever it stands in the ring; the rest keep their order.
TEST(RingQueue, RemoveFirstTakesTheOldestMatchOnly) {
  RingQueue<int> q;
  // Wrapped: head in the middle of the ring.
  for (int i = 0; i < 3; ++i) q.push_back(-1);
  for (int i = 0; i < 3; ++i) q.pop_front();
  for (int v : {1, 2, 3, 2, 4}) q.push_back(v);
  EXPECT_TRUE(q.remove_first([](int v) { return v == 2; }));
  EXPECT_FALSE(q.remove_first([](int v) { return v == 9; }));
  std::vector<int> rest;
  while (!q.empty()) {
    rest.push_back(q.front());
    q.pop_front();
  }
  EXPECT_EQ(rest, (std::vector<int>{1, 3, 2, 4}));

  q.push_back(5);
  EXPECT_TRUE(q.remove_first([](int v) { return v == 5; }));
  EXPECT_TRUE(q.empty());
  q.push_back(6);
  EXPECT_EQ(q.front(), 6);
}

// A popped item is destroyed at once, not when its slot is next used; clear and the
// destructor destroy the rest.
TEST(RingQueue, PopClearAndDestructionReleaseItems) {
  auto held = std::make_shared<int>(1);
  {
    RingQueue<std::shared_ptr<int>> q;
    q.push_back(held);
    q.push_back(held);
    q.emplace_back(held);
    EXPECT_EQ(held.use_count(), 4);
    q.pop_front();
    EXPECT_EQ(held.use_count(), 3);
    q.clear();
    EXPECT_TRUE(q.empty());
    EXPECT_EQ(held.use_count(), 1);
    q.push_back(held);
    q.push_back(held);
  }
  EXPECT_EQ(held.use_count(), 1);
}

TEST(RingQueue, MoveTakesTheItemsAndLeavesAnEmptyQueue) {
  RingQueue<std::unique_ptr<int>> a;
  a.push_back(std::make_unique<int>(1));
  a.push_back(std::make_unique<int>(2));
  a.pop_front();
  a.push_back(std::make_unique<int>(3));
  RingQueue<std::unique_ptr<int>> b(std::move(a));
  EXPECT_TRUE(a.empty());  // NOLINT(bugprone-use-after-move): a moved-from queue is empty
  ASSERT_EQ(b.size(), 2u);
  EXPECT_EQ(*b.front(), 2);
  b.pop_front();
  EXPECT_EQ(*b.front(), 3);
  a = std::move(b);
  EXPECT_TRUE(b.empty());  // NOLINT(bugprone-use-after-move)
  EXPECT_EQ(*a.front(), 3);
}

}  // namespace
}  // namespace parlo::util
