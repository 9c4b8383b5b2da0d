/*
 * Checks random integers by repeated drawing: bounds hold on each draw, while coverage and
 * distinctness rest on overwhelming odds.
 */
#include "parlo/util/random.h"

#include <gtest/gtest.h>

#include <limits>
#include <set>

namespace parlo::util {
namespace {

TEST(Random, IntStaysInItsRangeAndReachesEveryValue) {
  struct Case {
    int64_t lo, hi;
  } cases[] = {{1, 3}, {1, 5}, {-2, 2}, {7, 7}, {0, 1}};
  for (const auto& c : cases) {
    std::set<int64_t> seen;
    // With at most five values in a range, missing one in 2000 draws is practically impossible.
    for (int i = 0; i < 2000; ++i) {
      const int64_t v = randomInt(c.lo, c.hi);
      ASSERT_GE(v, c.lo);
      ASSERT_LE(v, c.hi);
      seen.insert(v);
    }
    EXPECT_EQ(seen.size(), static_cast<size_t>(c.hi - c.lo + 1)) << c.lo << ".." << c.hi;
  }
  // The whole range of the type is a valid range too.
  (void)randomInt(std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max());
}

TEST(Random, ValuesDiffer) {
  std::set<uint64_t> seen;
  for (int i = 0; i < 64; ++i) seen.insert(randomValue<uint64_t>());
  // A repeat among 64 draws of 64 bits is vanishingly unlikely.
  EXPECT_EQ(seen.size(), 64u);
}

}  // namespace
}  // namespace parlo::util
