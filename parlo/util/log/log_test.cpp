/*
 * Sends log lines into a pipe and matches the text that comes out, covering level filtering,
 * colours, nested module names and the silent logger. Each case logs first and then drains the
 * pipe on the same thread, so the output has to fit in the pipe's buffer.
 */
#include "parlo/util/log/log.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <regex>
#include <string>

namespace parlo::util::log {
namespace {

// Collects what a logger writes through a pipe.
class Capture {
 public:
  Capture() {
    // The read end is made non-blocking so that take() stops once the pipe is empty; a blocking
    // read would wait forever, as the write end is still open.
    EXPECT_EQ(::pipe(fds_), 0);
    ::fcntl(fds_[0], F_SETFL, O_NONBLOCK);
  }
  ~Capture() {
    ::close(fds_[0]);
    ::close(fds_[1]);
  }
  int fd() const { return fds_[1]; }
  std::string take() {
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fds_[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    return out;
  }

 private:
  int fds_[2];
};

// Sends one message per level, each a letter and a digit, the shape the level test's pattern
// expects.
void logAll(Logger& l) {
  l.Debugf("d {}", 1);
  l.Infof("i {}", 2);
  l.Warnf("w {}", 3);
  l.Errorf("e {}", 4);
}

TEST(Log, MinimumLevel) {
  struct Case {
    const char* min;
    std::vector<std::string> levels;
  };
  const Case cases[] = {
      {"WARN", {"WARN", "ERROR"}},
      {"warn", {"WARN", "ERROR"}},
      {"error", {"ERROR"}},
      {"INFO", {"INFO", "WARN", "ERROR"}},
      {"", {"DEBUG", "INFO", "WARN", "ERROR"}},
      {"nonsense", {"DEBUG", "INFO", "WARN", "ERROR"}},
  };
  for (const auto& c : cases) {
    Capture cap;
    auto l = ToDescriptor(cap.fd(), "Client", c.min, false);
    logAll(*l);
    const std::string out = cap.take();
    std::vector<std::string> seen;
    std::regex line(R"((\d\d):(\d\d):(\d\d)\.(\d\d\d) \[Client (\w+)\] \w \d\n)");
    // Group 5 is the level name, so the matches list the printed levels in order.
    for (auto it = std::sregex_iterator(out.begin(), out.end(), line); it != std::sregex_iterator(); ++it) {
      seen.push_back((*it)[5]);
    }
    EXPECT_EQ(seen, c.levels) << c.min << ": " << out;
    EXPECT_EQ(out.find('\x1b'), std::string::npos);
  }
}

TEST(Log, ColoursAndNestedModules) {
  Capture cap;
  // The intermediate loggers are released at the end of this statement; the last one works on its
  // own copies.
  auto l = ToDescriptor(cap.fd(), "Client", "", true)->Sub("Send")->Sub("Socket");
  l->Warnf("careful {}", "now");
  l->Debugf("detail");
  const std::string out = cap.take();
  // The colour starts after the milliseconds, before the bracket. The debug line has no opening
  // sequence but still ends with the reset.
  std::regex expected(
      "\\d\\d:\\d\\d:\\d\\d\\.\\d\\d\\d\x1b\\[33m \\[Client/Send/Socket WARN\\] careful now\x1b\\[0m\n"
      "\\d\\d:\\d\\d:\\d\\d\\.\\d\\d\\d \\[Client/Send/Socket DEBUG\\] detail\x1b\\[0m\n");
  EXPECT_TRUE(std::regex_match(out, expected)) << out;
}

TEST(Log, NoopAndLevelsBelowMinimumPrintNothing) {
  auto noop = Noop();
  // Compares pointers: the very same logger must come back, not another silent one.
  EXPECT_EQ(noop->Sub("x"), noop);
  EXPECT_EQ(noop->Sub("x")->Sub("y"), noop);
  EXPECT_FALSE(noop->enabled(Level::Error));
  noop->Errorf("nothing {}", 1);
  Capture cap;
  auto quiet = ToDescriptor(cap.fd(), "M", "ERROR", false);
  EXPECT_FALSE(quiet->enabled(Level::Warn));
  EXPECT_TRUE(quiet->enabled(Level::Error));
  quiet->Warnf("dropped {}", 1);
  EXPECT_EQ(cap.take(), "");
}

}  // namespace
}  // namespace parlo::util::log
