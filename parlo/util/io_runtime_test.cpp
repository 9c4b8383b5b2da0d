/*
 * Exercises the event loops with real threads: where handlers and timers run, how loops are handed
 * out, and what a throwing handler does to its loop. Handlers report back to the test thread
 * through promises, so each test waits for the work itself instead of sleeping.
 */
#include "parlo/util/io_runtime.h"

#include <atomic>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include <gtest/gtest.h>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include "parlo/util/worker_pool.h"

namespace parlo::util {
namespace {

using namespace std::chrono_literals;

TEST(IoRuntime, RunsHandlersAndTimersOnItsThreads) {
  IoRuntime rt(2);
  EXPECT_EQ(rt.threadCount(), 2u);
  EXPECT_FALSE(rt.onIoThread());
  std::promise<bool> posted;
  boost::asio::post(rt.context(), [&] { posted.set_value(rt.onIoThread()); });
  EXPECT_TRUE(posted.get_future().get());

  std::promise<boost::system::error_code> fired;
  boost::asio::steady_timer timer(rt.context(), 10ms);
  timer.async_wait([&](boost::system::error_code ec) { fired.set_value(ec); });
  // An error_code converts to false when there is no error, so this shows that the timer expired
  // and was not cancelled.
  EXPECT_FALSE(fired.get_future().get());
}

// What is made on one loop runs on one thread; the next connection takes the next loop.
TEST(IoRuntime, HandsOutItsLoopsInTurnEachRunByOneThread) {
  IoRuntime rt(2);
  auto& first = rt.context();
  auto& second = rt.context();
  EXPECT_NE(&first, &second);
  // With two loops, the third call wraps round to the first.
  EXPECT_EQ(&rt.context(), &first);
  for (auto* loop : {&first, &second}) {
    std::mutex mu;
    std::set<std::thread::id> ran;
    std::promise<void> done;
    constexpr int kHandlers = 200;
    std::atomic<int> left{kHandlers};
    for (int i = 0; i < kHandlers; ++i) {
      boost::asio::post(*loop, [&] {
        {
          std::lock_guard lk(mu);
          ran.insert(std::this_thread::get_id());
        }
        // Each handler records its thread before counting down, so whichever reaches zero knows
        // that all 200 entries are in the set.
        if (--left == 0) done.set_value();
      });
    }
    done.get_future().wait();
    EXPECT_EQ(ran.size(), 1u);
  }
}

TEST(IoRuntime, AThrowingHandlerDoesNotStopTheLoop) {
  WorkerPool::setPanicHandler([](std::string_view) {});
  IoRuntime rt(1);
  // With a single loop, both handlers share one thread, and the second can run only if that thread
  // went back to run() after the exception.
  boost::asio::post(rt.context(), [] { throw std::runtime_error("bad handler"); });
  std::promise<void> after;
  boost::asio::post(rt.context(), [&] { after.set_value(); });
  EXPECT_EQ(after.get_future().wait_for(5s), std::future_status::ready);
  // Joins the loop thread before the panic handler is reset, so the loop cannot report through it
  // during the change.
  rt.stop();
  WorkerPool::setPanicHandler(nullptr);
}

}  // namespace
}  // namespace parlo::util
