#include "parlo/util/log/line_writer.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <future>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace parlo::util::log {
namespace {

// A pipe holding one page at most, so that a writer can be made to block on it.
class SmallPipe {
 public:
  SmallPipe() {
    EXPECT_EQ(::pipe(fds_), 0);
    ::fcntl(fds_[1], F_SETPIPE_SZ, 4096);
  }
  ~SmallPipe() {
    ::close(fds_[0]);
    if (fds_[1] >= 0) ::close(fds_[1]);
  }
  int in() const { return fds_[1]; }
  void closeIn() {
    ::close(fds_[1]);
    fds_[1] = -1;
  }
  // Everything until the writing end is closed.
  std::string readAll() {
    std::string out;
    char buf[4096];
    for (ssize_t n; (n = ::read(fds_[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
    return out;
  }
  std::string readSome(size_t atLeast) {
    std::string out;
    char buf[4096];
    while (out.size() < atLeast) {
      const ssize_t n = ::read(fds_[0], buf, sizeof buf);
      if (n <= 0) break;
      out.append(buf, static_cast<size_t>(n));
    }
    return out;
  }

 private:
  int fds_[2];
};

TEST(LineWriter, ConcurrentLinesArriveWholeAndInEachThreadsOrder) {
  SmallPipe pipe;
  LineWriter writer(pipe.in());
  auto reader = std::async(std::launch::async, [&] { return pipe.readAll(); });
  constexpr int kThreads = 8, kLines = 500;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kLines; ++i) writer.write("t" + std::to_string(t) + " " + std::to_string(i) + " end\n");
    });
  }
  for (auto& th : threads) th.join();
  writer.flush();
  pipe.closeIn();
  std::istringstream lines(reader.get());
  std::map<int, int> next;
  int count = 0;
  for (std::string line; std::getline(lines, line); ++count) {
    int t = -1, i = -1;
    char end[4] = {};
    ASSERT_EQ(std::sscanf(line.c_str(), "t%d %d %3s", &t, &i, end), 3) << line;
    ASSERT_STREQ(end, "end") << line;
    ASSERT_EQ(i, next[t]++) << "thread " << t << " out of order";
  }
  EXPECT_EQ(count, kThreads * kLines);
}

TEST(LineWriter, AWriteWhileAnotherIsBlockedIsLeftWithItUntilTheLimit) {
  SmallPipe pipe;
  LineWriter writer(pipe.in(), /*maxPending=*/100);
  const std::string big(64 << 10, 'a');  // far more than the pipe holds: its write blocks
  auto first = std::async(std::launch::async, [&] { writer.write(big + "\n"); });
  // Once its first bytes arrive the first write holds the descriptor, blocked; a second line
  // is then left with it at once.
  std::string got = pipe.readSome(1);
  auto second = std::async(std::launch::async, [&] { writer.write("second\n"); });
  ASSERT_EQ(second.wait_for(std::chrono::seconds(10)), std::future_status::ready)
      << "a line waited for another thread's blocked write";
  // Past the limit a writer waits for the descriptor as a plain write would.
  auto third = std::async(std::launch::async, [&] { writer.write(std::string(100, 'c') + "\n"); });
  EXPECT_EQ(third.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
  auto rest = std::async(std::launch::async, [&] { return pipe.readAll(); });
  first.get();
  third.get();
  writer.flush();
  pipe.closeIn();
  got += rest.get();
  EXPECT_EQ(got, big + "\nsecond\n" + std::string(100, 'c') + "\n");
}

}  // namespace
}  // namespace parlo::util::log
