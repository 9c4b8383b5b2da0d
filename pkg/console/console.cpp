#include "pkg/console/console.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>

namespace meridian::console {

namespace {

std::mutex& lineLock() {
  static std::mutex mu;
  return mu;
}

void writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) return;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

std::string_view tagOf(int level) {
  switch (level) {
    case LevelErr:
      return "\x1b[41m[ERR]\x1b[0m ";
    case LevelWarn:
      return "\x1b[43m[WARN]\x1b[0m ";
    case LevelDebug:
      return "\x1b[40m\x1b[37m[DEBUG]\x1b[0m ";
    default:
      return "\x1b[44m[INFO]\x1b[0m ";
  }
}

bool debugEnabled() {
  const char* v = std::getenv("DEBUG_ENABLED");
  return v != nullptr && std::string_view(v) == "1";
}

std::string localStamp(std::chrono::system_clock::time_point when) {
  std::time_t t = std::chrono::system_clock::to_time_t(when);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S", &tm);
  return buf;
}

std::string formatLine(int level, std::string_view text, std::chrono::system_clock::time_point when) {
  std::string line = localStamp(when);
  line += ' ';
  line += tagOf(level);
  line += text;
  if (line.back() != '\n') line += '\n';
  return line;
}

void write(int level, std::string_view text) {
  if (level == LevelDebug && !debugEnabled()) return;
  std::string line = formatLine(level, text, std::chrono::system_clock::now());
  std::lock_guard lk(lineLock());
  writeAll(STDERR_FILENO, line);
}

void fatal(std::string_view text) {
  write(LevelErr, text);
  std::_Exit(1);
}

}  // namespace meridian::console
