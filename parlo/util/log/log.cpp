/*
 * Turns levelled messages into time-stamped lines on a descriptor, or drops them. The factories
 * translate the minimum level's name to a number once and fix it in the logger, whose fields never
 * change afterwards, so logging needs no lock here. Lines for standard output and error go through
 * the process-wide line writers, and other descriptors are written directly.
 */
#include "parlo/util/log/log.h"

#include <unistd.h>

#include <chrono>
#include <ctime>

#include "parlo/util/log/line_writer.h"
#include "parlo/util/strconv.h"

namespace parlo::util::log {

namespace {

constexpr std::string_view kReset = "\x1b[0m";

std::string_view levelName(Level l) {
  switch (l) {
    case Level::Debug:
      return "DEBUG";
    case Level::Info:
      return "INFO";
    case Level::Warn:
      return "WARN";
    case Level::Error:
      return "ERROR";
  }
  return "";
}

// Debug has no colour of its own, so a coloured debug line carries only the closing reset.
std::string_view levelColor(Level l) {
  switch (l) {
    case Level::Info:
      return "\x1b[36m";
    case Level::Warn:
      return "\x1b[33m";
    case Level::Error:
      return "\x1b[31m";
    case Level::Debug:
      break;
  }
  return "";
}

// Both -1 for empty text and 0 for "DEBUG" or an unknown name let every level through, as Debug is
// 0. "warn" becomes 2, which stops Debug (0) and Info (1).
int levelToInt(std::string_view text) {
  const std::string upper = AsciiUpper(text);
  if (upper.empty()) return -1;
  if (upper == "INFO") return 1;
  if (upper == "WARN") return 2;
  if (upper == "ERROR") return 3;
  return 0;
}

class NoopLogger final : public Logger {
 public:
  std::shared_ptr<Logger> Sub(std::string_view) const override { return Noop(); }
  bool enabled(Level) const override { return false; }
  void write(Level, std::string_view) const override {}
};

class StdoutLogger final : public Logger {
 public:
  StdoutLogger(int fd, std::string mod, bool color, int min)
      : fd_(fd), mod_(std::move(mod)), color_(color), min_(min) {}

  // The child copies the settings and keeps no link to its parent, so it may outlive it. "Client"
  // with "Socket" gives "Client/Socket".
  std::shared_ptr<Logger> Sub(std::string_view module) const override {
    return std::make_shared<StdoutLogger>(fd_, mod_ + "/" + std::string(module), color_, min_);
  }
  // Relies on the numeric order of Level, from Debug up to Error.
  bool enabled(Level level) const override { return static_cast<int>(level) >= min_; }

  // Does not check the level itself; the Logger front end asks enabled() first.
  void write(Level level, std::string_view message) const override {
    const auto now = std::chrono::system_clock::now();
    const std::time_t secs = std::chrono::system_clock::to_time_t(now);
    // The remainder keeps only the part within the second: 1234567 ms gives 567.
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
    std::tm tm{};
    // The reentrant form fills this call's own tm, so threads logging at once do not share a
    // buffer.
    localtime_r(&secs, &tm);
    std::string line =
        fmt::format("{:02}:{:02}:{:02}.{:03}{} [{} {}] {}{}\n", tm.tm_hour, tm.tm_min, tm.tm_sec, ms,
                    color_ ? levelColor(level) : "", mod_, levelName(level), message, color_ ? kReset : "");
    // One write per line, so lines of concurrent tasks never interleave within a line.
    if (auto* shared = LineWriter::forDescriptor(fd_)) return shared->write(line);
    size_t done = 0;
    // A write may take only part of the line: after 10 of 50 bytes the next starts at offset 10.
    // An error gives up the rest.
    while (done < line.size()) {
      ssize_t n = ::write(fd_, line.data() + done, line.size() - done);
      if (n <= 0) return;
      done += static_cast<size_t>(n);
    }
  }

 private:
  const int fd_;
  const std::string mod_;
  const bool color_;
  const int min_;
};

}  // namespace

LoggerPtr ToDescriptor(int fd, std::string_view module, std::string_view minLevel, bool color) {
  return std::make_shared<StdoutLogger>(fd, std::string(module), color, levelToInt(minLevel));
}

LoggerPtr Stdout(std::string_view module, std::string_view minLevel, bool color) {
  return ToDescriptor(STDOUT_FILENO, module, minLevel, color);
}

LoggerPtr Noop() {
  // One instance serves every caller, which lets a sub-logger compare equal to its parent.
  static const LoggerPtr noop = std::make_shared<NoopLogger>();
  return noop;
}

}  // namespace parlo::util::log
