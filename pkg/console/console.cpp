/*
 * Builds stamped, tagged lines and hands them to a shared writer on standard error. Text passes
 * through the level check, gets its stamp from a per-thread cache of the last converted second,
 * and is gathered in a per-thread buffer, so threads share only the writer and the environment.
 * The fatal path uses the same route, then flushes and ends the process.
 */
#include "pkg/console/console.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "parlo/util/log/line_writer.h"

namespace meridian::console {

namespace {

parlo::util::log::LineWriter& lines() { return *parlo::util::log::LineWriter::forDescriptor(STDERR_FILENO); }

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

const std::tm& localTime(std::time_t second) {
  struct Cached {
    bool valid = false;
    std::time_t second = 0;
    // The zone the conversion was made in: the C library's own key for its zone.
    bool tzSet = false;
    std::string tz;
    std::tm tm{};
  };
  thread_local Cached cached;
  const char* tz = std::getenv("TZ");
  // The zone is part of the key because the same second has another local time after TZ changes.
  // An unset TZ matches only an entry made while it was unset.
  if (cached.valid && cached.second == second && cached.tzSet == (tz != nullptr) &&
      (tz == nullptr || cached.tz == tz)) {
    return cached.tm;
  }
  cached.valid = true;
  cached.second = second;
  cached.tzSet = tz != nullptr;
  // Keeps a copy, since the pointer from getenv may no longer hold this text after the environment
  // changes.
  cached.tz = tz != nullptr ? tz : "";
  cached.tm = std::tm{};
  localtime_r(&second, &cached.tm);
  return cached.tm;
}

namespace {

// Local date and time as "YYYY/MM/DD HH:MM:SS" into out, digits put in place (no locale).
void appendStamp(std::string& out, std::chrono::system_clock::time_point when) {
  const std::tm& tm = localTime(std::chrono::system_clock::to_time_t(when));
  char buf[19];
  // Writes two digits at a fixed offset. The year takes two calls: 2025 becomes 20 at offset 0 and
  // 25 at offset 2.
  auto two = [&](int at, int v) {
    buf[at] = static_cast<char>('0' + v / 10 % 10);
    buf[at + 1] = static_cast<char>('0' + v % 10);
  };
  int year = tm.tm_year + 1900;
  two(0, year / 100);
  two(2, year % 100);
  buf[4] = '/';
  two(5, tm.tm_mon + 1);
  buf[7] = '/';
  two(8, tm.tm_mday);
  buf[10] = ' ';
  two(11, tm.tm_hour);
  buf[13] = ':';
  two(14, tm.tm_min);
  buf[16] = ':';
  two(17, tm.tm_sec);
  out.append(buf, sizeof buf);
}

// Appends without clearing, which lets several lines gather in one buffer. The tag is already in
// place when back() is read, so empty text is fine.
void appendLine(std::string& line, int level, std::string_view text, std::chrono::system_clock::time_point when) {
  appendStamp(line, when);
  line += ' ';
  line += tagOf(level);
  line += text;
  if (line.back() != '\n') line += '\n';
}

}  // namespace

std::string localStamp(std::chrono::system_clock::time_point when) {
  std::string out;
  appendStamp(out, when);
  return out;
}

std::string formatLine(int level, std::string_view text, std::chrono::system_clock::time_point when) {
  std::string line;
  appendLine(line, level, text, when);
  return line;
}

void write(int level, std::string_view text) { writeLines(level, {text}); }

void writeLines(int level, std::initializer_list<std::string_view> texts) {
  if (level == LevelDebug && !debugEnabled()) return;
  // One buffer per thread: no allocation per line once it has grown.
  thread_local std::string line;
  line.clear();
  const auto now = std::chrono::system_clock::now();
  // The time is taken once, so lines written together carry the same stamp.
  for (std::string_view text : texts) appendLine(line, level, text, now);
  lines().write(line);
  // A rare huge line does not stay held by the thread.
  if (line.capacity() > (size_t{64} << 10)) std::string().swap(line);
}

void fatal(std::string_view text) {
  write(LevelErr, text);
  // _Exit runs no destructors or exit handlers, so the line must be flushed here.
  lines().flush();
  std::_Exit(1);
}

}  // namespace meridian::console
