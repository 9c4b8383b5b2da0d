/*
 * Checks timers and sleeps, mostly on a FakeClock whose time moves only when a test advances it,
 * so waits of an hour cost nothing. Tests with a sleeping thread first wait for its timer to be
 * registered, then move time or cancel. The last test runs on the real clock with delays of a few
 * milliseconds.
 */
#include "parlo/util/clock.h"

#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "parlo/util/context.h"
#include "parlo/util/fake_clock.h"

namespace parlo::util {
namespace {

using namespace std::chrono_literals;

TEST(FakeClock, FiresTimersInTimeOrderWithNowAtEachTimer) {
  FakeClock clock;
  const TimePoint start = clock.now();
  std::vector<std::pair<int, Duration>> fired;
  clock.scheduleAfter(30s, [&] { fired.emplace_back(3, clock.now() - start); });
  clock.scheduleAfter(10s, [&] { fired.emplace_back(1, clock.now() - start); });
  Timer cancelled = clock.scheduleAfter(20s, [&] { fired.emplace_back(2, clock.now() - start); });
  EXPECT_TRUE(cancelled.cancel());
  EXPECT_FALSE(cancelled.cancel());
  // One step of 25s passes the 10s timer, whose callback must still read 10s, not 25s.
  clock.advance(25s);
  ASSERT_EQ(fired.size(), 1u);
  clock.advance(1h);
  ASSERT_EQ(fired.size(), 2u);
  EXPECT_EQ(fired[0], std::make_pair(1, Duration(10s)));
  EXPECT_EQ(fired[1], std::make_pair(3, Duration(30s)));
  EXPECT_EQ(clock.now() - start, Duration(25s + 1h));
  EXPECT_EQ(clock.wallNow() - WallTime(std::chrono::seconds(1767225600)),
            std::chrono::system_clock::duration(25s + 1h));
}

TEST(FakeClock, SleeperWakesWhenTimeIsMoved) {
  FakeClock clock;
  std::atomic<bool> woke{false};
  std::thread t([&] {
    EXPECT_TRUE(clock.sleepFor(Context(), 30s));
    woke = true;
  });
  // The sleeper must have set its deadline before time moves. If the clock went first, the
  // deadline would land later than 30s and join() would hang.
  ASSERT_TRUE(clock.waitForTimers(1));
  clock.advance(29s);
  std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(woke.load());
  clock.advance(1s);
  t.join();
  EXPECT_TRUE(woke.load());
}

TEST(Clock, SleepEndsEarlyWhenTheContextEnds) {
  FakeClock clock;
  auto [ctx, cancel] = withCancel(Context());
  std::thread t([&, c = ctx] { EXPECT_FALSE(clock.sleepFor(c, 1h)); });
  ASSERT_TRUE(clock.waitForTimers(1));
  // Time is never advanced here, so only the context can end the sleep.
  cancel();
  t.join();
  EXPECT_FALSE(clock.sleepFor(ctx, 1s));  // already ended: no wait at all
}

TEST(Clock, RealTimersFireAndCancel) {
  Clock& clock = Clock::real();
  std::atomic<int> fired{0};
  Timer keep = clock.scheduleAfter(5ms, [&] { fired += 1; });
  // The weights 1 and 100 let the sum show which callback ran.
  Timer drop = clock.scheduleAfter(5ms, [&] { fired += 100; });
  EXPECT_TRUE(drop.cancel());
  EXPECT_TRUE(clock.sleepFor(Context(), 30ms));
  EXPECT_EQ(fired.load(), 1);
  EXPECT_FALSE(keep.cancel());
}

}  // namespace
}  // namespace parlo::util
