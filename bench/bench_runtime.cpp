// Hand-off cost of the runtime kit: values through a Channel and jobs through the worker
// pool, each next to the bare std::thread + condition-variable queue they replace.
#include <benchmark/benchmark.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <latch>
#include <mutex>
#include <thread>

#include "parlo/util/channel.h"
#include "parlo/util/worker_pool.h"

namespace {

using parlo::util::Channel;
using parlo::util::WorkerPool;

constexpr int kItems = 100000;

// Reference: one consumer thread draining a mutex + condition-variable queue.
template <class T>
class CvQueue {
 public:
  void push(T v) {
    {
      std::lock_guard lk(mu_);
      q_.push_back(std::move(v));
    }
    // The lock is released first, so the woken consumer need not block on mu_ at once.
    cv_.notify_one();
  }
  // Blocks until a value or the close arrives. False means closed and drained: after push(1),
  // push(2) and close(), the calls give 1, 2, then false, so nothing queued before the close is
  // lost.
  bool pop(T& out) {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return !q_.empty() || closed_; });
    if (q_.empty()) return false;
    out = std::move(q_.front());
    q_.pop_front();
    return true;
  }
  void close() {
    {
      // Set under the lock, because a consumer that has just found the predicate false but is not
      // yet asleep would otherwise miss the notify and wait forever.
      std::lock_guard lk(mu_);
      closed_ = true;
    }
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<T> q_;
  bool closed_ = false;
};

void BM_Reference_ThreadCvHandoff(benchmark::State& state) {
  for (auto _ : state) {
    CvQueue<int> q;
    long sum = 0;
    std::thread consumer([&] {
      int v;
      while (q.pop(v)) sum += v;
    });
    for (int i = 0; i < kItems; ++i) q.push(i);
    q.close();
    // Only the consumer writes sum, and the join makes its final value visible here. Without the
    // close before it, pop would never return false and the join would hang.
    consumer.join();
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * kItems);
}
// Wall-clock time, since the consumer's share of the work runs on a thread that the default
// main-thread CPU time leaves out.
BENCHMARK(BM_Reference_ThreadCvHandoff)->UseRealTime();

void BM_ChannelHandoff(benchmark::State& state) {
  const auto capacity = static_cast<size_t>(state.range(0));
  for (auto _ : state) {
    Channel<int> ch(capacity == 0 ? Channel<int>::kUnbounded : capacity);
    long sum = 0;
    // Tests whether a value came, not the value itself: the first item sent is 0 and must not end
    // the loop.
    std::thread consumer([&] {
      while (auto v = ch.receive()) sum += *v;
    });
    for (int i = 0; i < kItems; ++i) ch.send(i);
    ch.close();
    consumer.join();
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * kItems);
}
// 0 stands for unbounded; 2048 is the handler queue's capacity.
BENCHMARK(BM_ChannelHandoff)->Arg(0)->Arg(2048)->Arg(16)->UseRealTime();

constexpr int kJobs = 20000;

void BM_Reference_ThreadCvJobs(benchmark::State& state) {
  for (auto _ : state) {
    CvQueue<std::function<void()>> q;
    std::atomic<int> done{0};
    std::thread worker([&] {
      std::function<void()> job;
      while (q.pop(job)) job();
    });
    for (int i = 0; i < kJobs; ++i) q.push([&] { done.fetch_add(1, std::memory_order_relaxed); });
    q.close();
    worker.join();
    benchmark::DoNotOptimize(done.load());
  }
  state.SetItemsProcessed(state.iterations() * kJobs);
}
BENCHMARK(BM_Reference_ThreadCvJobs)->UseRealTime();

void BM_WorkerPoolSpawn(benchmark::State& state) {
  // One pool serves all iterations, so its construction is not timed, whereas
  // BM_Reference_ThreadCvJobs starts and joins its thread in each one.
  WorkerPool pool;
  for (auto _ : state) {
    std::latch finished(kJobs);
    for (int i = 0; i < kJobs; ++i) pool.spawn([&] { finished.count_down(); });
    // The jobs refer to the latch on this stack frame, so the iteration must not end before all
    // 20000 have counted down.
    finished.wait();
  }
  state.SetItemsProcessed(state.iterations() * kJobs);
}
BENCHMARK(BM_WorkerPoolSpawn)->UseRealTime();

// Round trip: a job spawned and its completion seen by the spawner, one at a time
// (the latency a handler pays to start a task).
void BM_WorkerPoolRoundTrip(benchmark::State& state) {
  WorkerPool pool;
  for (auto _ : state) {
    std::latch done(1);
    pool.spawn([&] { done.count_down(); });
    done.wait();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_WorkerPoolRoundTrip)->UseRealTime();

void BM_Reference_ThreadCvRoundTrip(benchmark::State& state) {
  CvQueue<std::function<void()>> q;
  // Started once, outside the loop, so that a trip measures the hand-off and wake-up rather than
  // thread creation.
  std::thread worker([&] {
    std::function<void()> job;
    while (q.pop(job)) job();
  });
  for (auto _ : state) {
    std::latch done(1);
    q.push([&] { done.count_down(); });
    done.wait();
  }
  q.close();
  worker.join();
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Reference_ThreadCvRoundTrip)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
