// Small pieces the benchmarks that drive the built binary over HTTP share.
#pragma once

#include <boost/json.hpp>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace bench {

// The member at path of a JSON text: a string as it is, anything else as JSON; empty when
// the text is no JSON or has no such member.
inline std::string member(const std::string& body, std::initializer_list<const char*> path) {
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(body, ec);
  if (ec) return {};
  const boost::json::value* at = &v;
  for (const char* k : path) {
    const auto* o = at->if_object();
    if (o == nullptr || !o->contains(k)) return {};
    at = &o->at(k);
  }
  if (at->is_string()) return std::string(at->get_string());
  return boost::json::serialize(*at);
}

// Runs job(i) for i in [0, n) on a few threads.
template <class Job>
void inParallel(int n, Job job, int workers = 16) {
  std::atomic<int> next{0};
  std::vector<std::thread> threads;
  for (int w = 0; w < workers; ++w) {
    threads.emplace_back([&] {
      for (int i = next++; i < n; i = next++) job(i);
    });
  }
  for (auto& t : threads) t.join();
}

// Runs send(caller, i) from callers threads until the time is up; the latencies in
// milliseconds of the successful calls, and whether every call succeeded.
template <class Send>
std::pair<std::vector<double>, bool> sustain(int callers, std::chrono::steady_clock::duration length, Send send) {
  std::mutex mu;
  std::vector<double> latencies;
  std::atomic<bool> ok{true};
  const auto end = std::chrono::steady_clock::now() + length;
  std::vector<std::thread> threads;
  for (int w = 0; w < callers; ++w) {
    threads.emplace_back([&, w] {
      std::vector<double> mine;
      for (int i = 0; std::chrono::steady_clock::now() < end && ok; ++i) {
        const auto start = std::chrono::steady_clock::now();
        if (!send(w, i)) {
          ok = false;
          break;
        }
        mine.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
      }
      std::lock_guard lk(mu);
      latencies.insert(latencies.end(), mine.begin(), mine.end());
    });
  }
  for (auto& t : threads) t.join();
  return {std::move(latencies), ok.load()};
}

// As sustain, but the calls are paced to perSecond in all: call k is due at start + k /
// perSecond and goes from the first caller free by then. Its latency counts from when it was
// due, so a backlog shows in the figures instead of slowing the pace down.
template <class Send>
std::pair<std::vector<double>, bool> sustainAt(int callers, double perSecond,
                                               std::chrono::steady_clock::duration length, Send send) {
  using Clock = std::chrono::steady_clock;
  std::mutex mu;
  std::vector<double> latencies;
  std::atomic<bool> ok{true};
  std::atomic<long> next{0};
  const auto start = Clock::now();
  const auto end = start + length;
  std::vector<std::thread> threads;
  for (int w = 0; w < callers; ++w) {
    threads.emplace_back([&, w] {
      std::vector<double> mine;
      for (int i = 0; ok; ++i) {
        const long k = next++;
        const auto due = start + std::chrono::duration_cast<Clock::duration>(
                                     std::chrono::duration<double>(static_cast<double>(k) / perSecond));
        if (due >= end) break;
        std::this_thread::sleep_until(due);
        if (!send(w, i)) {
          ok = false;
          break;
        }
        mine.push_back(std::chrono::duration<double, std::milli>(Clock::now() - due).count());
      }
      std::lock_guard lk(mu);
      latencies.insert(latencies.end(), mine.begin(), mine.end());
    });
  }
  for (auto& t : threads) t.join();
  return {std::move(latencies), ok.load()};
}

}  // namespace bench
