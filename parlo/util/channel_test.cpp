/*
 * Checks Channel's order, limits, closing, timeouts and rendezvous hand-offs, with std::thread
 * where one side has to wait. Apart from the last test, the threaded ones start a call that should
 * block, sleep 20 or 30 ms, then receive, close or cancel, and join. The sleep only makes it
 * likely that the thread is already waiting; the expectations also hold if it starts late.
 */
#include "parlo/util/channel.h"

#include <atomic>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace parlo::util {
namespace {

using namespace std::chrono_literals;

TEST(Channel, BoundedKeepsOrderAndRefusesWhenFull) {
  Channel<int> ch(3);
  EXPECT_TRUE(ch.trySend(1));
  EXPECT_TRUE(ch.send(2));
  EXPECT_TRUE(ch.trySend(3));
  // Three values fill capacity 3, so the fourth is refused; the receive below leaves two queued
  // and the same value then fits.
  EXPECT_FALSE(ch.trySend(4));
  EXPECT_EQ(*ch.receive(), 1);
  EXPECT_TRUE(ch.trySend(4));
  EXPECT_EQ(*ch.tryReceive(), 2);
  EXPECT_EQ(*ch.receive(), 3);
  EXPECT_EQ(*ch.receive(), 4);
  EXPECT_FALSE(ch.tryReceive());
}

TEST(Channel, FullSenderWaitsForAReceiver) {
  Channel<int> ch(1);
  ch.send(1);
  std::atomic<bool> sent{false};
  std::thread t([&] {
    ch.send(2);
    sent = true;
  });
  std::this_thread::sleep_for(30ms);
  EXPECT_FALSE(sent.load());
  EXPECT_EQ(*ch.receive(), 1);
  t.join();
  EXPECT_TRUE(sent.load());
  EXPECT_EQ(*ch.receive(), 2);
}

TEST(Channel, CloseWakesWaitersAndDrains) {
  Channel<int> blocked(0);
  std::thread receiver([&] { EXPECT_FALSE(blocked.receive().has_value()); });
  std::this_thread::sleep_for(20ms);
  blocked.close();
  receiver.join();

  Channel<int> ch(4);
  ch.send(7);
  ch.send(8);
  ch.close();
  ch.close();
  EXPECT_FALSE(ch.send(9));
  EXPECT_EQ(*ch.receive(), 7);
  EXPECT_EQ(*ch.receive(), 8);
  EXPECT_FALSE(ch.receive().has_value());
  // The context overload can say why nothing came, where plain receive() only returns an empty
  // optional.
  auto r = ch.receive(Context());
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(ErrChannelClosed));
}

TEST(Channel, CloseReleasesABlockedSender) {
  Channel<int> ch(1);
  ch.send(1);
  std::thread t([&] {
    auto r = ch.send(Context(), 2);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(ErrChannelClosed));
  });
  std::this_thread::sleep_for(20ms);
  ch.close();
  t.join();
}

TEST(Channel, TimedReceiveExpires) {
  Channel<int> ch(1);
  auto r = ch.receiveFor(20ms);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(ErrTimeout));
  ch.send(5);
  EXPECT_EQ(*ch.receiveFor(1s), 5);
}

TEST(Channel, ContextEndsAWait) {
  Channel<int> ch(0);
  auto [ctx, cancel] = withCancel(Context());
  std::thread t([&, c = ctx] {
    auto r = ch.receive(c);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(ErrCanceled));
  });
  std::this_thread::sleep_for(20ms);
  cancel();
  t.join();
}

TEST(Channel, RendezvousSendReturnsOnlyOnceTaken) {
  Channel<int> ch(0);
  // With capacity 0 trySend compares waiting receivers with queued values: 0 <= 0 means nobody is
  // free to take it.
  EXPECT_FALSE(ch.trySend(1));  // nobody is receiving
  std::atomic<bool> sent{false};
  std::thread t([&] {
    ch.send(42);
    sent = true;
  });
  std::this_thread::sleep_for(30ms);
  EXPECT_FALSE(sent.load());
  EXPECT_EQ(*ch.receive(), 42);
  t.join();
  EXPECT_TRUE(sent.load());
}

TEST(Channel, CancelledRendezvousSendTakesItsValueBack) {
  Channel<int> ch(0);
  auto [ctx, cancel] = withTimeout(Context(), 20ms);
  auto r = ch.send(ctx, 1);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(ErrDeadlineExceeded));
  // The sender had queued its value under a ticket and removed it by that ticket at the deadline,
  // so nothing is left to receive.
  EXPECT_FALSE(ch.tryReceive());
}

TEST(Channel, ManyProducersManyConsumersLoseNothing) {
  constexpr int kProducers = 8, kConsumers = 4, kEach = 5000;
  for (size_t cap : {size_t(0), size_t(1), size_t(64), Channel<int>::kUnbounded}) {
    Channel<int> ch(cap);
    std::vector<std::thread> producers, consumers;
    std::vector<std::vector<int>> got(kConsumers);
    for (int p = 0; p < kProducers; ++p) {
      producers.emplace_back([&, p] {
        // The value encodes its producer: p = 3, i = 7 gives 15007, and 15007 / 5000 is 3 again.
        for (int i = 0; i < kEach; ++i) ch.send(p * kEach + i);
      });
    }
    for (int c = 0; c < kConsumers; ++c) {
      consumers.emplace_back([&, c] {
        while (auto v = ch.receive()) got[c].push_back(*v);
      });
    }
    for (auto& t : producers) t.join();
    // Closing before the producers are joined would make later sends fail and drop values.
    // Consumers still drain the queue, then their loops end.
    ch.close();
    for (auto& t : consumers) t.join();

    std::set<int> all;
    size_t total = 0;
    for (auto& g : got) {
      total += g.size();
      all.insert(g.begin(), g.end());
      // Values of one producer reach one consumer in the order they were sent.
      std::vector<int> last(kProducers, -1);
      for (int v : g) {
        EXPECT_GT(v, last[v / kEach]);
        last[v / kEach] = v;
      }
    }
    EXPECT_EQ(total, size_t(kProducers * kEach)) << "capacity " << cap;
    // The total alone could hide a lost value behind a duplicated one; the set counts distinct
    // values, so both must be 40000.
    EXPECT_EQ(all.size(), size_t(kProducers * kEach)) << "capacity " << cap;
  }
}

}  // namespace
}  // namespace parlo::util
