/*
 * Checks how contexts end, what reason they report and how values are found. Cancellation tests
 * call the CancelFunc and look at the context right after, since callbacks and descendants are
 * handled on the calling thread before it returns. Most deadline tests put a FakeClock under the
 * context with withClock and advance it by hand; one uses the real clock.
 */
#include "parlo/util/context.h"

#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "parlo/util/fake_clock.h"

namespace parlo::util {
namespace {

using namespace std::chrono_literals;

TEST(Context, BackgroundNeverEnds) {
  Context bg;
  EXPECT_FALSE(bg.done());
  EXPECT_FALSE(bg.err());
  EXPECT_FALSE(bg.deadline());
  bool called = false;
  // With nothing to end it, the background context keeps no callback and hands back an inactive
  // Registration.
  auto reg = bg.onDone([&] { called = true; });
  EXPECT_FALSE(called);
}

TEST(Context, CancelReachesDescendantsOnly) {
  auto [parent, cancelParent] = withCancel(Context());
  auto [child, cancelChild] = withCancel(parent);
  // The value node in between has no cancel state of its own and passes on the child's, so the
  // grandchild still hangs on the child.
  auto [grandchild, cancelGrand] = withCancel(withValue(child, ContextKey<int>{"k"}, 1));

  cancelChild();
  EXPECT_FALSE(parent.done());
  EXPECT_TRUE(child.done());
  EXPECT_TRUE(grandchild.done());
  EXPECT_TRUE(grandchild.err()->is(ErrCanceled));

  cancelParent(Error("shutting down"));
  EXPECT_EQ(parent.err()->message(), "shutting down");
  // The child ended first and keeps its own reason.
  EXPECT_TRUE(child.err()->is(ErrCanceled));
}

TEST(Context, ParentReasonPropagates) {
  auto [parent, cancel] = withCancel(Context());
  auto [child, unused] = withCancel(parent);
  Error why("instance deleted");
  cancel(why);
  // This error has neither code nor detail, so is() compares by object: the very error given to
  // cancel must reach the child, not one with equal text.
  EXPECT_TRUE(child.err()->is(why));
}

TEST(Context, OnDoneRunsOnceAndCanBeDropped) {
  auto [ctx, cancel] = withCancel(Context());
  int runs = 0;
  int dropped = 0;
  auto reg = ctx.onDone([&] { ++runs; });
  {
    // The Registration ends with this block, which removes the callback before cancel() can run
    // it.
    auto gone = ctx.onDone([&] { ++dropped; });
  }
  cancel();
  cancel();
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(dropped, 0);
  // Registering on an ended context runs the callback at once.
  int late = 0;
  auto reg2 = ctx.onDone([&] { ++late; });
  EXPECT_EQ(late, 1);
}

TEST(Context, ConcurrentCancelRunsCallbacksOnce) {
  for (int round = 0; round < 50; ++round) {
    auto [ctx, cancel] = withCancel(Context());
    std::atomic<int> runs{0};
    auto reg = ctx.onDone([&] { runs++; });
    std::vector<std::thread> ts;
    // Four threads race to end the same context through copies of one CancelFunc. Joining them all
    // first makes sure the winner has finished running the callback.
    for (int i = 0; i < 4; ++i) ts.emplace_back([c = cancel] { c(); });
    for (auto& t : ts) t.join();
    EXPECT_EQ(runs.load(), 1);
  }
}

TEST(Context, DeadlineExpiresOnItsClock) {
  FakeClock clock;
  Context base = withClock(Context(), clock);
  auto [ctx, cancel] = withTimeout(base, 75s);
  EXPECT_EQ(*ctx.deadline(), clock.now() + 75s);
  clock.advance(74s);
  EXPECT_FALSE(ctx.done());
  clock.advance(1s);
  ASSERT_TRUE(ctx.done());
  EXPECT_TRUE(ctx.err()->is(ErrDeadlineExceeded));
}

TEST(Context, EarlierParentDeadlineWins) {
  FakeClock clock;
  auto [parent, c1] = withTimeout(withClock(Context(), clock), 10s);
  // Asking for 60s under a parent that ends at 10s leaves the child at 10s. The 5s context ends
  // first and alone; at 5s + 5s the parent's timer ends the child too.
  auto [child, c2] = withTimeout(parent, 60s);
  EXPECT_EQ(*child.deadline(), *parent.deadline());
  auto [tighter, c3] = withTimeout(parent, 5s);
  clock.advance(5s);
  EXPECT_TRUE(tighter.done());
  EXPECT_FALSE(child.done());
  clock.advance(5s);
  EXPECT_TRUE(child.err()->is(ErrDeadlineExceeded));
}

TEST(Context, PastDeadlineIsDoneAtOnce) {
  FakeClock clock;
  // No advance is needed, because a deadline already reached ends the context while it is being
  // made.
  auto [ctx, cancel] = withDeadline(withClock(Context(), clock), clock.now() - 1s);
  EXPECT_TRUE(ctx.done());
  EXPECT_TRUE(ctx.err()->is(ErrDeadlineExceeded));
}

TEST(Context, RealDeadlineFires) {
  auto [ctx, cancel] = withTimeout(Context(), 20ms);
  // The sleep returns false since the 20ms deadline cuts it short; the 10s is only an upper bound.
  EXPECT_FALSE(Clock::real().sleepFor(ctx, 10s));
  EXPECT_TRUE(ctx.err()->is(ErrDeadlineExceeded));
}

TEST(Context, ValuesAreTypedAndShadowed) {
  const ContextKey<std::string> name{"name"};
  const ContextKey<int> other{"other"};
  Context a = withValue(Context(), name, std::string("outer"));
  Context b = withValue(a, other, 7);
  Context c = withValue(b, name, std::string("inner"));
  EXPECT_EQ(*a.value(name), "outer");
  EXPECT_EQ(*c.value(name), "inner");
  EXPECT_EQ(*c.value(other), 7);
  // Lookup goes towards the parents, so a context doesn't see what was added below it.
  EXPECT_EQ(a.value(other), nullptr);
  // Values travel through cancellable nodes too.
  auto [d, cancel] = withCancel(c);
  EXPECT_EQ(*d.value(other), 7);
}

TEST(Context, DroppedRegistrationReleasesItsCallback) {
  auto [parent, cancel] = withCancel(Context());
  std::weak_ptr<int> probe;
  {
    auto token = std::make_shared<int>(1);
    probe = token;
    auto [child, childCancel] = withCancel(parent);
    // The callback holds a copy of token. Leaving the block drops reg first, which erases that
    // copy from the child, and then token itself, the last owner.
    auto reg = child.onDone([token] {});
  }
  // Nothing the child registered outlives it.
  EXPECT_TRUE(probe.expired());
}

}  // namespace
}  // namespace parlo::util
